// The file handles of this process and the share checks between them: every
// open file handle is listed by its host file, so that an open, a delete or
// a move that an existing handle's share mode forbids (or whose own share
// mode forbids an existing handle's access) fails with
// ERROR_SHARING_VIOLATION. Internal to the layer.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/handles.h"

namespace platform {

inline bool WantsRead(DWORD a) { return (a & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA)) != 0; }
inline bool WantsWrite(DWORD a) { return (a & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0; }
inline bool WantsDelete(DWORD a) { return (a & (DELETE | GENERIC_ALL)) != 0; }

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

class FileObject;
class ShareHold;

// What a file handle is open on: a file's data, a folder (opened with
// FILE_FLAG_BACKUP_SEMANTICS), or a link as itself
// (FILE_FLAG_OPEN_REPARSE_POINT). Folder and link handles read and write
// nothing.
enum class OpenKind { kFile, kFolder, kLink };

// Every file handle open in this process, by host file, for the share checks.
struct OpenTable {
  std::mutex mu;
  std::map<FileId, std::vector<const FileObject*>> opens;
};

OpenTable& Opens();

class FileObject : public HandleObject {
 public:
  FileObject(int fd, FileId id, DWORD access, DWORD share, wchar_t drive, OpenKind kind = OpenKind::kFile,
             std::unique_ptr<ShareHold> hold = nullptr);
  ~FileObject() override;
  HandleKind Kind() const override { return HandleKind::kFile; }

  int fd() const { return fd_; }
  DWORD access() const { return access_; }
  DWORD share() const { return share_; }
  wchar_t drive() const { return drive_; }
  OpenKind kind() const { return kind_; }
  const FileId& id() const { return id_; }
  std::mutex& mu() { return mu_; }
  // Gives up what the handle keeps other processes from (its entry is
  // about to go from its name through this very handle).
  void DropShareHold();

 private:
  int fd_;
  FileId id_;
  DWORD access_;
  DWORD share_;
  wchar_t drive_;
  OpenKind kind_;
  std::unique_ptr<ShareHold> hold_;  // what other processes are kept from
  std::mutex mu_;  // keeps position and size steps of one call together
};

// Whether a handle open on the file (but `except`) excludes a new open with
// `access` and `share`. The caller holds Opens().mu.
bool AnyConflict(const FileId& id, DWORD access, DWORD share, const FileObject* except = nullptr);

// The file behind a handle, or null (last error ERROR_INVALID_HANDLE).
std::shared_ptr<FileObject> FileFromHandle(HANDLE h);

}  // namespace platform
