// The file-system steps of a diagnosis collection, through the machine's
// file calls. None of them follows a symbolic link or other reparse point:
// a walk does not enter one and a listing reports it as such. Removals go
// through RemoveFolderTree (base/file_io.h), which removes a link itself,
// never what it points at; a path with a link anywhere on its way
// (HasLinkOnPath, base/path_walk.h) is not collected from or written to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/path_walk.h"

namespace diagnosis {

enum class EntryKind { kMissing, kFile, kFolder, kLink };

struct FolderEntry {
  std::wstring path;  // the folder's path joined with the name
  std::wstring name;
  EntryKind kind = EntryKind::kFile;
  std::uint64_t size = 0;  // files only
};

// "a" + "\" + "b", with one separator however `a` ends.
std::wstring JoinPath(const std::wstring& a, const std::wstring& b);
// The text after the last "\" or "/" (the whole text when it has neither).
std::wstring LastComponent(const std::wstring& path);
// The path without its last component.
std::wstring ParentPath(const std::wstring& path);

// What is at a path: a link (of either kind) is kLink, whatever it points at.
EntryKind EntryKindOf(const std::wstring& path);

// The entries directly inside a folder (without "." and ".."), in the order
// the listing gives them; false when the folder cannot be listed.
bool ListFolder(const std::wstring& folder, std::vector<FolderEntry>* entries);

// Hands every entry below `root` to `visit`, a folder before what it holds,
// without entering links. A listing that fails ends the whole walk quietly.
void WalkTree(const std::wstring& root, const std::function<void(const FolderEntry&)>& visit);

// Creates a folder with its missing parents; true when it exists afterwards.
bool CreateFolders(const std::wstring& path);

}  // namespace diagnosis
