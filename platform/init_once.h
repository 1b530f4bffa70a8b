// One-time initialisation (InitOnceExecuteOnce, InitOnceBeginInitialize /
// InitOnceComplete). A failed initialisation leaves the object untouched, so
// that a later caller tries again; concurrent callers wait (futex) for the
// one that runs it.
#pragma once

#include <atomic>

#include "platform/win_types.h"

namespace platform {

struct INIT_ONCE {
  std::atomic<std::uint32_t> state{0};  // 0 not done, 1 running, 2 done
  void* context = nullptr;
};
#define INIT_ONCE_STATIC_INIT \
  {}

constexpr DWORD INIT_ONCE_CHECK_ONLY = 0x1;
constexpr DWORD INIT_ONCE_ASYNC = 0x2;
constexpr DWORD INIT_ONCE_INIT_FAILED = 0x4;

using PINIT_ONCE_FN = BOOL (*)(INIT_ONCE* init_once, void* parameter, void** context);

void InitOnceInitialize(INIT_ONCE* init_once);

// Runs `fn` once; its failure (FALSE) is returned and leaves the object for a
// later try. `context` receives what the successful run stored.
BOOL InitOnceExecuteOnce(INIT_ONCE* init_once, PINIT_ONCE_FN fn, void* parameter, void** context);

// `pending` is TRUE for the one caller that must initialise and then call
// InitOnceComplete; FALSE when it is done (the context is returned); other
// callers wait meanwhile. With INIT_ONCE_CHECK_ONLY it neither waits nor
// claims, and fails with ERROR_GEN_FAILURE while not done. INIT_ONCE_ASYNC
// is refused (ERROR_INVALID_PARAMETER).
BOOL InitOnceBeginInitialize(INIT_ONCE* init_once, DWORD flags, BOOL* pending, void** context);
// Ends the initialisation claimed by InitOnceBeginInitialize: success with a
// context, or INIT_ONCE_INIT_FAILED to let another caller try.
BOOL InitOnceComplete(INIT_ONCE* init_once, DWORD flags, void* context);

}  // namespace platform
