/*
 * A flag guarded by a mutex that threads can wait on: set and unset wake every waiter, and wait
 * checks the flag first, so a time-out of zero or less only reads it.
 */
#include "downloader/event.h"

#include "platform/clock.h"

namespace rill {

void Event::set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    flag_ = true;
  }
  cv_.notify_all();
}

void Event::unset() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    flag_ = false;
  }
  cv_.notify_all();
}

bool Event::isSet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flag_;
}

bool Event::wait(long long ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  if (flag_) return true;
  if (ms <= 0) return flag_;
  auto deadline = platform::ScaledDeadline(static_cast<DWORD>(ms));
  cv_.wait_until(lock, deadline, [this] { return flag_; });
  return flag_;
}

}  // namespace rill
