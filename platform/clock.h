// The machine's clock. Every wait the system makes (Sleep, timed waits,
// timers) is scaled by the machine's time_scale, and the monotonic tick runs
// at the same scaled rate, so a test machine at 0.01 lives a hundred times
// faster, consistently across its processes.
#pragma once

#include <chrono>

#include "platform/win_types.h"

namespace platform {

// Real duration of a wait of `ms` machine milliseconds (INFINITE stays
// infinite: check it before calling).
std::chrono::nanoseconds ScaledDuration(DWORD ms);
std::chrono::steady_clock::time_point ScaledDeadline(DWORD ms);

void Sleep(DWORD ms);

// Machine milliseconds since boot (scaled monotonic time).
ULONGLONG GetTickCount64();
DWORD GetTickCount();

// System time (UTC) in FILETIME units: 100 ns since 1601-01-01. Not scaled.
void GetSystemTimeAsFileTime(FILETIME* ft);
ULONGLONG FileTimeNow();
ULONGLONG FileTimeToUInt64(const FILETIME& ft);
FILETIME UInt64ToFileTime(ULONGLONG v);

void GetSystemTime(SYSTEMTIME* st);
// Local time in the machine's time zone ("time_zone" in machine.json: an IANA
// name such as "Asia/Shanghai"; default the host's).
void GetLocalTime(SYSTEMTIME* st);
// Converts a UTC FILETIME to the machine's local time.
bool FileTimeToLocalSystemTime(const FILETIME& ft, SYSTEMTIME* st);
// Converts seconds since the Unix epoch to local broken-down time.
bool LocalTimeFromUnix(long long unix_seconds, struct tm* out);

}  // namespace platform
