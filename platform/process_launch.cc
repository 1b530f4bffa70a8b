// Starting a program: the host file behind its Windows path runs (an ELF
// program, or the interpreter of a script's "#!" line) in a child process
// with the machine's variables in its environment.
#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/command_line.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/pipe.h"
#include "platform/process_env.h"
#include "platform/process_object.h"
#include "platform/sealed_copy.h"
#include "platform/sealed_files.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace fs = std::filesystem;

// Code a child runs while it shares the parent's memory: no sanitizer may
// instrument it. GCC has no MemorySanitizer and warns at its name.
#if defined(__clang__)
#define VELTRIS_NO_SANITIZE __attribute__((no_sanitize("address", "thread", "memory", "undefined")))
#else
#define VELTRIS_NO_SANITIZE __attribute__((no_sanitize("address", "thread", "undefined")))
#endif

namespace platform {

namespace {

struct ExecPlan {
  std::string exec_path;
  std::vector<std::string> argv;
};

// What to execute for a program file: the ELF itself, or the interpreter of
// its "#!" line with the script as its argument.
std::optional<ExecPlan> PlanExec(const fs::path& host, const std::vector<std::wstring>& args, DWORD* error) {
  std::ifstream in(host, std::ios::binary);
  if (!in) {
    *error = ERROR_ACCESS_DENIED;
    return std::nullopt;
  }
  char head[512] = {};
  in.read(head, sizeof(head));
  std::streamsize got = in.gcount();
  ExecPlan plan;
  if (got >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) {
    plan.exec_path = host.string();
    for (const auto& a : args) plan.argv.push_back(WideToUtf8(a));
    if (plan.argv.empty()) plan.argv.push_back(host.string());
    return plan;
  }
  if (got >= 2 && head[0] == '#' && head[1] == '!') {
    std::string line(head + 2, static_cast<size_t>(got) - 2);
    size_t eol = line.find('\n');
    if (eol == std::string::npos) {
      *error = ERROR_BAD_EXE_FORMAT;
      return std::nullopt;
    }
    line.resize(eol);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos) {
      *error = ERROR_BAD_EXE_FORMAT;
      return std::nullopt;
    }
    line = line.substr(b);
    size_t sp = line.find_first_of(" \t");
    std::string interpreter = line.substr(0, sp);
    plan.exec_path = interpreter;
    plan.argv.push_back(interpreter);
    if (sp != std::string::npos) {
      std::string arg = line.substr(sp + 1);
      size_t a = arg.find_first_not_of(" \t");
      size_t z = arg.find_last_not_of(" \t");
      if (a != std::string::npos) plan.argv.push_back(arg.substr(a, z - a + 1));
    }
    plan.argv.push_back(host.string());
    for (size_t k = 1; k < args.size(); ++k) plan.argv.push_back(WideToUtf8(args[k]));
    return plan;
  }
  *error = ERROR_BAD_EXE_FORMAT;
  return std::nullopt;
}

bool IsLayerVariable(std::string_view entry) {
  size_t eq = entry.find('=');
  std::string_view name = entry.substr(0, eq);
  for (const char* own : {kEnvImagePath, kEnvCommandLine, kEnvProcessId, kEnvExitFile, kEnvNotElevated}) {
    if (name == own) return true;
  }
  return name == MachineEnvVar();
}

std::vector<std::string> BaseEnvironment(const void* block, bool unicode) {
  std::vector<std::string> env;
  if (block == nullptr) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    return env;
  }
  if (unicode) {
    for (const wchar_t* p = static_cast<const wchar_t*>(block); *p != L'\0'; p += std::wcslen(p) + 1) {
      env.push_back(WideToUtf8(p));
    }
  } else {
    for (const char* p = static_cast<const char*>(block); *p != '\0'; p += std::strlen(p) + 1) {
      env.push_back(WideToUtf8(MultiByteToWide(p, CP_ACP)));
    }
  }
  return env;
}

std::string NewExitFile() {
  static std::atomic<unsigned> counter{0};
  fs::path folder = MachineRoot() / "processes";
  std::error_code ec;
  fs::create_directories(folder, ec);
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string name = std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                     std::to_string(static_cast<unsigned long long>(now)) + ".exit";
  return (folder / name).string();
}

int StdFd(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return -1;
  auto pipe = GetHandleAs<PipeEnd>(h);
  return pipe ? pipe->fd() : -1;
}

