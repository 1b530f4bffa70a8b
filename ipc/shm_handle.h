// Named shared memory backed by the paging file: P\__IPC_SHM__<name>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/win_types.h"

namespace ipc {

// One opened mapping: its handle, the view's address once mapped, its size.
struct ShmId {
  HANDLE mapping = nullptr;
  void* address = nullptr;
  std::size_t size = 0;
};

// Full kernel-object name of the shared memory `name`.
std::string ShmObjectName(const std::string& name, bool global);

class ShmHandle {
 public:
  ShmHandle() = default;
  ~ShmHandle() { Destroy(); }
  ShmHandle(const ShmHandle&) = delete;
  ShmHandle& operator=(const ShmHandle&) = delete;

  // Creates or opens the mapping (an existing one keeps its own size); null
  // with a "fail CreateFileMapping/OpenFileMapping" line on failure.
  static ShmId* Acquire(const std::string& name, std::size_t size, bool global);
  // Releases a held mapping, then acquires and maps `name`. The mapping must
  // hold at least `size` bytes: a smaller existing one is refused (a line,
  // no address), so nothing reads past its end.
  bool Map(const std::string& name, std::size_t size, std::optional<bool> global = std::nullopt);
  static void Release(ShmId* id);
  // Releases the held mapping.
  void Destroy();

  void* address() const { return record_ ? record_->address : nullptr; }
  // The view's size in whole pages.
  std::size_t size() const { return record_ ? record_->size : 0; }
  bool global() const { return global_ != 0; }
  void set_global(bool global) { global_ = global ? 1 : 0; }

 private:
  struct Record {
    ShmId* id = nullptr;
    void* address = nullptr;
    std::string name;
    std::size_t size = 0;
  };
  std::uint8_t global_ = 0;
  std::unique_ptr<Record> record_;
};

}  // namespace ipc
