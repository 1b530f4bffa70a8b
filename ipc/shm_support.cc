#include "ipc/shm_support.h"

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/kernel_objects.h"
#include "platform/process.h"
#include "platform/text.h"

namespace ipc {

void ErrorLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
}

void NoteLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

SECURITY_ATTRIBUTES* NullDaclAttributes() { return platform::GetNullDaclSecurityAttributes(); }

unsigned Backoff(unsigned k) {
  if (k < 4) {
    // retry at once
  } else if (k < 16) {
    CpuRelax();
  } else if (k < 32) {
    platform::SwitchToThread();
  } else {
    platform::Sleep(1);
    return 32;
  }
  return k + 1;
}

namespace {

// How long a live holder can keep a spin lock, preempted on a loaded machine
// included.
constexpr auto kSpinLockBound = std::chrono::milliseconds(100);

// Lock words this process found held beyond the bound.
struct StuckLocks {
  std::mutex mu;
  std::set<const void*> words;
};

StuckLocks& Stuck() {
  static auto* stuck = new StuckLocks;
  return *stuck;
}

}  // namespace

bool SpinLock(std::atomic<std::uint32_t>* word) {
  if (word->exchange(1, std::memory_order_acquire) == 0) return true;
  StuckLocks& stuck = Stuck();
  bool known_stuck = false;
  {
    std::lock_guard<std::mutex> lock(stuck.mu);
    known_stuck = stuck.words.count(word) != 0;
  }
  const auto give_up = std::chrono::steady_clock::now() + kSpinLockBound;
  unsigned k = 0;
  for (;;) {
    k = Backoff(k);
    if (word->exchange(1, std::memory_order_acquire) == 0) {
      if (known_stuck) {
        std::lock_guard<std::mutex> lock(stuck.mu);
        stuck.words.erase(word);
      }
      return true;
    }
    if (known_stuck || std::chrono::steady_clock::now() >= give_up) break;
  }
  std::lock_guard<std::mutex> lock(stuck.mu);
  stuck.words.insert(word);
  return false;
}

void SpinUnlock(std::atomic<std::uint32_t>* word) { word->store(0, std::memory_order_release); }

std::chrono::steady_clock::time_point WaitDeadline(std::uint64_t ms) {
  constexpr std::uint64_t kLongest = 0xFFFFFFFEull;  // INFINITE - 1
  const auto now = std::chrono::steady_clock::now();
  const auto span = platform::ScaledDuration(static_cast<DWORD>(ms < kLongest ? ms : kLongest));
  // Far beyond any wait (about 11 real days at a time scale of 0.01) is as
  // good as forever and keeps the arithmetic from overflowing.
  return now + std::min<std::chrono::nanoseconds>(span, std::chrono::hours(24 * 365));
}

std::uint64_t NextSleepMs(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return 0;
  const auto left = std::min<std::chrono::nanoseconds>(deadline - now, kWakeUpBound);
  // Machine milliseconds per real nanosecond, rounded up to a whole one.
  const auto per_ms = platform::ScaledDuration(1000000).count() / 1000000.0;
  if (per_ms <= 0) return 1;
  const auto ms = static_cast<std::uint64_t>(static_cast<double>(left.count()) / per_ms) + 1;
  return ms;
}

std::wstring Utf8ToWide(std::string_view utf8) { return platform::Utf8ToWideStrict(utf8).value_or(std::wstring()); }

std::uint64_t CurrentProcessId() { return platform::GetCurrentProcessId(); }

}  // namespace ipc
