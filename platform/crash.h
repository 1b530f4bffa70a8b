// Unhandled exceptions: the process-wide filter over POSIX signals.
//
// SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT are caught on an alternate
// stack and handed to the filter as an exception record with a Windows code
// (EXCEPTION_ACCESS_VIOLATION and so on) and the faulting address. When the
// filter returns EXCEPTION_EXECUTE_HANDLER or EXCEPTION_CONTINUE_SEARCH the
// process ends with the exception code as its exit code, as Windows ends it;
// EXCEPTION_CONTINUE_EXECUTION resumes at the faulting instruction.
#pragma once

#include "platform/win_types.h"

namespace platform {

constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u;
constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008Eu;
constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090u;
constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006u;
constexpr DWORD STATUS_FATAL_APP_EXIT = 0x40000015u;  // abort()

constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;
constexpr DWORD EXCEPTION_NONCONTINUABLE = 0x1;
constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;

struct EXCEPTION_RECORD {
  DWORD ExceptionCode = 0;
  DWORD ExceptionFlags = 0;
  EXCEPTION_RECORD* ExceptionRecord = nullptr;
  void* ExceptionAddress = nullptr;  // the faulting instruction
  DWORD NumberParameters = 0;
  // For an access violation: [0] 0 read / 1 write / 8 execute (0 when the
  // host does not say), [1] the inaccessible data address.
  std::uintptr_t ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS] = {};
};

// The host's machine context (a ucontext_t) stands in for CONTEXT.
struct CONTEXT;

struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord = nullptr;
  CONTEXT* ContextRecord = nullptr;
};

using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* exception_info);

// Installs the filter (null removes it) and returns the previous one. The
// calling thread gets an alternate signal stack, so that a stack overflow on
// it still reaches the filter.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// Gives the calling thread an alternate signal stack (threads that should
// survive their own stack overflow into the filter call it once).
void PrepareThreadForCrashes();

// Return addresses of the calling thread's stack, skipping `frames_to_skip`
// frames after this call's own; at most `frames_to_capture`. With `hash` the
// low 32 bits of the sum of the captured addresses are stored. A frame that
// cannot be read (the stack of a jump to an unmapped address, say) ends the
// walk with what it has, also inside the filter.
WORD RtlCaptureStackBackTrace(DWORD frames_to_skip, DWORD frames_to_capture, void** back_trace, DWORD* hash);

}  // namespace platform
