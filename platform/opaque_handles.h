// Opaque handle values a call hands out and takes back (screen device
// contexts, WLAN client handles): distinct numbers from a starting point,
// known while handed out.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

namespace platform {

class OpaqueHandles {
 public:
  explicit OpaqueHandles(std::uintptr_t first) : next_(first) {}

  void* Issue() {
    std::lock_guard<std::mutex> hold(lock_);
    next_ += 4;
    live_.insert(next_);
    return reinterpret_cast<void*>(next_);
  }
  bool IsLive(const void* handle) {
    std::lock_guard<std::mutex> hold(lock_);
    return live_.count(reinterpret_cast<std::uintptr_t>(handle)) != 0;
  }
  // Whether the handle was live (and is now taken back).
  bool Release(const void* handle) {
    std::lock_guard<std::mutex> hold(lock_);
    return live_.erase(reinterpret_cast<std::uintptr_t>(handle)) != 0;
  }

 private:
  std::mutex lock_;
  std::set<std::uintptr_t> live_;
  std::uintptr_t next_;
};

}  // namespace platform
