// Attributes of files and folders: reading them (with times and size) and
// the read-only bit of files.
#include "platform/files.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/drives.h"
#include "platform/folder_security.h"
#include "platform/host_entry.h"
#include "platform/symbolic_links.h"

namespace platform {

DWORD GetFileAttributesW(const wchar_t* name) {
  auto t = Resolve(name);
  if (!t) return INVALID_FILE_ATTRIBUTES;
  if (!t->exists) {
    SetLastError(MissingError(*t));
    return INVALID_FILE_ATTRIBUTES;
  }
  SetLastError(ERROR_SUCCESS);
  // AttributesOf takes the drive letter as well as the stat data; a link entry also carries
  // FILE_ATTRIBUTE_REPARSE_POINT.
  return AttributesOf(t->st, t->win.drive) | (t->link ? FILE_ATTRIBUTE_REPARSE_POINT : 0);
}

BOOL GetFileAttributesExW(const wchar_t* name, GET_FILEEX_INFO_LEVELS level, void* info) {
  if (level != GetFileExInfoStandard || info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto t = Resolve(name);
  if (!t) return FALSE;
  if (!t->exists) return Fail(MissingError(*t));
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  data->dwFileAttributes = AttributesOf(t->st, t->win.drive) | (t->link ? FILE_ATTRIBUTE_REPARSE_POINT : 0);
  EntryTimes(t->host, t->st, &data->ftCreationTime, &data->ftLastAccessTime, &data->ftLastWriteTime);
  // Only a regular file reports a size; a folder shows 0. A 5 GiB file (0x140000000) splits into
  // high 1 and low 0x40000000.
  ULONGLONG size = S_ISREG(t->st.st_mode) ? static_cast<ULONGLONG>(t->st.st_size) : 0;
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetFileAttributesW(const wchar_t* name, DWORD attributes) {
  PermissionScope permission;  // the check below and the change it allows are one step
  auto t = Resolve(name);
  if (!t) return FALSE;
  if (!t->exists) return Fail(MissingError(*t));
  // The drive is checked before the folder permission, so a read-only drive answers with its own
  // error.
  if (DWORD e = DriveWriteError(t->win.drive); e != ERROR_SUCCESS) return Fail(e);
  // A drive root has no containing folder whose permission could be checked.
  if (!t->is_root()) {
    if (DWORD e = WriteEntryError(t->host, FolderOf::kEntry); e != ERROR_SUCCESS) return Fail(e);
  }
  // A link's attributes are its own: its target keeps its read-only bit.
  if (!t->is_dir() && !t->link) {
    mode_t mode = t->st.st_mode & 07777;
    // Setting read-only clears all three write bits, and clearing it restores only the owner's:
    // 0664 becomes 0444, then 0644.
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
    if (::chmod(t->host.c_str(), mode) != 0) return Fail(Win32ErrorFromErrno(errno));
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL PathFileExistsW(const wchar_t* path) {
  // Any failure, including a bad name, reads as absent.
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES ? TRUE : FALSE;
}

}  // namespace platform
