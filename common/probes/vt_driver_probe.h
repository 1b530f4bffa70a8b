// Whether the processor's virtualization is switched on, asked of the
// product's small kernel driver: it is registered as the temporary service
// "GET_VT", started, asked once through its device "\\.\InfoDriver", and
// removed again. Used on Windows 7, where no user-mode test tells it.
#pragma once

#include <cstdint>
#include <mutex>

// One process's probe: -2 before the first probe, -1 while it runs and when
// it failed or the driver answered neither known word, 1 enabled, 0
// disabled. A probe runs at most once per record.
struct VtProbeState {
  std::mutex mutex;
  std::int32_t state = -2;
};

// The driver's request and answers.
inline constexpr std::uint32_t kVtControlCode = 0x222000;  // device 0x22, function 0x800, buffered, any access
inline constexpr std::uint32_t kVtQueryCommand = 0x56540001;
inline constexpr std::uint32_t kVtReplyEnabled = 0x2000;
inline constexpr std::uint32_t kVtReplyDisabled = 0x1000;

// Probes once (later calls return the first result at once; concurrent
// callers wait for the running probe) and returns 1, 0 or -1. After a device
// exchange the result is stored as "VtState" (param::SaveVtState).
std::int32_t ProbeVtDriver(VtProbeState& probe);
