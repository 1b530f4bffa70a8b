/*
 * Compares how much CPU time one process and the whole machine spent between two samples. Sample
 * keeps the previous totals and tick in the object. The busy_ counter lets only one caller at a
 * time update them, which is why those fields need no lock.
 */
#include "common/process/cpu_usage_sampler.h"

#include <cmath>
#include <limits>

#include "base/scoped_handle.h"
#include "platform/clock.h"
#include "platform/handles.h"
#include "platform/process.h"

std::int32_t CpuUsageSampler::Sample() {
  std::int32_t result = percent_.load();
  if (busy_.fetch_add(1) != 0) {
    busy_.fetch_sub(1);
    return result;
  }
  const std::uint64_t now = platform::GetTickCount64();
  // The first call always passes, because last_tick_ is 0; it only records the baseline, so the
  // percent stays -1.
  if (now - last_tick_ > 250) {
    ScopedHandle process(platform::OpenProcess(platform::PROCESS_QUERY_INFORMATION | platform::SYNCHRONIZE, FALSE,
                                               process_id_));
    if (process) {
      FILETIME idle, system_kernel, system_user, creation, exit, process_kernel, process_user;
      if (platform::GetSystemTimes(&idle, &system_kernel, &system_user) &&
          platform::GetProcessTimes(process.get(), &creation, &exit, &process_kernel, &process_user)) {
        const std::uint64_t sk = platform::FileTimeToUInt64(system_kernel);
        const std::uint64_t su = platform::FileTimeToUInt64(system_user);
        const std::uint64_t pk = platform::FileTimeToUInt64(process_kernel);
        const std::uint64_t pu = platform::FileTimeToUInt64(process_user);
        if (last_tick_ != 0) {
          const std::uint64_t system_delta = (sk + su) - (system_kernel_ + system_user_);
          if (system_delta != 0) {
            const std::uint64_t process_delta = (pk + pu) - (process_kernel_ + process_user_);
            // Example: 50 units of process time over 400 units of system kernel plus user time
            // gives 12 (12.5 truncated).
            const double value = static_cast<double>(process_delta) * 100.0 / static_cast<double>(system_delta);
            // A value that is not finite or lies outside the int32 range is stored as the int32
            // minimum.
            const bool fits = std::isfinite(value) && value >= std::numeric_limits<std::int32_t>::min() &&
                              value < 2147483648.0;
            percent_.store(fits ? static_cast<std::int32_t>(value) : std::numeric_limits<std::int32_t>::min());
          }
        }
        system_kernel_ = sk;
        system_user_ = su;
        process_kernel_ = pk;
        process_user_ = pu;
        last_tick_ = now;
        result = percent_.load();
      }
    }
  }
  busy_.fetch_sub(1);
  return result;
}
