/*
 * Runs one-time initialisation with a single atomic state word that moves from idle to running to
 * done. ClaimOrWait is the shared entry: one caller wins the idle-to-running exchange and runs the
 * initialisation, and the rest block on the word until it changes. Finish publishes the context
 * and either marks the object done or returns it to idle so that a waiter can claim it again.
 */
#include "platform/init_once.h"

#include "platform/win_error.h"

namespace platform {
namespace {

constexpr std::uint32_t kIdle = 0;
constexpr std::uint32_t kRunning = 1;
constexpr std::uint32_t kDone = 2;
constexpr DWORD ERROR_GEN_FAILURE_CODE = 31;

// Claims the object or waits for the claimer. True: the caller must run the
// initialisation; false: it is done.
bool ClaimOrWait(INIT_ONCE* once) {
  for (;;) {
    std::uint32_t s = once->state.load(std::memory_order_acquire);
    if (s == kDone) return false;
    if (s == kIdle) {
      // compare_exchange_weak can fail spuriously or because another caller won; either way the
      // loop reloads the state.
      if (once->state.compare_exchange_weak(s, kRunning, std::memory_order_acq_rel)) return true;
      continue;
    }
    // Blocks only while the state is still running and wakes once Finish changes it. After a
    // failure one woken waiter wins the claim and the rest wait again.
    once->state.wait(kRunning, std::memory_order_acquire);
  }
}

void Finish(INIT_ONCE* once, bool ok, void* context) {
  // The context is written before the releasing store, so a caller that acquires kDone sees it.
  if (ok) once->context = context;
  once->state.store(ok ? kDone : kIdle, std::memory_order_release);
  once->state.notify_all();
}

}  // namespace

void InitOnceInitialize(INIT_ONCE* init_once) {
  init_once->state.store(kIdle);
  init_once->context = nullptr;
}

BOOL InitOnceExecuteOnce(INIT_ONCE* init_once, PINIT_ONCE_FN fn, void* parameter, void** context) {
  if (init_once == nullptr || fn == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (ClaimOrWait(init_once)) {
    void* made = nullptr;
    BOOL ok = fn(init_once, parameter, &made);
    Finish(init_once, ok != FALSE, made);
    if (!ok) return FALSE;
  }
  if (context) *context = init_once->context;
  return TRUE;
}

BOOL InitOnceBeginInitialize(INIT_ONCE* init_once, DWORD flags, BOOL* pending, void** context) {
  if (init_once == nullptr || pending == nullptr || (flags & INIT_ONCE_ASYNC)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (flags & INIT_ONCE_CHECK_ONLY) {
    if (init_once->state.load(std::memory_order_acquire) != kDone) {
      SetLastError(ERROR_GEN_FAILURE_CODE);
      return FALSE;
    }
    *pending = FALSE;
    if (context) *context = init_once->context;
    return TRUE;
  }
  if (ClaimOrWait(init_once)) {
    *pending = TRUE;
    return TRUE;
  }
  *pending = FALSE;
  if (context) *context = init_once->context;
  return TRUE;
}

BOOL InitOnceComplete(INIT_ONCE* init_once, DWORD flags, void* context) {
  if (init_once == nullptr || (flags & INIT_ONCE_ASYNC) ||
      init_once->state.load(std::memory_order_acquire) != kRunning) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Finish(init_once, (flags & INIT_ONCE_INIT_FAILED) == 0, context);
  return TRUE;
}

}  // namespace platform
