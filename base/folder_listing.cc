/*
 * Lists a folder in one FindFirstFileW/FindNextFileW pass, appending "*" or "\*" by whether the
 * path already ends in a separator. FolderEntries calls it and drops its success flag.
 */
#include "base/folder_listing.h"

#include "base/scoped_handle.h"
#include "platform/files.h"

bool ListFolderEntries(const std::wstring& folder, std::vector<ListedEntry>* entries) {
  entries->clear();
  if (folder.empty()) return false;
  const bool separated = !folder.empty() && (folder.back() == L'\\' || folder.back() == L'/');
  WIN32_FIND_DATAW found;
  ScopedFind find(platform::FindFirstFileW((separated ? folder + L"*" : folder + L"\\*").c_str(), &found));
  if (!find) return false;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    // The listing gives the size as two 32-bit halves: the high half is shifted up 32 bits and
    // joined with the low.
    const std::uint64_t size = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    entries->push_back({name, found.dwFileAttributes, size});
  } while (platform::FindNextFileW(find.get(), &found));
  return true;
}

std::vector<ListedEntry> FolderEntries(const std::wstring& folder) {
  std::vector<ListedEntry> entries;
  ListFolderEntries(folder, &entries);
  return entries;
}
