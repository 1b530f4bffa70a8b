#include "ipc/shm_condition.h"

#include <algorithm>

#include "ipc/shm_support.h"
#include "ipc/shm_waiter.h"
#include "platform/kernel_objects.h"
#include "platform/win_error.h"

namespace ipc {

namespace {
std::string Prefix(bool global) { return global ? "Global" : "Local"; }

DWORD ToWaitMs(std::uint64_t ms) {
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}
}  // namespace

std::string CondSemaphoreName(const std::string& name, bool global) { return Prefix(global) + "\\_cond_sem_" + name; }
std::string CondLockName(const std::string& name, bool global) { return Prefix(global) + "\\_cond_lock_" + name; }
std::string CondCountShmName(const std::string& name) { return "_cond_shm_" + name; }
std::string WaiterLockName(const std::string& name) { return "_waiter_lock_" + name; }

bool ShmCondition::Open(const std::string& name, bool global) {
  Close();
  if (!sem_.Open(CondSemaphoreName(name, global)) || !lock_.Open(CondLockName(name, global)) ||
      !count_.Map(CondCountShmName(name), sizeof(std::int32_t), global)) {
    Close();
    return false;
  }
  return true;
}

// The waiter count read from shared memory, within what it can truly be: a
// negative count (damaged memory) counts as 0, one beyond the most threads
// that ever wait as that many, so that a hostile count neither overflows nor
// hands out billions of wake-ups.
std::int32_t Clamped(std::int32_t n) { return n < 0 ? 0 : n > kMaxConditionWaiters ? kMaxConditionWaiters : n; }

bool ShmCondition::Wait(ShmMutex& mutex, std::uint64_t timeout_ms, bool* relocked_out) {
  if (relocked_out != nullptr) *relocked_out = true;  // nothing released yet
  if (!valid()) return false;
  if (!lock_.Lock()) return false;
  std::int32_t n = Clamped(count()->load(std::memory_order_relaxed));
  count()->store(n < kMaxConditionWaiters ? n + 1 : n, std::memory_order_relaxed);
  lock_.Unlock();
  DWORD r = platform::SignalObjectAndWait(mutex.handle(), sem_.handle(), ToWaitMs(timeout_ms), FALSE);
  bool relocked = mutex.Lock();
  if (relocked_out != nullptr) *relocked_out = relocked;
  if (r != WAIT_OBJECT_0) {
    if (lock_.Lock()) {
      std::int32_t left = Clamped(count()->load(std::memory_order_relaxed));
      count()->store(left > 0 ? left - 1 : 0, std::memory_order_relaxed);
      lock_.Unlock();
    }
  }
  return r == WAIT_OBJECT_0 && relocked;
}

bool ShmCondition::Broadcast() {
  if (!valid()) return false;
  // The count changes only under the condition's lock, so this load sees one
  // of the values a locked read could see. A thread that must be woken has
  // counted itself before it released the caller's predicate lock (the
  // waiter's mutex, which ShmWaiter::Broadcast takes and drops before it gets
  // here), so a count of 0 or less means nobody is left to wake: skip the
  // cross-process lock.
  if (count()->load(std::memory_order_acquire) <= 0) return true;
  if (!lock_.Lock()) return false;
  std::int32_t n = Clamped(count()->load(std::memory_order_relaxed));
  bool ok = true;
  if (n > 0) ok = sem_.Post(n);
  count()->store(0, std::memory_order_relaxed);
  lock_.Unlock();
  return ok;
}

void ShmCondition::Close() {
  sem_.Close();
  lock_.Close();
  count_.Destroy();
}

std::int32_t ShmCondition::waiter_count() const { return count() ? count()->load() : 0; }

bool ShmWaiter::Open(const std::string& name) {
  quit_.store(false);
  if (!cond_.Open("_waiter_cond_" + name, global_)) return false;
  if (!lock_.Open(WaiterLockName(name))) {
    cond_.Close();
    return false;
  }
  return true;
}

bool ShmWaiter::Broadcast() {
  if (!valid()) return false;
  // A waiter holds the lock from its look at the predicate until it has
  // counted itself on the condition. Taking and dropping the lock waits out
  // such a waiter, so the count read next includes it. When the lock is free
  // (seen after the caller's change, see ShmMutex::Free) there is none to
  // wait out: a waiter that takes the lock later sees the change, and one
  // that let it go has counted itself. Most broadcasts (nobody asleep) so
  // cost no lock at all.
  if (!lock_.Free() && lock_.Lock()) lock_.Unlock();
  return cond_.Broadcast();
}

void ShmWaiter::Quit() {
  quit_.store(true, std::memory_order_release);
  Broadcast();
}

void ShmWaiter::Close() {
  cond_.Close();
  lock_.Close();
}

}  // namespace ipc
