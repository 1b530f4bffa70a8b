/*
 * Supplies the machine clock. Waits and the monotonic tick are scaled by TimeScale(), while
 * wall-clock calls read CLOCK_REALTIME unscaled and convert through FILETIME 100 ns units or
 * broken-down time. Local time uses the machine's configured zone when one is set, switching the
 * process TZ under a mutex for each conversion, and otherwise falls back to the host's zone.
 */
#include "platform/clock.h"

#include <time.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/machine.h"

namespace platform {
namespace {

// The Unix epoch in FILETIME units; adding seconds*10^7 plus nanoseconds/100 since 1970 gives a
// FILETIME value.
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ULL;

// Serializes the TZ swap in LocalTimeFromUnix so that two conversions cannot interleave their
// setenv and tzset calls.
std::mutex& TzMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

void FillSystemTime(const struct tm& t, int millis, SYSTEMTIME* st) {
  st->wYear = static_cast<WORD>(t.tm_year + 1900);
  st->wMonth = static_cast<WORD>(t.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  st->wDay = static_cast<WORD>(t.tm_mday);
  st->wHour = static_cast<WORD>(t.tm_hour);
  st->wMinute = static_cast<WORD>(t.tm_min);
  st->wSecond = static_cast<WORD>(t.tm_sec);
  st->wMilliseconds = static_cast<WORD>(millis);
}

}  // namespace

// Converts machine milliseconds to real nanoseconds: at a scale of 0.01, 1000 ms becomes
// 1000*1e6*0.01 = 10,000,000 ns, which is 10 real ms.
std::chrono::nanoseconds ScaledDuration(DWORD ms) {
  double ns = static_cast<double>(ms) * 1e6 * TimeScale();
  return std::chrono::nanoseconds(static_cast<long long>(ns));
}

std::chrono::steady_clock::time_point ScaledDeadline(DWORD ms) {
  return std::chrono::steady_clock::now() + ScaledDuration(ms);
}

void Sleep(DWORD ms) {
  if (ms == INFINITE) {
    // INFINITE never returns, so ScaledDuration is never asked to scale it.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  // Zero only gives up the time slice.
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(ScaledDuration(ms));
}

ULONGLONG GetTickCount64() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  double real_ms = static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
  // Divides by the scale, the inverse of ScaledDuration: 10 real ms at a scale of 0.01 reads as
  // 1000 machine ms.
  return static_cast<ULONGLONG>(real_ms / TimeScale());
}

// Keeps only the low 32 bits, so the value wraps.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG FileTimeNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return kUnixEpochAsFileTime + static_cast<ULONGLONG>(ts.tv_sec) * 10000000ULL +
         static_cast<ULONGLONG>(ts.tv_nsec) / 100ULL;
}

void GetSystemTimeAsFileTime(FILETIME* ft) { *ft = UInt64ToFileTime(FileTimeNow()); }

ULONGLONG FileTimeToUInt64(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME UInt64ToFileTime(ULONGLONG v) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

void GetSystemTime(SYSTEMTIME* st) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t {};
  gmtime_r(&ts.tv_sec, &t);
  FillSystemTime(t, static_cast<int>(ts.tv_nsec / 1000000), st);
}

bool LocalTimeFromUnix(long long unix_seconds, struct tm* out) {
  time_t secs = static_cast<time_t>(unix_seconds);
  // A windows/time_zone setting wins over time_zone; when both are empty, the host's zone is used.
  std::string zone = MachineSetting<std::string>("windows/time_zone", MachineSetting<std::string>("time_zone", ""));
  if (zone.empty()) return localtime_r(&secs, out) != nullptr;
  // The zone applies to this conversion only; the process's TZ is restored.
  std::lock_guard<std::mutex> lock(TzMutex());
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // Whether TZ existed is kept apart from its text, so an unset TZ is unset again rather than set
  // to empty.
  bool had = old != nullptr;
  ::setenv("TZ", zone.c_str(), 1);
  tzset();
  bool ok = localtime_r(&secs, out) != nullptr;
  if (had) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  // Reloads the restored zone so that later localtime calls use it.
  tzset();
  return ok;
}

void GetLocalTime(SYSTEMTIME* st) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t {};
  LocalTimeFromUnix(ts.tv_sec, &t);
  FillSystemTime(t, static_cast<int>(ts.tv_nsec / 1000000), st);
}

bool FileTimeToLocalSystemTime(const FILETIME& ft, SYSTEMTIME* st) {
  ULONGLONG v = FileTimeToUInt64(ft);
  // Times before 1970 are refused rather than turned into negative Unix seconds.
  if (v < kUnixEpochAsFileTime) return false;
  ULONGLONG since = v - kUnixEpochAsFileTime;
  struct tm t {};
  if (!LocalTimeFromUnix(static_cast<long long>(since / 10000000ULL), &t)) return false;
  // The remainder in 100 ns units divided by 10^4 gives milliseconds: since = 15,000,000 gives
  // second 1 and 500 ms.
  FillSystemTime(t, static_cast<int>((since % 10000000ULL) / 10000ULL), st);
  return true;
}

}  // namespace platform
