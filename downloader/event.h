// A settable flag that threads can wait on with a time-out.
#pragma once

#include <condition_variable>
#include <mutex>

namespace rill {

class Event {
 public:
  explicit Event(bool initially_set = false) : flag_(initially_set) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void unset();
  bool isSet() const;
  // Waits up to `ms` machine milliseconds (scaled by the machine's clock) for
  // the flag; returns it. Returns at once when it is already set.
  bool wait(long long ms) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool flag_;
};

}  // namespace rill
