// Small pieces the shared-memory channel is built from: the error lines, the
// NULL-DACL security attributes of its kernel objects, the back-off of its
// retry loops, spin locks in shared memory and the conversion of object names.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win_types.h"

namespace ipc {

// The longest message a channel carries. A length read from shared memory
// (any local process can write it) is checked against it before anything is
// allocated or mapped for it.
constexpr std::size_t kMaxMessageSize = std::size_t{4} << 20;

// One printf-style line on the standard error stream.
void ErrorLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One printf-style note on the standard output.
void NoteLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The process's NULL-DACL security attributes, so that processes of any user
// and integrity level can open the channel's objects; null when they could
// not be built (objects then get default security).
SECURITY_ATTRIBUTES* NullDaclAttributes();

// Pause before attempt `k` (counted from 0) of a retry loop: none below 4, a
// processor pause up to 15, a yield up to 31, then 1 ms sleeps. Returns the
// attempt count to pass next time (it stays at 32 from then on).
unsigned Backoff(unsigned k);

// A processor pause for spin loops.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// How long a receiver or a waiting sender polls before it sleeps.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

// A spin lock on a 32-bit word in shared memory (0 free, 1 held), held for a
// few instructions. A lock still held after a bound of real time was left
// by a process that died holding it (or one that is stopped): SpinLock gives
// up with false, so that no caller spins on it for ever, and from then on
// gives up on that word at once until it is seen free again.
bool SpinLock(std::atomic<std::uint32_t>* word);
void SpinUnlock(std::atomic<std::uint32_t>* word);

// Real time at which a wait of `ms` machine milliseconds (the machine's
// clock, scaled) from now ends.
std::chrono::steady_clock::time_point WaitDeadline(std::uint64_t ms);

// Machine milliseconds of the next sleep of a wait that ends at `deadline`:
// the time left, but at most the wake-up bound (kWakeUpBound of real time),
// and 0 once the deadline has passed. A condition's broadcast can be taken
// by a thread that started waiting after it (see ShmCondition), so no sleep
// lasts longer than that bound before its waiter looks again.
std::uint64_t NextSleepMs(std::chrono::steady_clock::time_point deadline);
constexpr auto kWakeUpBound = std::chrono::milliseconds(20);

// UTF-8 object name to wide text; empty for an empty or invalid text.
std::wstring Utf8ToWide(std::string_view utf8);

// Process-wide facts the IPC layer stamps into packets.
std::uint64_t CurrentProcessId();

}  // namespace ipc
