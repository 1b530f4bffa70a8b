// The CPU usage of one process as a share of the whole machine, sampled at
// most every 250 ms.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win_types.h"

class CpuUsageSampler {
 public:
  explicit CpuUsageSampler(DWORD process_id) : process_id_(process_id) {}
  CpuUsageSampler(const CpuUsageSampler&) = delete;
  CpuUsageSampler& operator=(const CpuUsageSampler&) = delete;

  // The last usage in percent (-1 until two samples were taken). Only one of
  // concurrent callers measures; the others get the last value at once.
  std::int32_t Sample();

  DWORD process_id() const { return process_id_; }

 private:
  std::uint64_t system_kernel_ = 0;
  std::uint64_t system_user_ = 0;
  std::uint64_t process_kernel_ = 0;
  std::uint64_t process_user_ = 0;
  std::atomic<std::int32_t> percent_{-1};
  std::uint64_t last_tick_ = 0;
  std::atomic<std::int32_t> busy_{0};
  DWORD process_id_;
};
