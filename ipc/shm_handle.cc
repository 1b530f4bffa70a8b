/*
 * Creates or opens a named mapping backed by the paging file and maps a view of it for a
 * ShmHandle. Map releases any mapping already held, gets the handle from Acquire, maps the view
 * and checks that the view's region is at least the size needed. The Record it keeps holds the
 * ShmId, which Release later unmaps, closes and deletes. The destructor and each new Map call
 * Destroy, so one handle holds at most one mapping.
 */
#include "ipc/shm_handle.h"

#include "ipc/shm_support.h"
#include "platform/handles.h"
#include "platform/kernel_objects.h"
#include "platform/win_error.h"

namespace ipc {

std::string ShmObjectName(const std::string& name, bool global) {
  return std::string(global ? "Global" : "Local") + "\\__IPC_SHM__" + name;
}

ShmId* ShmHandle::Acquire(const std::string& name, std::size_t size, bool global) {
  std::string full = ShmObjectName(name, global);
  std::wstring wide = Utf8ToWide(full);
  // An empty wide name (empty or invalid UTF-8) creates an unnamed mapping. A mapping that already
  // has this name is opened instead and keeps its own size.
  HANDLE h = platform::CreateFileMappingW(INVALID_HANDLE_VALUE, NullDaclAttributes(), PAGE_READWRITE | SEC_COMMIT, 0,
                                          static_cast<DWORD>(size), wide.empty() ? nullptr : wide.c_str());
  if (h == nullptr) {
    ErrorLine("fail CreateFileMapping/OpenFileMapping[%d]: %s\n", static_cast<int>(platform::GetLastError()),
              full.c_str());
    return nullptr;
  }
  auto* id = new ShmId;
  id->mapping = h;
  id->size = size;
  return id;
}

bool ShmHandle::Map(const std::string& name, std::size_t size, std::optional<bool> global) {
  Destroy();
  if (global) set_global(*global);
  record_ = std::make_unique<Record>();
  record_->name = name;
  record_->id = Acquire(name, size, this->global());
  if (record_->id == nullptr) {
    ErrorLine("fail get_mem: invalid id (null)\n");
    return false;
  }
  // A length of 0 maps the whole mapping, so a larger existing mapping is seen in full.
  void* p = platform::MapViewOfFile(record_->id->mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (p == nullptr) {
    ErrorLine("fail MapViewOfFile[%d]\n", static_cast<int>(platform::GetLastError()));
    return false;
  }
  MEMORY_BASIC_INFORMATION info;
  if (platform::VirtualQuery(p, &info, sizeof(info)) == 0) {
    ErrorLine("fail VirtualQuery[%d]\n", static_cast<int>(platform::GetLastError()));
    platform::UnmapViewOfFile(p);
    return false;
  }
  // RegionSize counts whole pages. A request for 100 bytes on 4 KiB pages reads back 4096, which
  // then becomes size().
  if (info.RegionSize < size) {
    // Another process made this name smaller than its layout needs.
    ErrorLine("fail get_mem: mapping too small (size = %zd, need = %zd): %s\n", info.RegionSize, size, name.c_str());
    platform::UnmapViewOfFile(p);
    return false;
  }
  record_->id->address = p;
  record_->id->size = info.RegionSize;
  record_->address = p;
  record_->size = info.RegionSize;
  return true;
}

void ShmHandle::Release(ShmId* id) {
  if (id == nullptr) return;
  if (id->address != nullptr && id->size != 0) {
    platform::UnmapViewOfFile(id->address);
  } else {
    ErrorLine("fail release: invalid id (mem = %p, size = %zd)\n", id->address, id->size);
  }
  if (id->mapping != nullptr) platform::CloseHandle(id->mapping);
  delete id;
}

void ShmHandle::Destroy() {
  if (!record_) return;
  if (record_->id != nullptr) {
    // A record whose view was never mapped gets size 0. Release then skips the unmap (it writes
    // its line) but still closes the handle and frees the ShmId.
    if (record_->id->address == nullptr) record_->id->size = 0;
    Release(record_->id);
  }
  record_.reset();
}

}  // namespace ipc
