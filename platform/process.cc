/*
 * Answers process identity and process queries for the layer: the current-process pseudo handle,
 * cached per-thread ids, exit codes, termination, opening by id, times and image paths. Handles
 * are resolved through ProcessFromHandle to a ProcessObject. OpenProcess reuses a live child
 * record when one exists; otherwise it builds a ProcessObject from a pidfd and the target's layer
 * environment. ExitProcess writes the full exit code to the layer's exit file before calling
 * _exit.
 */
#include "platform/process.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/module.h"
#include "platform/process_env.h"
#include "platform/process_object.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {

// -1 is the pseudo handle that IsPseudoHandle recognizes in the calls below.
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

// Runs in the child after fork, so the next CurrentIds call asks the kernel for the child's own
// ids.
void ForgetIdsInChild() { t_ids = ThreadIds{}; }

const ThreadIds& CurrentIds() {
  // A tid of 0 means this thread has not fetched its ids yet.
  if (t_ids.tid == 0) {
    // A function-local static, so the fork hook is registered only once per process.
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
  // The pseudo handle ends the calling process itself and never returns.
  if (IsPseudoHandle(process)) ExitProcess(exit_code);
  auto p = ProcessFromHandle(process);
  if (!p) return FALSE;
  return p->Terminate(exit_code);
}

DWORD GetProcessId(HANDLE process) {
  auto p = ProcessFromHandle(process);
  // Gives 0 when the handle does not resolve to a process.
  return p ? static_cast<DWORD>(p->pid()) : 0;
}

HANDLE OpenProcess(DWORD, BOOL, DWORD process_id) {
  pid_t pid = static_cast<pid_t>(process_id);
  // An id above the pid_t range wraps negative and is rejected here.
  if (process_id == 0 || pid < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  {
    auto& r = Children();
    std::lock_guard<std::mutex> lock(r.mu);
    // A tracked child hands out its existing object, so every handle shares one exit state. A
    // child record whose object has expired falls through to the pidfd path.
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
  // This process has no exit file of its own to read and takes its image path from OwnImagePath.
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
  // All four outputs are required; one null pointer fails the call before the handle is looked at.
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

void ExitProcess(UINT exit_code) {
  // The exit file is written only when the layer's values were meant for this very pid.
  if (auto file = LayerEnvironmentValue(kEnvExitFile)) WriteExitCodeFile(file->c_str(), exit_code);
  // _exit skips stdio flushing, so buffered output is flushed here first.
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
  // The size counts the terminator: a 10-character image needs *size ≥ 11, and on success *size
  // becomes 10.
  if (image->size() + 1 > *size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, image->c_str(), (image->size() + 1) * sizeof(wchar_t));
  *size = static_cast<DWORD>(image->size());
  return TRUE;
}

DWORD K32GetModuleFileNameExW(HANDLE process, HMODULE module, wchar_t* buffer, DWORD size) {
  // For a module or the pseudo handle, an answer exists only for this process, through
  // GetModuleFileNameW.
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
  // Copies at most size-1 characters and terminates the result. Example: size 5 and an 8-character
  // image → 4 copied, the function returns 4, and ERROR_INSUFFICIENT_BUFFER is set.
  size_t n = std::min<size_t>(image->size(), size - 1);
  std::memcpy(buffer, image->data(), n * sizeof(wchar_t));
  buffer[n] = L'\0';
  if (n < image->size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return static_cast<DWORD>(n);
}

DWORD K32GetModuleFileNameExA(HANDLE process, HMODULE module, char* buffer, DWORD size) {
  // Fetches the wide path into a 32768-character buffer, then converts it.
  std::vector<wchar_t> wide(32768);
  DWORD n = K32GetModuleFileNameExW(process, module, wide.data(), static_cast<DWORD>(wide.size()));
  if (n == 0) return 0;
  std::string ansi = WideToMultiByte(std::wstring_view(wide.data(), n), CP_ACP);
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Truncation is measured in bytes of the ANSI-converted text, not in wide characters.
  size_t m = std::min<size_t>(ansi.size(), size - 1);
  std::memcpy(buffer, ansi.data(), m);
  buffer[m] = '\0';
  if (m < ansi.size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return static_cast<DWORD>(m);
}

}  // namespace platform
