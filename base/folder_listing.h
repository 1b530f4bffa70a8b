// The entries right in a folder, as the folder's listing gives them: one
// pass of FindFirstFileW/FindNextFileW, "." and ".." left out. A listing is
// a picture of one moment: callers that act on an entry look at it again as
// itself (base/path_entries.h) before they do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

struct ListedEntry {
  std::wstring name;
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  std::uint64_t size = 0;
};

// The entries right in `folder` (a path without a trailing separator, or a
// drive's root with one), in the listing's order. False, with none, when the
// folder cannot be listed (missing, not a folder, no right to list it).
bool ListFolderEntries(const std::wstring& folder, std::vector<ListedEntry>* entries);

// The same, for callers to whom a folder that cannot be listed holds nothing.
std::vector<ListedEntry> FolderEntries(const std::wstring& folder);
