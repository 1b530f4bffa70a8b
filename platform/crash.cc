#include "platform/crash.h"

#include <execinfo.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/process_env.h"

namespace platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kAltStackSize = 256 * 1024;  // the filter logs and reports on it

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
std::atomic<bool> g_in_handler{false};
char g_exit_file[4096] = {};

thread_local void* t_alt_stack = nullptr;

DWORD CodeFor(int sig, const siginfo_t* info) {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
      return EXCEPTION_ACCESS_VIOLATION;
    case SIGILL:
      return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
      if (info != nullptr && info->si_code == FPE_INTOVF) return 0xC0000095u;  // integer overflow
      if (info != nullptr && info->si_code == FPE_FLTDIV) return EXCEPTION_FLT_DIVIDE_BY_ZERO;
      if (info != nullptr && info->si_code != FPE_INTDIV) return EXCEPTION_FLT_INVALID_OPERATION;
      return EXCEPTION_INT_DIVIDE_BY_ZERO;
    default:
      return STATUS_FATAL_APP_EXIT;
  }
}

void* InstructionAddress(void* context, const siginfo_t* info) {
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  if (uc != nullptr) return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  if (uc != nullptr) return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
#endif
  return info != nullptr ? info->si_addr : nullptr;
}

std::uintptr_t AccessKind(void* context) {
#if defined(__x86_64__)
  auto* uc = static_cast<ucontext_t*>(context);
  if (uc != nullptr) {
    auto err = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_ERR]);
    if (err & 0x10) return 8;  // instruction fetch
    if (err & 0x2) return 1;   // write
  }
#else
  (void)context;
#endif
  return 0;
}

[[noreturn]] void EndProcess(DWORD exit_code) {
  WriteExitCodeFile(g_exit_file, exit_code);
  ::_exit(static_cast<int>(exit_code & 0xFFu));
}

void OnSignal(int sig, siginfo_t* info, void* context) {
  DWORD code = CodeFor(sig, info);
  // abort() ends a Windows program with exit code 3.
  DWORD exit_code = sig == SIGABRT ? 3u : code;
  if (g_in_handler.exchange(true)) EndProcess(exit_code);  // a fault inside the filter

  EXCEPTION_RECORD record;
  record.ExceptionCode = code;
  record.ExceptionFlags = sig == SIGABRT ? EXCEPTION_NONCONTINUABLE : 0;
  record.ExceptionAddress = InstructionAddress(context, info);
  if (sig == SIGSEGV || sig == SIGBUS) {
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = AccessKind(context);
    record.ExceptionInformation[1] = reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr);
  }
  EXCEPTION_POINTERS pointers;
  pointers.ExceptionRecord = &record;
  pointers.ContextRecord = static_cast<CONTEXT*>(context);

  LONG verdict = EXCEPTION_CONTINUE_SEARCH;
  if (auto filter = g_filter.load()) verdict = filter(&pointers);
  if (verdict == EXCEPTION_CONTINUE_EXECUTION && sig != SIGABRT) {
    g_in_handler.store(false);
    return;
  }
  EndProcess(exit_code);
}

void InstallHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_sigaction = OnSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
}

}  // namespace

void PrepareThreadForCrashes() {
  if (t_alt_stack != nullptr) return;
  // The stack lives as long as the thread may fault: it is never freed.
  void* memory = ::operator new(kAltStackSize, std::nothrow);
  if (memory == nullptr) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackSize;
  stack.ss_flags = 0;
  if (::sigaltstack(&stack, nullptr) == 0) {
    t_alt_stack = memory;
  } else {
    ::operator delete(memory);
  }
}

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto file = LayerEnvironmentValue(kEnvExitFile); file && file->size() < sizeof(g_exit_file)) {
      std::memcpy(g_exit_file, file->c_str(), file->size() + 1);
    }
    void* warm[2];
    ::backtrace(warm, 2);  // loads the unwinder now, not inside a crash
    InstallHandlers();
  });
  PrepareThreadForCrashes();
  return g_filter.exchange(filter);
}

WORD RtlCaptureStackBackTrace(DWORD frames_to_skip, DWORD frames_to_capture, void** back_trace, DWORD* hash) {
  if (back_trace == nullptr || frames_to_capture == 0) return 0;
  if (frames_to_skip + frames_to_capture > 1024) frames_to_capture = 1024 - frames_to_skip;
  void* frames[1025];
  int got = ::backtrace(frames, static_cast<int>(frames_to_skip + frames_to_capture + 1));
  int first = 1 + static_cast<int>(frames_to_skip);  // our own frame is not reported
  WORD n = 0;
  DWORD sum = 0;
  for (int k = first; k < got && n < frames_to_capture; ++k, ++n) {
    back_trace[n] = frames[k];
    sum += static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(frames[k]));
  }
  if (hash) *hash = sum;
  return n;
}

}  // namespace platform