DWORD ErrorFromExecErrno(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case ENOEXEC:
    case ELIBBAD:
      return ERROR_BAD_EXE_FORMAT;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return Win32ErrorFromErrno(err);
  }
}

// Closes every descriptor from `first` on but `keep_a` and `keep_b` (-1:
// none). Also called by a child that shares the parent's memory: system
// calls only.
VELTRIS_NO_SANITIZE void CloseFromBut(int first, int keep_a, int keep_b) {
  int lo = keep_a < keep_b ? keep_a : keep_b;
  int hi = keep_a < keep_b ? keep_b : keep_a;
  int from = first;
  for (int keep : {lo, hi}) {
    if (keep < from) continue;
    if (keep > from) ::syscall(SYS_close_range, from, keep - 1, 0);
    from = keep + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0);
}

// Everything a start works out before anything runs: the program's Windows
// path, the command line it gets, what the host executes and the working
// folder.
struct LaunchPlan {
  std::wstring image;
  std::wstring command_line;
  ExecPlan exec;
  std::optional<fs::path> cwd;
  // A start from a sealed copy: the memory file executed (execveat), and
  // whether it stays open in the new program (a script's interpreter reads
  // it through /dev/fd).
  int exec_fd = -1;
  bool keep_exec_fd = false;
};

// The working folder a start names, or nothing (ERROR_DIRECTORY) when it is
// no folder.
bool PlanWorkingFolder(const wchar_t* current_directory, LaunchPlan* plan, DWORD* error) {
  if (current_directory == nullptr || *current_directory == L'\0') return true;
  auto dir = HostPath(current_directory, error);
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) {
    *error = ERROR_DIRECTORY;
    return false;
  }
  plan->cwd = *dir;
  return true;
}

// A start of a sealed copy's bytes: an ELF program, or a script whose "#!"
// line names its interpreter (which the kernel runs on the copy).
std::optional<LaunchPlan> PlanSealedLaunch(HANDLE sealed, const wchar_t* application_name,
                                           const wchar_t* command_line, const wchar_t* current_directory,
                                           DWORD* error) {
  const int fd = SealedCopyFd(sealed);
  if (fd < 0) {
    *error = ERROR_INVALID_HANDLE;
    return std::nullopt;
  }
  if (application_name == nullptr || *application_name == L'\0') {
    *error = ERROR_INVALID_PARAMETER;
    return std::nullopt;
  }
  LaunchPlan plan;
  plan.image = application_name;
  plan.command_line =
      command_line != nullptr && *command_line != L'\0' ? std::wstring(command_line) : BuildCommandLine({plan.image});
  char head[512] = {};
  ssize_t got;
  do {
    got = ::pread(fd, head, sizeof(head), 0);
  } while (got < 0 && errno == EINTR);
  const bool elf = got >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0;
  bool script = false;
  if (!elf && got >= 2 && head[0] == '#' && head[1] == '!') {
    std::string_view line(head + 2, static_cast<size_t>(got) - 2);
    size_t eol = line.find('\n');
    script = eol != std::string_view::npos && line.substr(0, eol).find_first_not_of(" \t\r") != std::string_view::npos;
  }
  if (!elf && !script) {
    *error = ERROR_BAD_EXE_FORMAT;
    return std::nullopt;
  }
  for (const auto& a : SplitCommandLine(plan.command_line)) plan.exec.argv.push_back(WideToUtf8(a));
  if (plan.exec.argv.empty()) plan.exec.argv.push_back(WideToUtf8(plan.image));
  plan.exec_fd = fd;
  plan.keep_exec_fd = script;
  if (!PlanWorkingFolder(current_directory, &plan, error)) return std::nullopt;
  return plan;
}

std::optional<LaunchPlan> PlanLaunch(const wchar_t* application_name, const wchar_t* command_line,
                                     const wchar_t* current_directory, DWORD* error) {
  auto image = FindProgram(application_name, command_line, error);
  if (!image) return std::nullopt;
  LaunchPlan plan;
  plan.image = *image;
  if (command_line != nullptr && *command_line != L'\0') {
    plan.command_line = command_line;
  } else {
    plan.command_line = BuildCommandLine({*image});
  }
  auto host = HostPath(*image, error);
  if (!host) return std::nullopt;
  auto exec = PlanExec(*host, SplitCommandLine(plan.command_line), error);
  if (!exec) return std::nullopt;
  plan.exec = std::move(*exec);
  if (!PlanWorkingFolder(current_directory, &plan, error)) return std::nullopt;
  return plan;
}

