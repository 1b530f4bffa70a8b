#include "platform/crash.h"

#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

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
// Set while this thread walks its stack: a fault of the walk (a frame whose
// return address points at nothing, as after a jump to an unmapped address)
// ends the walk instead of the process.
thread_local sigjmp_buf* t_walk_guard = nullptr;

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
  if ((sig == SIGSEGV || sig == SIGBUS) && t_walk_guard != nullptr) {
    sigjmp_buf* guard = t_walk_guard;
    t_walk_guard = nullptr;
    siglongjmp(*guard, 1);
  }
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
  // SA_NODEFER: a fault inside the filter comes back here and ends the
  // process with the first exception's code (or ends a stack walk), instead
  // of the host killing it.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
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
    RtlCaptureStackBackTrace(0, 2, warm, nullptr);  // readies the unwinder now, not inside a crash
    InstallHandlers();
  });
  PrepareThreadForCrashes();
  return g_filter.exchange(filter);
}

namespace {

struct StackWalk {
  void** frames = nullptr;
  DWORD skip = 0;      // frames to pass over first (this call's own included)
  DWORD capture = 0;   // at most this many
  DWORD seen = 0;
  WORD captured = 0;
};

_Unwind_Reason_Code NoteFrame(_Unwind_Context* context, void* argument) {
  auto* walk = static_cast<StackWalk*>(argument);
  const _Unwind_Ptr ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  if (walk->seen++ < walk->skip) return _URC_NO_REASON;
  if (walk->captured >= walk->capture) return _URC_END_OF_STACK;
  walk->frames[walk->captured++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

// The walk runs under a guard: a fault while reading a frame (a jump to
// nowhere leaves one the unwinder cannot read) jumps back here. The frames
// noted so far live in *walk, which the caller owns: a local of this frame
// changed between sigsetjmp and the jump back would be indeterminate after
// it, and an optimiser may then read the value it had at sigsetjmp.
__attribute__((noinline)) void GuardedBacktrace(StackWalk* walk) {
  sigjmp_buf guard;
  sigjmp_buf* outer = t_walk_guard;
  if (sigsetjmp(guard, 1) == 0) {
    t_walk_guard = &guard;
    _Unwind_Backtrace(NoteFrame, walk);
  }
  t_walk_guard = outer;
}

}  // namespace

WORD RtlCaptureStackBackTrace(DWORD frames_to_skip, DWORD frames_to_capture, void** back_trace, DWORD* hash) {
  if (back_trace == nullptr || frames_to_capture == 0) return 0;
  if (frames_to_skip + frames_to_capture > 1024) frames_to_capture = 1024 - frames_to_skip;
  StackWalk walk;
  walk.frames = back_trace;
  walk.skip = 2 + frames_to_skip;  // our own frame and the guarded walk's are not reported
  walk.capture = frames_to_capture;
  GuardedBacktrace(&walk);
  const WORD n = walk.captured;
  DWORD sum = 0;
  for (WORD k = 0; k < n; ++k) sum += static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(back_trace[k]));
  if (hash) *hash = sum;
  return n;
}

}  // namespace platform
