// A waiter: a condition with its own lock and a quit flag. Threads wait on it
// for a predicate over shared memory; Quit wakes every one of them for good.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ipc/shm_condition.h"
#include "ipc/shm_mutex.h"
#include "ipc/shm_support.h"

namespace ipc {

std::string WaiterLockName(const std::string& name);

class ShmWaiter {
 public:
  ShmWaiter() = default;
  ~ShmWaiter() { Close(); }
  ShmWaiter(const ShmWaiter&) = delete;
  ShmWaiter& operator=(const ShmWaiter&) = delete;

  void set_global(bool global) { global_ = global; }
  bool Open(const std::string& name);
  bool Broadcast();
  // Sets the quit flag and wakes all waiters: no thread goes on waiting.
  void Quit();
  void Close();
  bool valid() const { return cond_.valid() && lock_.valid(); }
  bool quit() const { return quit_.load(std::memory_order_acquire); }

  // Waits until `ready()` holds, for up to `timeout_ms` machine milliseconds
  // in all: false after that, or at once when the quit flag is set. Wake-ups
  // that find `ready()` false do not extend the wait. No single sleep lasts
  // longer than the wake-up bound (shm_support.h): a broadcast that another
  // waiter took costs this one at most that. `ready` runs with the waiter's
  // lock held.
  template <typename Pred>
  bool WaitFor(Pred ready, std::uint64_t timeout_ms) {
    return WaitUntil(ready, WaitDeadline(timeout_ms));
  }
  template <typename Pred>
  bool WaitUntil(Pred ready, std::chrono::steady_clock::time_point deadline) {
    if (!lock_.Lock()) return false;
    bool ok = false;
    bool locked = true;
    for (;;) {
      if (quit()) break;
      if (ready()) {
        ok = true;
        break;
      }
      std::uint64_t sleep_ms = NextSleepMs(deadline);
      if (sleep_ms == 0) break;
      cond_.Wait(lock_, sleep_ms, &locked);
      if (!locked) break;
    }
    if (locked) lock_.Unlock();
    return ok;
  }

 private:
  ShmCondition cond_;
  ShmMutex lock_;
  std::atomic<bool> quit_{false};
  bool global_ = false;
};

}  // namespace ipc