// Whether the child runs without elevation: marked so, or inheriting the
// mark of this process.
bool ChildNotElevated(ChildElevation elevation) {
  if (elevation == ChildElevation::kNotElevated) return true;
  const char* mark = std::getenv(kEnvNotElevated);
  return elevation == ChildElevation::kInherit && mark != nullptr && *mark == '1';
}

// The child's environment: the given block (or this process's) without the
// layer's own variables, then the machine, the image path, the command line,
// the exit file, the elevation mark and, last, the slot of the process id,
// which the child fills in itself (it is the first to know it).
struct ChildEnvironment {
  std::vector<std::string> entries;
  std::string exit_file;
};

ChildEnvironment MakeChildEnvironment(const LaunchPlan& plan, bool not_elevated, const void* environment,
                                      bool unicode) {
  ChildEnvironment env;
  for (auto& e : BaseEnvironment(environment, unicode)) {
    if (!IsLayerVariable(e)) env.entries.push_back(std::move(e));
  }
  env.exit_file = NewExitFile();
  env.entries.push_back(fmt::format("{}={}", MachineEnvVar(), MachineRoot().string()));
  env.entries.push_back(fmt::format("{}={}", kEnvImagePath, WideToUtf8(plan.image)));
  env.entries.push_back(fmt::format("{}={}", kEnvCommandLine, WideToUtf8(plan.command_line)));
  env.entries.push_back(fmt::format("{}={}", kEnvExitFile, env.exit_file));
  if (not_elevated) env.entries.push_back(fmt::format("{}=1", kEnvNotElevated));
  env.entries.push_back(fmt::format("{}=0000000000", kEnvProcessId));
  return env;
}

// The standard handles the child gets, when the start hands them over.
struct StdHandles {
  bool set = false;
  int fds[3] = {-1, -1, -1};
};

StdHandles StdHandlesOf(const STARTUPINFOW* startup_info, BOOL inherit_handles) {
  StdHandles handles;
  handles.set = startup_info != nullptr && (startup_info->dwFlags & STARTF_USESTDHANDLES) && inherit_handles;
  if (handles.set) {
    handles.fds[0] = StdFd(startup_info->hStdInput);
    handles.fds[1] = StdFd(startup_info->hStdOutput);
    handles.fds[2] = StdFd(startup_info->hStdError);
  }
  return handles;
}

// What the child of a start needs, made before it runs: it shares the
// parent's memory until it executes, so it only reads this and writes the
// process id into its own environment text.
struct ChildStart {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  char* id_text = nullptr;  // 10 digits inside the environment, filled by the child
  const char* exec_path = nullptr;
  int exec_fd = -1;  // executed with execveat instead of exec_path
  bool keep_exec_fd = false;
  const char* dir = nullptr;
  bool set_handles = false;
  int fds[3] = {-1, -1, -1};
  int report = -1;  // write end of the pipe that carries a failed exec's errno
  std::uint64_t handled = 0;  // bit n-1: signal n has a handler of this program
  bool traced = false;  // set by the child: it stops at its new program's first instruction
};

