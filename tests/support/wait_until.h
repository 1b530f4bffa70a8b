// Polls a condition every 10 ms for up to 30 s of real time, for tests that
// wait on another thread or process: true as soon as it holds.
//
//   ASSERT_TRUE(testsupport::WaitUntil([&] { return record.has_value(); }));
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

template <typename Condition>
bool WaitUntil(Condition condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace testsupport
