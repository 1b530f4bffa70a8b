/*
 * Calls an operation up to `tries` times, sleeping `pause_ms` after every failed call.
 */
#include "base/retry.h"

#include "platform/clock.h"

bool RetryUntilSuccess(std::function<bool()> operation, int tries, int pause_ms) {
  for (int i = 0; i < tries; ++i) {
    if (operation()) return true;
    if (pause_ms > 0) platform::Sleep(static_cast<DWORD>(pause_ms));
  }
  return false;
}