// The child, on a stack of its own and in the parent's memory (the parent's
// thread waits until it executes or ends). It makes system calls only, and
// directly: a library call could run code (a sanitizer's, the C library's)
// that keeps state of the parent's thread. Signals this program handles go
// back to the default before any is let in, so that no handler ever runs here.
VELTRIS_NO_SANITIZE int ChildMain(void* arg) {
  ChildStart& c = *static_cast<ChildStart*>(arg);
  long self = ::syscall(SYS_getpid);
  for (int k = 9; k >= 0; --k) {
    c.id_text[k] = static_cast<char>('0' + self % 10);
    self /= 10;
  }
  // All zero, whatever the kernel's layout: the default action, no flags, an
  // empty mask.
  const unsigned long default_action[8] = {};
  for (int sig = 1; sig <= 64; ++sig) {
    if (((c.handled >> (sig - 1)) & 1) != 0 || sig == SIGPIPE) {
      ::syscall(SYS_rt_sigaction, sig, default_action, nullptr, sizeof(std::uint64_t));
    }
  }
  const std::uint64_t no_signals = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof(no_signals));
  if (c.set_handles) {
    const long null_fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR);
    for (int k = 0; k < 3; ++k) {
      const long src = c.fds[k] >= 0 ? c.fds[k] : null_fd;
      if (src >= 0 && src != k) ::syscall(SYS_dup3, src, k, 0);
    }
  }
  long err = 0;
  if (c.dir != nullptr && ::syscall(SYS_chdir, c.dir) != 0) {
    err = errno;
  } else {
    CloseFromBut(3, c.report, c.exec_fd);
    // The child has a descriptor table of its own: this leaves the parent's
    // descriptor close-on-exec.
    if (c.exec_fd >= 0 && c.keep_exec_fd) ::syscall(SYS_fcntl, c.exec_fd, F_SETFD, 0);
    // Traced by the starting thread, the child stops once its new program
    // is in place (see AwaitProgramMapped). Where tracing is refused, it
    // runs on untraced.
    c.traced = ::syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0) == 0;
    if (c.exec_fd >= 0) {
      ::syscall(SYS_execveat, c.exec_fd, "", c.argv, c.envp, AT_EMPTY_PATH);
    } else {
      ::syscall(SYS_execve, c.exec_path, c.argv, c.envp);
    }
    err = errno;
  }
  const int code = static_cast<int>(err);
  ::syscall(SYS_write, c.report, &code, sizeof(code));
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// Waits until a child that traces itself under this thread has its new
// program mapped. The start's pipe closes, and the vfork parent resumes,
// while the kernel is still in the middle of the exec: the new address space
// holds only the stack, and the program, its interpreter and the environment
// the process snapshot reads are mapped afterwards. Windows maps the image
// before CreateProcess returns, and callers look at a child right after
// starting it (its memory, its image name). A traced exec stops the child
// with SIGTRAP at its first instruction, when all of that is in place; the
// trace is then dropped without the signal. A signal that reaches the child
// before that stop is passed on. A child that ended is left for its handle
// to collect (WNOWAIT).
void AwaitProgramMapped(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (info.si_code != CLD_TRAPPED) return;
    if (info.si_status == SIGTRAP) {
      ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
      return;
    }
    if (::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(info.si_status))) != 0) {
      return;
    }
  }
}

// Starts the plan's program and reports a failed exec as the start's error,
// as on Windows. On success the child is registered and `info` filled.
//
// The child is made as vfork makes it (one address space until it executes),
// not by fork: a fork write-protects every page of this process, and each
// page the program writes afterwards (the download pool, the unpacking
// buffers, a large heap) costs a fault, tens of milliseconds per start for a
// large program. The child cannot see its pid before it runs, so it writes it
// into its environment itself.
BOOL Launch(LaunchPlan& plan, ChildEnvironment& env, const StdHandles& handles, PROCESS_INFORMATION* info) {
  std::vector<char*> argv;
  for (auto& a : plan.exec.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env.entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  ChildStart start;
  start.argv = argv.data();
  start.envp = envp.data();
  start.id_text = env.entries.back().data() + std::strlen(kEnvProcessId) + 1;
  start.exec_path = plan.exec.exec_path.c_str();
  start.exec_fd = plan.exec_fd;
  start.keep_exec_fd = plan.keep_exec_fd;
  start.dir = plan.cwd ? plan.cwd->c_str() : nullptr;
  start.set_handles = handles.set;
  for (int k = 0; k < 3; ++k) start.fds[k] = handles.fds[k];
  start.report = report[1];
  for (int sig = 1; sig <= 64; ++sig) {
    struct sigaction now {};
    // The C library hides the signals it keeps for itself: those are handled.
    const bool handled = ::sigaction(sig, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 ||
                         (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN);
    if (handled) start.handled |= std::uint64_t{1} << (sig - 1);
  }

  // The child's stack; it runs only until it executes. Left unfilled: only
  // the pages the child touches are ever backed.
  constexpr std::size_t kChildStack = 64 * 1024;
  std::unique_ptr<unsigned char[]> stack(new unsigned char[kChildStack]);
  auto top = reinterpret_cast<std::uintptr_t>(stack.get() + kChildStack) & ~static_cast<std::uintptr_t>(63);
  // No signal reaches this thread while the child shares it; the child
  // clears its own mask.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::clone(&ChildMain, reinterpret_cast<void*>(top), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    SetLastError(Win32ErrorFromErrno(clone_errno));
    return FALSE;
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_errno, sizeof(child_errno));
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof(child_errno))) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::unlink(env.exit_file.c_str());
    SetLastError(ErrorFromExecErrno(child_errno));
    return FALSE;
  }
  if (start.traced) AwaitProgramMapped(pid);
  int pidfd = PidfdOpen(pid);
  auto process = std::make_shared<ProcessObject>(pid, pidfd, true, env.exit_file, plan.image);
  {
    auto& r = Children();
    std::lock_guard<std::mutex> lock(r.mu);
    r.children[pid] = process;
  }
  info->hProcess = InsertHandle(process);
  info->hThread = InsertHandle(std::make_shared<ThreadObject>(process));
  info->dwProcessId = static_cast<DWORD>(pid);
  info->dwThreadId = static_cast<DWORD>(pid);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// The checks every start makes, the plan `plan_launch` makes (nothing, with
