/*
 * Keeps the share checks between this process's file handles: each FileObject is listed in the
 * Opens() table under its host file's device and inode, and AnyConflict checks a new access and
 * share mode, under the table's lock, against every other handle listed there. A FileObject's
 * destructor takes it out of the table before it drops its share hold and closes its descriptor.
 */
#include "platform/open_files.h"

#include <algorithm>

#include "platform/share_holds.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// Whether an existing handle and a new open with `access`/`share` exclude
// each other.
bool Conflicts(const FileObject& e, DWORD access, DWORD share) {
  // Both directions count: these three lines check the new access against the existing handle's
  // share mode, and the last three check the existing access against the new share mode.
  if (WantsRead(access) && !(e.share() & FILE_SHARE_READ)) return true;
  if (WantsWrite(access) && !(e.share() & FILE_SHARE_WRITE)) return true;
  if (WantsDelete(access) && !(e.share() & FILE_SHARE_DELETE)) return true;
  if (WantsRead(e.access()) && !(share & FILE_SHARE_READ)) return true;
  if (WantsWrite(e.access()) && !(share & FILE_SHARE_WRITE)) return true;
  if (WantsDelete(e.access()) && !(share & FILE_SHARE_DELETE)) return true;
  return false;
}

}  // namespace

FileObject::FileObject(int fd, FileId id, DWORD access, DWORD share, wchar_t drive, OpenKind kind,
                       std::unique_ptr<ShareHold> hold)
    : fd_(fd), id_(id), access_(access), share_(share), drive_(drive), kind_(kind), hold_(std::move(hold)) {}

FileObject::~FileObject() {
  {
    auto& t = Opens();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.opens.find(id_);
    if (it != t.opens.end()) {
      auto& v = it->second;
      v.erase(std::remove(v.begin(), v.end(), this), v.end());
      // Dropping an emptied list lets a later check of this file return at once.
      if (v.empty()) t.opens.erase(it);
    }
  }
  hold_.reset();
  ::close(fd_);
}

void FileObject::DropShareHold() { hold_.reset(); }

OpenTable& Opens() {
  // Never deleted, so handles destroyed during the process's exit still find the table.
  static OpenTable* table = new OpenTable();
  return *table;
}

// Caller holds Opens().mu.
bool AnyConflict(const FileId& id, DWORD access, DWORD share, const FileObject* except) {
  auto& t = Opens();
  auto it = t.opens.find(id);
  if (it == t.opens.end()) return false;
  for (const FileObject* e : it->second) {
    if (e != except && Conflicts(*e, access, share)) return true;
  }
  return false;
}

std::shared_ptr<FileObject> FileFromHandle(HANDLE h) {
  auto obj = GetHandleObject(h);
  // A handle of another kind yields null here, as does an unknown handle.
  auto file = std::dynamic_pointer_cast<FileObject>(obj);
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

}  // namespace platform
