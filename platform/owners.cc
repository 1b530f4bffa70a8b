// Owners of files and folders (security.h). A first form: every entry is
// owned by Administrators, and the predicate asks the rights alone.
#include <string>

#include "platform/files.h"
#include "platform/security.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {

bool IsAdministratorsAccount(std::wstring_view owner) {
  for (const wchar_t* account : {kOwnerAdministrators, kOwnerSystem, kOwnerTrustedInstaller}) {
    if (EqualsNoCase(std::wstring(owner), account)) return true;
  }
  return false;
}

BOOL GetFileOwner(const wchar_t* path, std::wstring* owner) {
  if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return FALSE;
  *owner = kOwnerAdministrators;
  return TRUE;
}

BOOL GetFileOwnerByHandle(HANDLE, std::wstring* owner) {
  *owner = kOwnerAdministrators;
  return TRUE;
}

BOOL SetFileOwner(const wchar_t*, const wchar_t*) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

BOOL SetFolderUsersCanWrite(const wchar_t*) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

BOOL OnlyAdministratorsCanChange(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return FALSE;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return IsFolderAdminOnly(path);
  std::wstring folder(path);
  const size_t slash = folder.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return FALSE;
  folder.resize(slash);
  return IsFolderAdminOnly(folder.c_str());
}

BOOL OnlyAdministratorsCanChangeByHandle(HANDLE file) {
  wchar_t buffer[1024] = {};
  const DWORD length = GetFinalPathNameByHandleW(file, buffer, 1024, 0);
  if (length == 0 || length >= 1024) return FALSE;
  return OnlyAdministratorsCanChange(buffer);
}

}  // namespace platform
