/*
 * Process objects follow a started child, or this process itself, until it exits. Ended polls the
 * pidfd without blocking and calls Reap once it is readable; Reap collects the status with wait4
 * and settles the exit code, taking the exit file's code when it agrees with the status. Wait
 * polls the pidfd until a deadline, Terminate stores its code in memory and in the exit file
 * before sending SIGKILL, and Times reports usage. A shared registry maps child pids to weak
 * entries, which each destructor prunes.
 */
#include "platform/process_object.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/module.h"
#include "platform/proc_stat.h"
#include "platform/process_env.h"
#include "platform/win_error.h"

namespace platform {
namespace {

int PidfdSendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Windows times count 100 ns units, so 1 s is 10,000,000 units and 1 µs is 10: tv_sec 2 with
// tv_usec 500000 gives 25,000,000.
ULONGLONG TimevalTo100ns(const timeval& tv) {
  return static_cast<ULONGLONG>(tv.tv_sec) * 10000000ull + static_cast<ULONGLONG>(tv.tv_usec) * 10ull;
}

// Windows exception codes for the signals a crash raises.
DWORD CodeForSignal(int sig) {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
      return 0xC0000005u;  // access violation
    case SIGFPE:
      return 0xC0000094u;  // integer divide by zero
    case SIGILL:
      return 0xC000001Du;  // illegal instruction
    case SIGABRT:
      return 3;  // abort()
    case SIGINT:
      return 0xC000013Au;  // control-C exit
    default:
      // Any other signal, such as SIGTERM, gives exit code 1.
      return 1;
  }
}

}  // namespace

ChildRegistry& Children() {
  // Never deleted, so it stays usable in ProcessObject destructors that run during static
  // destruction.
  static ChildRegistry* registry = new ChildRegistry();
  return *registry;
}

ProcessObject::~ProcessObject() {
  {
    auto& r = Children();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.children.find(pid_);
    // Only an expired entry goes: a live object registered under the same pid keeps its entry.
    if (it != r.children.end() && it->second.expired()) r.children.erase(it);
  }
  if (child_ && !ended_) {
    // The last handle is gone while the child runs: it lives on, as on
    // Windows; a reaper collects its status so that it leaves no zombie.
    pid_t pid = pid_;
    std::string exit_file = exit_file_;
    std::thread([pid, exit_file] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (!exit_file.empty()) ::unlink(exit_file.c_str());
    }).detach();
  } else if (child_ && !exit_file_.empty()) {
    ::unlink(exit_file_.c_str());
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

void ProcessObject::Reap() {
  std::lock_guard<std::mutex> lock(mu_);
  if (ended_) return;
  auto file_code = ReadExitCodeFile(exit_file_);
  if (child_) {
    int status = 0;
    rusage usage{};
    pid_t got;
    do {
      got = ::wait4(pid_, &status, WNOHANG, &usage);
    } while (got < 0 && errno == EINTR);
    // With WNOHANG, 0 means the child has not changed state yet.
    if (got == 0) return;  // still running
    if (got == pid_) {
      kernel_ = TimevalTo100ns(usage.ru_stime);
      user_ = TimevalTo100ns(usage.ru_utime);
      if (WIFEXITED(status)) {
        DWORD code = static_cast<DWORD>(WEXITSTATUS(status));
        // The file's code wins only if its low 8 bits match the status: a file code of 0x103 with
        // status 3 gives 0x103, and with status 4 gives 4.
        exit_code_ = (file_code && (*file_code & 0xFFu) == code) ? *file_code : code;
      } else if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        if (file_code) {
          exit_code_ = *file_code;
        } else if (sig == SIGKILL && terminate_code_) {
          // Killed by Terminate and not yet recorded in the file: Terminate's code stands in.
          exit_code_ = *terminate_code_;
        } else {
          exit_code_ = CodeForSignal(sig);
        }
      } else {
        // A stopped or continued child has not ended: ended_ stays false and a later call tries
        // again.
        return;
      }
    } else {
      // Collected elsewhere (SIGCHLD ignored): only the exit file can tell.
      exit_code_ = file_code.value_or(terminate_code_.value_or(0));
    }
  } else {
    exit_code_ = file_code.value_or(terminate_code_.value_or(0));
  }
  ended_ = true;
  exit_time_ = FileTimeNow();
}

bool ProcessObject::Ended() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return true;
  }
  // The object for this process has no pidfd, so it never ends.
  if (pidfd_ < 0) return false;
  pollfd p{pidfd_, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) Reap();
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}

DWORD ProcessObject::Wait(DWORD timeout_ms) {
  if (Ended()) return WAIT_OBJECT_0;
  if (pidfd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  const bool infinite = timeout_ms == INFINITE;
  const auto deadline = infinite ? std::chrono::steady_clock::time_point::max() : ScaledDeadline(timeout_ms);
  for (;;) {
    int wait_ms = -1;
    if (!infinite) {
      auto left = deadline - std::chrono::steady_clock::now();
      // At the deadline, one last Ended check still catches an exit that came just in time.
      if (left <= std::chrono::nanoseconds::zero()) return Ended() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // poll takes an int timeout, so longer waits are clamped and the loop polls again.
      wait_ms = ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
    }
    pollfd p{pidfd_, POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r > 0) {
      Reap();
      // Reap may leave ended_ false (a stop), so the loop keeps waiting.
      if (Ended()) return WAIT_OBJECT_0;
      continue;
    }
    if (r < 0 && errno != EINTR) {
      SetLastError(Win32ErrorFromErrno(errno));
      return WAIT_FAILED;
    }
  }
}

DWORD ProcessObject::ExitCode() {
  if (!Ended()) return STILL_ACTIVE;
  std::lock_guard<std::mutex> lock(mu_);
  return exit_code_;
}

BOOL ProcessObject::Terminate(UINT code) {
  if (Ended() || pidfd_ < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // When Terminate runs more than once, the first code is kept.
    if (!terminate_code_) terminate_code_ = code;
  }
  // Other holders of the process read the code from its exit file.
  WriteExitCodeFile(exit_file_.c_str(), code);
  if (PidfdSendSignal(pidfd_, SIGKILL) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

void ProcessObject::Times(ULONGLONG* creation, ULONGLONG* exit, ULONGLONG* kernel, ULONGLONG* user) {
  bool ended = Ended();
  std::lock_guard<std::mutex> lock(mu_);
  *creation = creation_time_;
  *exit = ended ? exit_time_ : 0;
  if (ended) {
    *kernel = kernel_;
    *user = user_;
    return;
  }
  // While it runs, its times come from the stat fields, each 0 when too few fields are read.
  auto f = StatFields(pid_);
  *kernel = f.size() > 12 ? TicksTo100ns(std::stoull(f[12])) : 0;
  *user = f.size() > 11 ? TicksTo100ns(std::stoull(f[11])) : 0;
}

bool IsPseudoHandle(HANDLE h) { return h == GetCurrentProcess(); }

std::shared_ptr<ProcessObject> SelfObject() {
  static auto* self = new std::shared_ptr<ProcessObject>(
      std::make_shared<ProcessObject>(::getpid(), -1, false, std::string(), OwnImagePath()));
  return *self;
}

std::shared_ptr<ProcessObject> ProcessFromHandle(HANDLE h) {
  // The pseudo handle always resolves to the one shared object for this process.
  if (IsPseudoHandle(h)) return SelfObject();
  auto obj = GetHandleAs<ProcessObject>(h);
  if (!obj) SetLastError(ERROR_INVALID_HANDLE);
  return obj;
}

}  // namespace platform
