#include "platform/symbolic_links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/drives.h"
#include "platform/folder_security.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

bool IsAbsoluteWindowsPath(std::wstring_view p) {
  return (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) ||
         (p.size() >= 4 && p.substr(0, 4) == L"\\\\?\\");
}

}  // namespace

BOOL CreateSymbolicLinkW(const wchar_t* link, const wchar_t* target, DWORD flags) {
  PermissionScope permission;  // the check below and the change it allows are one step
  if (link == nullptr || target == nullptr || *target == L'\0' ||
      (flags & ~(SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (!IsProcessElevated() && (flags & SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) == 0) {
    return Fail(ERROR_PRIVILEGE_NOT_HELD);
  }
  DWORD error = ERROR_SUCCESS;
  auto parsed = ParseWindowsPath(link, &error);
  if (!parsed || parsed->parts.empty()) return Fail(error != ERROR_SUCCESS ? error : ERROR_INVALID_NAME);
  auto host = HostPath(link, &error);
  if (!host) return Fail(error != ERROR_SUCCESS ? error : ERROR_PATH_NOT_FOUND);
  struct stat st {};
  if (::lstat(host->c_str(), &st) == 0) return Fail(ERROR_ALREADY_EXISTS);
  if (::stat(host->parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_PATH_NOT_FOUND);
  if (DWORD e = DriveWriteError(parsed->drive); e != ERROR_SUCCESS) return Fail(e);

  std::filesystem::path to;
  std::wstring_view t(target);
  if (IsAbsoluteWindowsPath(t)) {
    auto target_host = HostPath(t, &error);
    if (!target_host) return Fail(error != ERROR_SUCCESS ? error : ERROR_PATH_NOT_FOUND);
    to = *target_host;
  } else {
    std::wstring relative(t);
    for (auto& c : relative) {
      if (c == L'\\') c = L'/';
    }
    to = WideToUtf8(relative);
  }
  // The link keeps the name as given (the new entry's case).
  std::filesystem::path at = host->parent_path() / WideToUtf8(parsed->parts.back());
  if (DWORD e = ChangeInFolderError(at, FolderOf::kEntry); e != ERROR_SUCCESS) return Fail(e);
  FolderEntryChange change(at);
  if (::symlink(to.c_str(), at.c_str()) != 0) return Fail(Win32ErrorFromErrno(errno));
  change.Done(true);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD ReparsePointAttribute(const std::filesystem::path& host) {
  struct stat st {};
  return ::lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT : 0;
}

}  // namespace platform
