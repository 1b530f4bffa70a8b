#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/pipe.h"
#include "platform/process_env.h"
#include "platform/search_path.h"
#include "platform/text.h"
#include "platform/win_error.h"

extern char** environ;

namespace fs = std::filesystem;

namespace platform {
namespace {

constexpr ULONGLONG kUnixEpochInFileTime = 116444736000000000ull;

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

ULONGLONG TicksTo100ns(unsigned long long ticks) {
  static const long hz = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  return static_cast<ULONGLONG>(ticks) * 10000000ull / static_cast<ULONGLONG>(hz);
}

ULONGLONG TimevalTo100ns(const timeval& tv) {
  return static_cast<ULONGLONG>(tv.tv_sec) * 10000000ull + static_cast<ULONGLONG>(tv.tv_usec) * 10ull;
}

// Fields of /proc/<pid>/stat after the command name: [0] is the state.
std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(in, all);
  size_t close = all.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(all.substr(close + 1));
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;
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
      return 1;
  }
}

class ProcessObject : public HandleObject {
 public:
  ProcessObject(pid_t pid, int pidfd, bool child, std::string exit_file, std::wstring image)
      : pid_(pid), pidfd_(pidfd), child_(child), exit_file_(std::move(exit_file)), image_(std::move(image)) {
    creation_time_ = HostProcessCreationTime(pid).value_or(FileTimeNow());
  }
  ~ProcessObject() override;

  HandleKind Kind() const override { return HandleKind::kProcess; }
  DWORD Wait(DWORD timeout_ms) override;

  pid_t pid() const { return pid_; }
  const std::wstring& image() const { return image_; }
  bool Ended();
  DWORD ExitCode();
  BOOL Terminate(UINT code);
  void Times(ULONGLONG* creation, ULONGLONG* exit, ULONGLONG* kernel, ULONGLONG* user);

 private:
  void Reap();

  const pid_t pid_;
  const int pidfd_;
  const bool child_;
  const std::string exit_file_;
  const std::wstring image_;
  ULONGLONG creation_time_ = 0;

  std::mutex mu_;
  bool ended_ = false;
  DWORD exit_code_ = STILL_ACTIVE;
  ULONGLONG exit_time_ = 0, kernel_ = 0, user_ = 0;
  std::optional<UINT> terminate_code_;
};

// Our children by pid, so that OpenProcess of a child shares its state (only
// the parent can collect a child's exit status).
struct ChildRegistry {
  std::mutex mu;
  std::map<pid_t, std::weak_ptr<ProcessObject>> children;
};

ChildRegistry& Children() {
  static ChildRegistry* registry = new ChildRegistry();
  return *registry;
}