// the error, when the program cannot run), then the start.
template <typename PlanFn>
BOOL StartPlanned(ChildElevation elevation, BOOL inherit_handles, DWORD creation_flags, const void* environment,
                  const STARTUPINFOW* startup_info, PROCESS_INFORMATION* info, PlanFn plan_launch) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *info = PROCESS_INFORMATION{};
  if (creation_flags & CREATE_SUSPENDED) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  DWORD error = 0;
  std::optional<LaunchPlan> plan = plan_launch(&error);
  if (!plan) {
    SetLastError(error);
    return FALSE;
  }
  ChildEnvironment env = MakeChildEnvironment(*plan, ChildNotElevated(elevation), environment,
                                              (creation_flags & CREATE_UNICODE_ENVIRONMENT) != 0);
  return Launch(*plan, env, StdHandlesOf(startup_info, inherit_handles), info);
}

}  // namespace

BOOL CreateProcessWithElevation(ChildElevation elevation, const wchar_t* application_name,
                                const wchar_t* command_line, BOOL inherit_handles, DWORD creation_flags,
                                const void* environment, const wchar_t* current_directory,
                                const STARTUPINFOW* startup_info, PROCESS_INFORMATION* info) {
  return StartPlanned(elevation, inherit_handles, creation_flags, environment, startup_info, info, [&](DWORD* error) {
    return PlanLaunch(application_name, command_line, current_directory, error);
  });
}

BOOL CreateProcessFromSealedCopy(HANDLE sealed, const wchar_t* application_name, const wchar_t* command_line,
                                 BOOL inherit_handles, DWORD creation_flags, const void* environment,
                                 const wchar_t* current_directory, const STARTUPINFOW* startup_info,
                                 PROCESS_INFORMATION* info) {
  return StartPlanned(ChildElevation::kInherit, inherit_handles, creation_flags, environment, startup_info, info,
                      [&](DWORD* error) {
                        return PlanSealedLaunch(sealed, application_name, command_line, current_directory, error);
                      });
}

BOOL CreateProcessW(const wchar_t* application_name, const wchar_t* command_line, const SECURITY_ATTRIBUTES*,
                    const SECURITY_ATTRIBUTES*, BOOL inherit_handles, DWORD creation_flags, const void* environment,
                    const wchar_t* current_directory, const STARTUPINFOW* startup_info,
                    PROCESS_INFORMATION* process_information) {
  return CreateProcessWithElevation(ChildElevation::kInherit, application_name, command_line, inherit_handles,
                                    creation_flags, environment, current_directory, startup_info,
                                    process_information);
}

BOOL CreateProcessA(const char* application_name, const char* command_line, const SECURITY_ATTRIBUTES*,
                    const SECURITY_ATTRIBUTES*, BOOL inherit_handles, DWORD creation_flags, const void* environment,
                    const char* current_directory, const STARTUPINFOA* startup_info,
                    PROCESS_INFORMATION* process_information) {
  std::optional<std::wstring> app, line, dir;
  if (application_name) app = MultiByteToWide(application_name, CP_ACP);
  if (command_line) line = MultiByteToWide(command_line, CP_ACP);
  if (current_directory) dir = MultiByteToWide(current_directory, CP_ACP);
  STARTUPINFOW si;
  if (startup_info != nullptr) {
    si.dwFlags = startup_info->dwFlags;
    si.wShowWindow = startup_info->wShowWindow;
    si.hStdInput = startup_info->hStdInput;
    si.hStdOutput = startup_info->hStdOutput;
    si.hStdError = startup_info->hStdError;
  }
  return CreateProcessWithElevation(ChildElevation::kInherit, app ? app->c_str() : nullptr,
                                    line ? line->c_str() : nullptr, inherit_handles,
                                    creation_flags, environment,
                                    dir ? dir->c_str() : nullptr, startup_info ? &si : nullptr, process_information);
}

}  // namespace platform
