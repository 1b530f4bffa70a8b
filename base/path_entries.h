// What base's walks over links (base/path_walk.h, base/database_hold.h,
// base/own_roots.h) ask of one entry: whether it is a link, a folder or
// missing; whether only administrators can change it; the entry opened as
// itself and held.
#pragma once

#include <string>
#include <vector>

#include "base/scoped_handle.h"
#include "platform/files.h"
#include "platform/win_types.h"

bool IsLink(DWORD attributes);
bool IsFolder(DWORD attributes);

// Whether nothing is at the path a lookup was asked about: `attributes` is
// its answer, and the last error says "not found". Read it right after the
// lookup.
bool LookupFoundNothing(DWORD attributes);

// Whether only administrators can change what `folder` holds: the one
// predicate (platform/security.h), its rights admit only administrators and
// its owner is one of theirs.
bool AdminOnly(const std::wstring& folder);

// What a held entry shares: anything but its deletion, so that no process
// can rename, delete or replace it while the handle is open.
constexpr DWORD kShareAllButDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Opens the entry at `path` as itself (a link as the link), holding it
// against renames and removals; its attributes in `*attributes`.
ScopedHandle OpenEntry(const std::wstring& path, DWORD* attributes);

// An entry right in a folder, as the folder's listing gives it.
struct ListedEntry {
  std::wstring name;
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
};
// The entries right in `folder` ("." and ".." aside), in the listing's
// order; empty when it cannot be listed (missing, not a folder). The
// attributes are the listing's: an entry is looked at again as itself
// (OpenEntry) before anything is done to it.
std::vector<ListedEntry> EntriesIn(const std::wstring& folder);

// Opens the folder at `path`, links followed, holding it.
ScopedHandle OpenFolderHeld(const std::wstring& path);
