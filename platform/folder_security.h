// The permission check of the file calls (security.h): whether this process
// may change what a folder holds. Internal to the layer.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "platform/win_types.h"

namespace platform {

// Which folder an entry's change concerns.
enum class FolderOf {
  kEntry,  // the folder the entry's own name lies in (a link as itself)
  kReal,   // the folder of what the name leads to, a link at it followed
};

// Makes a permission check and the change it allows one step against a
// change of permissions: while a process that is not elevated holds a scope,
// no process can mark a folder admin-only (the marking waits for the scope
// to end), so a change checked before a folder became admin-only cannot land
// after. Each call that checks with the functions below and then changes
// entries opens one before its check and lets it go once the change is done
// and before it waits on anything else (another process's hold or act).
// Elevated processes take nothing.
class PermissionScope {
 public:
  PermissionScope();
  ~PermissionScope() { Release(); }
  PermissionScope(const PermissionScope&) = delete;
  PermissionScope& operator=(const PermissionScope&) = delete;
  void Release();

 private:
  int fd_ = -1;
};

// ERROR_ACCESS_DENIED when the process is not elevated and the folder of
// `host_entry` (an existing entry or a new name whose parent exists) is
// admin-only; else ERROR_SUCCESS. Nothing is checked unless `changes`.
// Elevated processes pay for nothing but the elevation test.
DWORD ChangeInFolderError(const std::filesystem::path& host_entry, FolderOf which, bool changes = true);

// ERROR_ACCESS_DENIED when the process is not elevated and `host_folder`
// itself is admin-only (its removal or rename by a user is refused).
DWORD ChangeOfFolderError(const std::filesystem::path& host_folder);

// Whether `sa` asks for admin-only permissions (AdminOnlyFolderSecurity or
// a copy of it).
bool IsAdminOnlySecurity(const SECURITY_ATTRIBUTES* sa);

// Marks a just-made folder admin-only (the caller is elevated).
DWORD MarkFolderAdminOnly(const std::filesystem::path& host_folder);

// Drops the mark of a folder an elevated process is about to remove; call
// before the removal with the folder's identity.
void ForgetFolderMark(dev_t dev, ino_t ino);

}  // namespace platform
