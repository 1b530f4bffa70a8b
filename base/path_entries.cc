/*
 * Small helpers that classify attribute words, open entries without following links and list
 * folders. IsLink and IsFolder treat INVALID_FILE_ATTRIBUTES as neither. LookupFoundNothing reads
 * the last error and so must follow the failed lookup directly.
 */
#include "base/path_entries.h"

#include "base/last_error.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/win_error.h"

bool IsLink(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool IsFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Tells absence apart from other failures such as denied access, which callers handle differently.
bool LookupFoundNothing(DWORD attributes) {
  if (attributes != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = platform::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool AdminOnly(const std::wstring& folder) {
  return platform::OnlyAdministratorsCanChange(folder.c_str()) != FALSE;
}

ScopedHandle OpenEntry(const std::wstring& path, DWORD* attributes) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, and
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all.
  ScopedHandle entry(platform::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAllButDelete, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                           nullptr));
  *attributes = INVALID_FILE_ATTRIBUTES;
  if (!entry) return entry;
  BY_HANDLE_FILE_INFORMATION info;
  // Closing the handle may change the last error, so it is saved and set again for the caller.
  if (!platform::GetFileInformationByHandle(entry.get(), &info)) {
    const DWORD error = LastErrorOr(ERROR_ACCESS_DENIED);
    entry.reset();
    platform::SetLastError(error);
    return entry;
  }
  *attributes = info.dwFileAttributes;
  return entry;
}

std::vector<ListedEntry> EntriesIn(const std::wstring& folder) {
  std::vector<ListedEntry> entries;
  if (folder.empty()) return entries;
  const wchar_t last = folder.back();
  // Adds a separator only when the folder does not already end in one.
  const std::wstring pattern = folder + (last == L'\\' || last == L'/' ? L"*" : L"\\*");
  WIN32_FIND_DATAW found;
  ScopedFind find(platform::FindFirstFileW(pattern.c_str(), &found));
  // A failed search returns an empty list, the same as an empty folder.
  if (!find) return entries;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") entries.push_back({std::move(name), found.dwFileAttributes});
  } while (platform::FindNextFileW(find.get(), &found));
  return entries;
}

ScopedHandle OpenFolderHeld(const std::wstring& path) {
  // Without FILE_FLAG_OPEN_REPARSE_POINT a link is followed, so the handle holds the place it
  // leads to.
  return ScopedHandle(platform::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAllButDelete, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}
