/*
 * Implements path joining and splitting, plus folder listing, walking and creation, over the
 * platform's file calls. An entry's kind comes from its file attributes, with the reparse-point
 * bit tested first, so a linked folder is classed as a link and the recursive walk never descends
 * through it.
 */
#include "src/diagnosis/collection_files.h"

#include "base/folder_listing.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/symbolic_links.h"

namespace diagnosis {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

EntryKind KindOfAttributes(DWORD attributes) {
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::kMissing;
  // Tested before the directory bit, so a linked folder is kLink and WalkBelow does not enter it.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::kLink;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::kFolder : EntryKind::kFile;
}

// Stops at the first failing listing; false when the walk must end.
bool WalkBelow(const std::wstring& folder, const std::function<void(const FolderEntry&)>& visit) {
  std::vector<FolderEntry> entries;
  if (!ListFolder(folder, &entries)) return false;
  for (const FolderEntry& entry : entries) {
    visit(entry);
    // A failed listing at any depth returns false up through every level, which ends the walk.
    if (entry.kind == EntryKind::kFolder && !WalkBelow(entry.path, visit)) return false;
  }
  return true;
}

}  // namespace

std::wstring JoinPath(const std::wstring& a, const std::wstring& b) {
  if (a.empty()) return b;
  std::wstring joined = a;
  while (joined.size() > 3 && IsSeparator(joined.back())) joined.pop_back();
  if (!IsSeparator(joined.back())) joined.push_back(L'\\');
  std::size_t start = 0;
  while (start < b.size() && IsSeparator(b[start])) ++start;
  return joined + b.substr(start);
}

std::wstring LastComponent(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring ParentPath(const std::wstring& path) {
  std::wstring p = path;
  while (p.size() > 3 && IsSeparator(p.back())) p.pop_back();
  const std::size_t slash = p.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return std::wstring();
  // A separator within the first three characters belongs to the root and is kept: "C:\dir" gives
  // "C:\", while "C:\a\b" gives "C:\a".
  return slash <= 2 ? p.substr(0, slash + 1) : p.substr(0, slash);
}

EntryKind EntryKindOf(const std::wstring& path) { return KindOfAttributes(platform::GetFileAttributesW(path.c_str())); }

bool ListFolder(const std::wstring& folder, std::vector<FolderEntry>* entries) {
  entries->clear();
  std::vector<ListedEntry> listed;
  if (!ListFolderEntries(folder, &listed)) return false;
  for (ListedEntry& found : listed) {
    FolderEntry entry;
    entry.path = JoinPath(folder, found.name);
    entry.name = std::move(found.name);
    entry.kind = KindOfAttributes(found.attributes);
    entry.size = found.size;
    entries->push_back(std::move(entry));
  }
  return true;
}

void WalkTree(const std::wstring& root, const std::function<void(const FolderEntry&)>& visit) {
  WalkBelow(root, visit);
}

bool CreateFolders(const std::wstring& path) {
  // The call's result is ignored and success is judged by what exists afterwards, so a folder that
  // already existed counts as created.
  platform::SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
  return EntryKindOf(path) == EntryKind::kFolder;
}

}  // namespace diagnosis
