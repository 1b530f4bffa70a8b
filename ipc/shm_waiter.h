// A waiter: a condition with its own lock and a quit flag. Threads wait on it
// for a predicate over shared memory; Quit wakes every one of them for good.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ipc/shm_condition.h"
#include "ipc/shm_mutex.h"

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

  // Waits until `ready()` holds. Each wait lasts up to `timeout_ms`; a wait
  // that times out ends the waiting with false, and so does the quit flag.
  // `ready` runs with the waiter's lock held.
  template <typename Pred>
  bool WaitFor(Pred ready, std::uint64_t timeout_ms) {
    if (!lock_.Lock()) return false;
    bool ok = false;
    for (;;) {
      if (quit()) break;
      if (ready()) {
        ok = true;
        break;
      }
      if (!cond_.Wait(lock_, timeout_ms)) {
        break;
      }
    }
    lock_.Unlock();
    return ok;
  }

 private:
  ShmCondition cond_;
  ShmMutex lock_;
  std::atomic<bool> quit_{false};
  bool global_ = false;
};

}  // namespace ipc
