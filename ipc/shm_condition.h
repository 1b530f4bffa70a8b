// A condition variable across processes: a semaphore, a lock and a shared
// count of the threads waiting on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ipc/shm_handle.h"
#include "ipc/shm_mutex.h"
#include "ipc/shm_semaphore.h"

namespace ipc {

// More threads than this never wait on one condition; a larger shared count
// was written by a broken or hostile process and counts as this many.
constexpr std::int32_t kMaxConditionWaiters = 1024;

// Kernel-object names of condition `name`.
std::string CondSemaphoreName(const std::string& name, bool global);
std::string CondLockName(const std::string& name, bool global);
std::string CondCountShmName(const std::string& name);

class ShmCondition {
 public:
  ShmCondition() = default;
  ~ShmCondition() { Close(); }
  ShmCondition(const ShmCondition&) = delete;
  ShmCondition& operator=(const ShmCondition&) = delete;

  bool Open(const std::string& name, bool global);
  // `mutex` is held by the caller; released while waiting and taken again.
  // True only when woken by a broadcast within `timeout_ms` and `mutex` was
  // taken again; `relocked` (when given) tells whether it was.
  bool Wait(ShmMutex& mutex, std::uint64_t timeout_ms, bool* relocked = nullptr);
  bool Broadcast();
  void Close();
  bool valid() const { return sem_.valid() && lock_.valid() && count_.address() != nullptr; }

  // The shared waiter count (for tests and tools).
  std::int32_t waiter_count() const;

 private:
  std::atomic<std::int32_t>* count() const { return static_cast<std::atomic<std::int32_t>*>(count_.address()); }
  ShmSemaphore sem_;
  ShmMutex lock_;
  ShmHandle count_;
};

}  // namespace ipc
