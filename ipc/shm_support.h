// Small pieces the shared-memory channel is built from: the error lines, the
// NULL-DACL security attributes of its kernel objects, the back-off of its
// retry loops, spin locks in shared memory and the conversion of object names.
#pragma once

#include <atomic>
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

// A spin lock on a 32-bit word in shared memory (0 free, 1 held).
void SpinLock(std::atomic<std::uint32_t>* word);
void SpinUnlock(std::atomic<std::uint32_t>* word);

// UTF-8 object name to wide text; empty for an empty or invalid text.
std::wstring Utf8ToWide(std::string_view utf8);

// Process-wide facts the IPC layer stamps into packets.
std::uint64_t CurrentProcessId();

}  // namespace ipc