ProcessObject::~ProcessObject() {
  {
    auto& r = Children();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.children.find(pid_);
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
    if (got == 0) return;  // still running
    if (got == pid_) {
      kernel_ = TimevalTo100ns(usage.ru_stime);
      user_ = TimevalTo100ns(usage.ru_utime);
      if (WIFEXITED(status)) {
        DWORD code = static_cast<DWORD>(WEXITSTATUS(status));
        exit_code_ = (file_code && (*file_code & 0xFFu) == code) ? *file_code : code;
      } else if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        if (file_code) {
          exit_code_ = *file_code;
        } else if (sig == SIGKILL && terminate_code_) {
          exit_code_ = *terminate_code_;
        } else {
          exit_code_ = CodeForSignal(sig);
        }
      } else {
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
      if (left <= std::chrono::nanoseconds::zero()) return Ended() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      wait_ms = ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
    }
    pollfd p{pidfd_, POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r > 0) {
      Reap();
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
  auto f = StatFields(pid_);
  *kernel = f.size() > 12 ? TicksTo100ns(std::stoull(f[12])) : 0;
  *user = f.size() > 11 ? TicksTo100ns(std::stoull(f[11])) : 0;
}

// The main thread of a started process; waiting on it waits for the process.
class ThreadObject : public HandleObject {
 public:
  explicit ThreadObject(std::shared_ptr<ProcessObject> process) : process_(std::move(process)) {}
  HandleKind Kind() const override { return HandleKind::kThread; }
  DWORD Wait(DWORD timeout_ms) override { return process_->Wait(timeout_ms); }

 private:
  std::shared_ptr<ProcessObject> process_;
};

bool IsPseudoHandle(HANDLE h) { return h == GetCurrentProcess(); }

std::shared_ptr<ProcessObject> SelfObject() {
  static auto* self = new std::shared_ptr<ProcessObject>(
      std::make_shared<ProcessObject>(::getpid(), -1, false, std::string(), OwnImagePath()));
  return *self;
}

std::shared_ptr<ProcessObject> ProcessFromHandle(HANDLE h) {
  if (IsPseudoHandle(h)) return SelfObject();
  auto obj = GetHandleAs<ProcessObject>(h);
  if (!obj) SetLastError(ERROR_INVALID_HANDLE);
  return obj;
}

// ---- Finding the program -------------------------------------------------

// Where a Windows path leads: a file, a folder, or the error Windows gives.
DWORD ProbeProgramFile(std::wstring_view windows_path) {
  DWORD error = 0;
  auto parsed = ParseWindowsPath(windows_path, &error);
  if (!parsed) return error ? error : ERROR_INVALID_NAME;
  auto host = HostPath(windows_path, &error);
  if (!host) return error ? error : ERROR_PATH_NOT_FOUND;
  std::error_code ec;
  auto st = fs::status(*host, ec);
  if (st.type() == fs::file_type::regular) return ERROR_SUCCESS;
  if (st.type() == fs::file_type::directory) return ERROR_ACCESS_DENIED;
  if (!fs::is_directory(host->parent_path(), ec)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

// `search`: a name from a command line (".exe" added, searched when it has no
// folder); otherwise an application name, taken from the current folder.
std::optional<std::wstring> ResolveName(std::wstring name, bool search, DWORD* error) {
  const bool add_exe = search;
  if (name.empty()) {
    *error = ERROR_FILE_NOT_FOUND;
    return std::nullopt;
  }
  if (add_exe && !HasExtension(name)) {
    if (name.back() == L'.') {
      name.pop_back();
    } else {
      name += L".exe";
    }
  }
  if (!search && !HasFolderPart(name)) {
    std::wstring cwd = GetCurrentDirectoryW();
    if (!cwd.empty() && cwd.back() != L'\\') cwd.push_back(L'\\');
    name = cwd + name;
  }
  if (HasFolderPart(name)) {
    DWORD code = ProbeProgramFile(name);
    if (code != ERROR_SUCCESS) {
      *error = code;
      return std::nullopt;
    }
    return DiskSpelling(name);
  }
  std::vector<std::wstring> folders{ApplicationFolder(), GetCurrentDirectoryW(), System32Folder(),
                                    WindowsFolder() + L"\\System", WindowsFolder()};
  for (auto& f : MachinePathFolders()) folders.push_back(f);
  if (auto found = FindInFolders(folders, name)) return DiskSpelling(*found);
  *error = ERROR_FILE_NOT_FOUND;
  return std::nullopt;
}

// ---- Starting it ---------------------------------------------------------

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

void CloseFrom(int first, int except) {
  if (except >= first) {
    if (except > first) ::syscall(SYS_close_range, first, except - 1, 0);
    ::syscall(SYS_close_range, except + 1, ~0u, 0);
  } else {
    ::syscall(SYS_close_range, first, ~0u, 0);
  }
}

}  // namespace

std::optional<std::wstring> FindProgram(const wchar_t* application_name, const wchar_t* command_line, DWORD* error) {
  DWORD dummy = 0;
  if (error == nullptr) error = &dummy;
  if (application_name != nullptr && *application_name != L'\0') {
    return ResolveName(application_name, /*search=*/false, error);
  }
  if (command_line == nullptr || *command_line == L'\0') {
    *error = ERROR_INVALID_PARAMETER;
    return std::nullopt;
  }
  std::wstring_view line(command_line);
  if (line[0] == L'"') {
    size_t close = line.find(L'"', 1);
    return ResolveName(std::wstring(line.substr(1, close == std::wstring_view::npos ? line.npos : close - 1)), true,
                       error);
  }
  // An unquoted name with blanks: try the text up to each blank in turn.
  std::optional<DWORD> first_error;
  size_t pos = 0;
  for (;;) {
    size_t blank = line.find_first_of(L" \t", pos);
    std::wstring candidate(line.substr(0, blank));
    DWORD e = 0;
    if (auto found = ResolveName(candidate, true, &e)) return found;
    if (!first_error) first_error = e;
    if (blank == std::wstring_view::npos) break;
    pos = line.find_first_not_of(L" \t", blank);
    if (pos == std::wstring_view::npos) break;
  }
  *error = *first_error;
  return std::nullopt;
}

BOOL CreateProcessWithElevation(ChildElevation elevation, const wchar_t* application_name,
                                const wchar_t* command_line, BOOL inherit_handles, DWORD creation_flags,
                                const void* environment, const wchar_t* current_directory,
                                const STARTUPINFOW* startup_info, PROCESS_INFORMATION* info) {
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
  auto image = FindProgram(application_name, command_line, &error);
  if (!image) {
    SetLastError(error);
    return FALSE;
  }
  std::wstring line;
  if (command_line != nullptr && *command_line != L'\0') {
    line = command_line;
  } else {
    line = BuildCommandLine({*image});
  }
  auto host = HostPath(*image, &error);
  if (!host) {
    SetLastError(error);
    return FALSE;
  }
  auto plan = PlanExec(*host, SplitCommandLine(line), &error);
  if (!plan) {
    SetLastError(error);
    return FALSE;
  }

  std::optional<fs::path> cwd;
  if (current_directory != nullptr && *current_directory != L'\0') {
    auto dir = HostPath(current_directory, &error);
    std::error_code ec;
    if (!dir || !fs::is_directory(*dir, ec)) {
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
    cwd = *dir;
  }

  // The child's environment.
  std::vector<std::string> env;
  for (auto& e : BaseEnvironment(environment, (creation_flags & CREATE_UNICODE_ENVIRONMENT) != 0)) {
    if (!IsLayerVariable(e)) env.push_back(std::move(e));
  }
  const std::string exit_file = NewExitFile();
  env.push_back(std::string(MachineEnvVar()) + "=" + MachineRoot().string());
  env.push_back(std::string(kEnvImagePath) + "=" + WideToUtf8(*image));
  env.push_back(std::string(kEnvCommandLine) + "=" + WideToUtf8(line));
  env.push_back(std::string(kEnvExitFile) + "=" + exit_file);
  const char* mark = std::getenv(kEnvNotElevated);
  bool not_elevated = elevation == ChildElevation::kNotElevated ||
                      (elevation == ChildElevation::kInherit && mark != nullptr && *mark == '1');
  if (not_elevated) env.push_back(std::string(kEnvNotElevated) + "=1");
  // The id is filled in by the child itself, which is the first to know it.
  env.push_back(std::string(kEnvProcessId) + "=0000000000");
  const size_t id_slot = env.size() - 1;
  const size_t id_digits = std::strlen(kEnvProcessId) + 1;

  std::vector<char*> argv;
  for (auto& a : plan->argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* id_text = env[id_slot].data() + id_digits;

  int fd_in = -1, fd_out = -1, fd_err = -1;
  if (startup_info != nullptr && (startup_info->dwFlags & STARTF_USESTDHANDLES) && inherit_handles) {
    fd_in = StdFd(startup_info->hStdInput);
    fd_out = StdFd(startup_info->hStdOutput);
    fd_err = StdFd(startup_info->hStdError);
  }
  const bool set_std = startup_info != nullptr && (startup_info->dwFlags & STARTF_USESTDHANDLES) && inherit_handles;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  const char* exec_path = plan->exec_path.c_str();
  const char* dir = cwd ? cwd->c_str() : nullptr;

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    SetLastError(Win32ErrorFromErrno(err));
    return FALSE;
  }
  if (pid == 0) {
    // The child: only async-signal-safe calls from here on.
    pid_t self = ::getpid();
    for (int k = 9; k >= 0; --k) {
      id_text[k] = static_cast<char>('0' + self % 10);
      self /= 10;
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (set_std) {
      int null_fd = ::open("/dev/null", O_RDWR);
      int targets[3] = {fd_in, fd_out, fd_err};
      for (int k = 0; k < 3; ++k) {
        int src = targets[k] >= 0 ? targets[k] : null_fd;
        if (src >= 0) ::dup2(src, k);
      }
    }
    if (dir != nullptr && ::chdir(dir) != 0) {
      int err = errno;
      ssize_t ignored = ::write(report[1], &err, sizeof(err));
      (void)ignored;
      ::_exit(127);
    }
    CloseFrom(3, report[1]);
    ::execve(exec_path, argv.data(), envp.data());
    int err = errno;
    ssize_t ignored = ::write(report[1], &err, sizeof(err));
    (void)ignored;
    ::_exit(127);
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
    ::unlink(exit_file.c_str());
    SetLastError(ErrorFromExecErrno(child_errno));
    return FALSE;
  }
  int pidfd = PidfdOpen(pid);
  auto process = std::make_shared<ProcessObject>(pid, pidfd, true, exit_file, *image);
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

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }
namespace {

// The calling thread's ids, asked of the kernel once per thread (getpid and
// gettid are system calls; mutexes record and check their owner with every
// acquire and release). A forked child's only thread starts with its parent
// thread's copy, so the child forgets it.
struct ThreadIds {
  DWORD pid = 0;
  DWORD tid = 0;
};

thread_local ThreadIds t_ids;

void ForgetIdsInChild() { t_ids = ThreadIds{}; }

const ThreadIds& CurrentIds() {
  if (t_ids.tid == 0) {
    static const bool registered = pthread_atfork(nullptr, nullptr, ForgetIdsInChild) == 0;
    (void)registered;
    t_ids.pid = static_cast<DWORD>(::getpid());
    t_ids.tid = static_cast<DWORD>(::gettid());
  }
  return t_ids;
}

}  // namespace

DWORD GetCurrentProcessId() { return CurrentIds().pid; }
DWORD GetCurrentThreadId() { return CurrentIds().tid; }

BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code) {
  if (exit_code == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto p = ProcessFromHandle(process);
  if (!p) return FALSE;
  *exit_code = p->ExitCode();
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  if (IsPseudoHandle(process)) ExitProcess(exit_code);
  auto p = ProcessFromHandle(process);
  if (!p) return FALSE;
  return p->Terminate(exit_code);
}

DWORD GetProcessId(HANDLE process) {
  auto p = ProcessFromHandle(process);
  return p ? static_cast<DWORD>(p->pid()) : 0;
}

HANDLE OpenProcess(DWORD, BOOL, DWORD process_id) {
  pid_t pid = static_cast<pid_t>(process_id);
  if (process_id == 0 || pid < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  {
    auto& r = Children();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.children.find(pid);
    if (it != r.children.end()) {
      if (auto child = it->second.lock()) return InsertHandle(std::move(child));
    }
  }
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<ProcessObject> object;
  if (pid == ::getpid()) {
    object = std::make_shared<ProcessObject>(pid, pidfd, false, std::string(), OwnImagePath());
  } else if (auto layer = ReadLayerProcessInfo(pid)) {
    object = std::make_shared<ProcessObject>(pid, pidfd, false, layer->exit_file, Utf8ToWide(layer->image_path));
  } else {
    ::close(pidfd);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return InsertHandle(std::move(object));
}

BOOL GetProcessTimes(HANDLE process, FILETIME* creation_time, FILETIME* exit_time, FILETIME* kernel_time,
                     FILETIME* user_time) {
  if (!creation_time || !exit_time || !kernel_time || !user_time) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto p = ProcessFromHandle(process);
  if (!p) return FALSE;
  ULONGLONG c = 0, e = 0, k = 0, u = 0;
  p->Times(&c, &e, &k, &u);
  *creation_time = UInt64ToFileTime(c);
  *exit_time = UInt64ToFileTime(e);
  *kernel_time = UInt64ToFileTime(k);
  *user_time = UInt64ToFileTime(u);
  return TRUE;
}

BOOL GetSystemTimes(FILETIME* idle_time, FILETIME* kernel_time, FILETIME* user_time) {
  std::ifstream in("/proc/stat");
  std::string label;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  if (!(in >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq) || label != "cpu") {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  ULONGLONG idle_all = TicksTo100ns(idle + iowait);
  if (idle_time) *idle_time = UInt64ToFileTime(idle_all);
  if (kernel_time) *kernel_time = UInt64ToFileTime(TicksTo100ns(system + irq + softirq) + idle_all);
  if (user_time) *user_time = UInt64ToFileTime(TicksTo100ns(user + nice));
  return TRUE;
}

void ExitProcess(UINT exit_code) {
  if (auto file = LayerEnvironmentValue(kEnvExitFile)) WriteExitCodeFile(file->c_str(), exit_code);
  std::fflush(nullptr);
  ::_exit(static_cast<int>(exit_code & 0xFFu));
}

std::optional<std::wstring> ProcessImagePath(HANDLE process) {
  auto p = ProcessFromHandle(process);
  if (!p) return std::nullopt;
  return p->image();
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD, wchar_t* buffer, DWORD* size) {
  if (buffer == nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto image = ProcessImagePath(process);
  if (!image) return FALSE;
  if (image->size() + 1 > *size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, image->c_str(), (image->size() + 1) * sizeof(wchar_t));
  *size = static_cast<DWORD>(image->size());
  return TRUE;
}

DWORD K32GetModuleFileNameExW(HANDLE process, HMODULE module, wchar_t* buffer, DWORD size) {
  if (module != nullptr || IsPseudoHandle(process)) {
    if (!IsPseudoHandle(process) && GetProcessId(process) != GetCurrentProcessId()) {
      SetLastError(ERROR_INVALID_HANDLE);  // other processes' libraries are not known
      return 0;
    }
    return GetModuleFileNameW(module, buffer, size);
  }
  auto image = ProcessImagePath(process);
  if (!image) return 0;
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  size_t n = std::min<size_t>(image->size(), size - 1);
  std::memcpy(buffer, image->data(), n * sizeof(wchar_t));
  buffer[n] = L'\0';
  if (n < image->size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return static_cast<DWORD>(n);
}

DWORD K32GetModuleFileNameExA(HANDLE process, HMODULE module, char* buffer, DWORD size) {
  std::vector<wchar_t> wide(32768);
  DWORD n = K32GetModuleFileNameExW(process, module, wide.data(), static_cast<DWORD>(wide.size()));
  if (n == 0) return 0;
  std::string ansi = WideToMultiByte(std::wstring_view(wide.data(), n), CP_ACP);
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  size_t m = std::min<size_t>(ansi.size(), size - 1);
  std::memcpy(buffer, ansi.data(), m);
  buffer[m] = '\0';
  if (m < ansi.size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return static_cast<DWORD>(m);
}

std::optional<ULONGLONG> HostProcessCreationTime(pid_t pid) {
  auto f = StatFields(pid);
  if (f.size() <= 19) return std::nullopt;
  static const unsigned long long boot_seconds = [] {
    std::ifstream in("/proc/stat");
    std::string key;
    unsigned long long value = 0;
    while (in >> key) {
      if (key == "btime" && (in >> value)) return value;
    }
    return 0ull;
  }();
  ULONGLONG since_boot = TicksTo100ns(std::stoull(f[19]));
  return kUnixEpochInFileTime + boot_seconds * 10000000ull + since_boot;
}

DWORD HostParentProcessId(pid_t pid) {
  auto f = StatFields(pid);
  return f.size() > 1 ? static_cast<DWORD>(std::stoul(f[1])) : 0;
}

}  // namespace platform
