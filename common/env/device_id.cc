/*
 * Holds one replaceable id source behind a mutex; DeviceId copies it under the lock and calls it
 * outside, so a slow source never blocks SetDeviceIdSource.
 */
#include "common/env/device_id.h"

#include <mutex>

namespace {

std::mutex& SourceMutex() {
  static std::mutex mu;
  return mu;
}

std::function<std::string()>& Source() {
  static std::function<std::string()> source;
  return source;
}

}  // namespace

void SetDeviceIdSource(std::function<std::string()> source) {
  std::lock_guard<std::mutex> lock(SourceMutex());
  Source() = std::move(source);
}

std::string DeviceId() {
  std::function<std::string()> source;
  {
    std::lock_guard<std::mutex> lock(SourceMutex());
    source = Source();
  }
  // With no source set, the id is empty text.
  return source ? source() : std::string();
}
