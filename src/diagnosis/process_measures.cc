/*
 * Measures single processes: CPU usage through one sampler per process id kept in a single
 * mutex-guarded map, and private memory by walking the address space. ProcessCpuUsage creates a
 * sampler on first sight and keeps it, so the next call measures since the previous one.
 * PruneCpuSamplers drops the samplers of processes no longer seen.
 */
#include "src/diagnosis/process_measures.h"

#include <map>
#include <memory>
#include <mutex>

#include "common/process/cpu_usage_sampler.h"
#include "platform/clock.h"
#include "platform/virtual_memory.h"

namespace {

constexpr DWORD kSampleIntervalMs = 250;
constexpr int kSampleAttempts = 3;

struct Samplers {
  std::mutex mutex;  // the map and every sampling through it
  std::map<DWORD, std::unique_ptr<CpuUsageSampler>> by_process;
};

Samplers& CpuSamplers() {
  static Samplers samplers;
  return samplers;
}

}  // namespace

std::int32_t ProcessCpuUsage(DWORD process_id) {
  if (process_id == 0) return -1;
  Samplers& samplers = CpuSamplers();
  // The lock is held through the sleeps, so one measure can block other callers for up to three
  // 250 ms waits.
  std::lock_guard<std::mutex> lock(samplers.mutex);
  auto& sampler = samplers.by_process[process_id];
  if (!sampler) sampler = std::make_unique<CpuUsageSampler>(process_id);
  for (int attempt = 0; attempt < kSampleAttempts; ++attempt) {
    const std::int32_t value = sampler->Sample();
    if (value != -1) return value;
    platform::Sleep(kSampleIntervalMs);
  }
  return -1;
}

void PruneCpuSamplers(const std::set<DWORD>& seen) {
  if (seen.empty()) return;
  Samplers& samplers = CpuSamplers();
  std::lock_guard<std::mutex> lock(samplers.mutex);
  for (auto it = samplers.by_process.begin(); it != samplers.by_process.end();) {
    it = seen.count(it->first) == 0 ? samplers.by_process.erase(it) : std::next(it);
  }
}

std::uint64_t PrivateMemoryKiB(HANDLE process) {
  std::uint64_t bytes = 0;
  std::uintptr_t address = 0;
  MEMORY_BASIC_INFORMATION info;
  while (platform::VirtualQueryEx(process, reinterpret_cast<const void*>(address), &info, sizeof(info)) != 0) {
    const bool counted = info.State == MEM_COMMIT && (info.Type == MEM_PRIVATE || info.Type == MEM_IMAGE) &&
                         (info.Protect == PAGE_READWRITE || info.Protect == PAGE_WRITECOPY);
    if (counted) bytes += info.RegionSize;
    const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    // The walk ends when VirtualQueryEx finds no further region, or when the next address wraps to
    // 0 or fails to advance.
    if (next == 0 || next <= address) break;
    address = next;
  }
  return bytes / 1024;
}
