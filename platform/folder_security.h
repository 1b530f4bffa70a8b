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
