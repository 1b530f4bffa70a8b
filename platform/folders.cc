// Creating and removing folders.
#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/drives.h"
#include "platform/folder_security.h"
#include "platform/host_entry.h"
#include "platform/machine.h"
#include "platform/share_holds.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"

namespace platform {

BOOL CreateDirectoryW(const wchar_t* name, const SECURITY_ATTRIBUTES* sa) {
  PermissionScope permission;  // the check below and the change it allows are one step
  auto t = Resolve(name);
  if (!t) return FALSE;
  if (t->exists) return Fail(ERROR_ALREADY_EXISTS);
  if (!ParentIsFolder(*t)) return Fail(ERROR_PATH_NOT_FOUND);
  if (DWORD e = DriveWriteError(t->win.drive); e != ERROR_SUCCESS) return Fail(e);
  const std::filesystem::path host = NewEntryHost(*t);
  if (DWORD e = AddEntryError(host); e != ERROR_SUCCESS) return Fail(e);
  const bool admin_only = IsAdminOnlySecurity(sa);
  if (admin_only && !IsCallerElevated()) return Fail(ERROR_ACCESS_DENIED);
  FolderEntryChange change(host);
  if (::mkdir(host.c_str(), 0777) != 0) return Fail(Win32ErrorFromErrno(errno));
  // The new folder is its maker's.
  if (DWORD e = RecordOwnerAt(host, CreatorOwner()); e != ERROR_SUCCESS) {
    ::rmdir(host.c_str());
    return Fail(e);
  }
  change.Done(true);
  if (!admin_only) {
    // A mark left by an earlier folder with this inode is not the new one's.
    struct stat st {};
    if (IsCallerElevated() && ::lstat(host.c_str(), &st) == 0) ForgetFolderMark(st.st_dev, st.st_ino);
  } else {
    // Marked before anything is made in it: what a user put there between
    // the two steps makes the call fail (the folder stays, admin-only).
    if (DWORD e = MarkFolderAdminOnly(host); e != ERROR_SUCCESS) return Fail(e);
    std::error_code ec;
    if (!std::filesystem::is_empty(host, ec) || ec) return Fail(ERROR_ACCESS_DENIED);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CreateDirectoryA(const char* name, const SECURITY_ATTRIBUTES* sa) {
  if (name == nullptr) return Fail(ERROR_PATH_NOT_FOUND);
  std::wstring wide = MultiByteToWide(name, CP_ACP);
  return CreateDirectoryW(wide.c_str(), sa);
}

namespace {

std::optional<BOOL> TryRemoveDirectory(const wchar_t* name) {
  PermissionScope permission;  // the check below and the change it allows are one step
  auto t = Resolve(name);
  if (!t) return FALSE;
  if (!t->exists) return Fail(MissingError(*t));
  if (!t->is_dir()) return Fail(ERROR_DIRECTORY);
  if (t->is_root()) return Fail(ERROR_ACCESS_DENIED);
  if (DWORD e = DriveWriteError(t->win.drive); e != ERROR_SUCCESS) return Fail(e);
  if (DWORD e = DeleteEntryError(t->host); e != ERROR_SUCCESS) return Fail(e);
  // A link to a folder: the link goes.
  const FileId id = t->link ? LinkId(t->host) : t->id();
  auto& table = Opens();
  std::lock_guard<std::mutex> lock(table.mu);
  if (AnyConflict(id, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
    return Fail(ERROR_SHARING_VIOLATION);
  }
  ShareAct act;
  if (!act.Lock(id, HoldKind::kDelete)) return Fail(ERROR_SHARING_VIOLATION);
  if (!SameId(CurrentId(*t), id)) return std::nullopt;
  FolderEntryChange change(t->host);
  if (t->link) {
    if (::unlink(t->host.c_str()) != 0) return Fail(Win32ErrorFromErrno(errno));
  } else {
    if (::rmdir(t->host.c_str()) != 0) {
      return Fail(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : Win32ErrorFromErrno(errno));
    }
    ForgetFolderMark(id.dev, id.ino);
  }
  change.Done(false);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

BOOL RemoveDirectoryW(const wchar_t* name) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto r = TryRemoveDirectory(name)) return *r;
  }
  return Fail(ERROR_SHARING_VIOLATION);
}

int SHCreateDirectoryExW(HWND, const wchar_t* name, const SECURITY_ATTRIBUTES* sa) {
  auto done = [](int code) {
    SetLastError(static_cast<DWORD>(code));
    return code;
  };
  if (name == nullptr) return done(ERROR_BAD_PATHNAME);
  std::wstring_view n(name);
  bool drive_abs = n.size() >= 3 && n[1] == L':' && (n[2] == L'\\' || n[2] == L'/');
  bool prefixed = n.size() >= 4 && n.substr(0, 4) == L"\\\\?\\";
  if (!drive_abs && !prefixed) return done(ERROR_BAD_PATHNAME);
  DWORD err = ERROR_SUCCESS;
  auto wp = ParseWindowsPath(n, &err);
  if (!wp) return done(static_cast<int>(err));
  DWORD attrs = GetFileAttributesW(name);
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    return done((attrs & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS);
  }
  WinPath prefix;
  prefix.drive = wp->drive;
  for (const auto& part : wp->parts) {
    prefix.parts.push_back(part);
    std::wstring p = prefix.ToString();
    DWORD a = GetFileAttributesW(p.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
      if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return done(ERROR_PATH_NOT_FOUND);
      continue;
    }
    if (!CreateDirectoryW(p.c_str(), sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return done(static_cast<int>(GetLastError()));
    }
  }
  return done(ERROR_SUCCESS);
}

}  // namespace platform
