#include "base/closed_way.h"

#include <algorithm>

#include "base/drive_path.h"
#include "base/last_error.h"
#include "base/path_entries.h"
#include "base/path_walk.h"
#include "platform/files.h"
#include "platform/security.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

// Whether nothing stands at `path` (its lookup says "not found").
bool Missing(const DrivePath& path) {
  return LookupFoundNothing(platform::GetFileAttributesW(path.c_str()));
}

}  // namespace

bool UsersCouldMoveOrTakeOver(const std::wstring& path) {
  const DrivePath form = DrivePath::Of(path);
  if (form.empty() || form.IsDriveRoot()) return false;
  return platform::UsersCouldMoveOrChange(form.c_str()) != FALSE;
}

DWORD CloseOwnFolderToUsers(const std::wstring& folder) {
  std::wstring owner;
  if (!platform::GetFileOwner(folder.c_str(), &owner)) return LastErrorOr(ERROR_PATH_NOT_FOUND);
  // A user's folder is theirs: closing it would take it from them.
  if (!platform::IsAdministratorsAccount(owner)) return ERROR_ACCESS_DENIED;
  if (!platform::CloseFolderToUsers(folder.c_str())) return LastErrorOr(ERROR_ACCESS_DENIED);
  return ERROR_SUCCESS;
}

std::wstring FirstFolderUsersCouldChange(const std::wstring& folder, const std::vector<std::wstring>& own) {
  const DrivePath form = DrivePath::Of(folder);
  if (form.empty()) return std::wstring();
  for (const DrivePath& step : form.ComponentsBelow(form.DriveRoot())) {
    const DWORD attributes = platform::GetFileAttributesW(step.c_str());
    // Nothing below a missing entry or a file stands to be judged.
    if (attributes == INVALID_FILE_ATTRIBUTES || !IsFolder(attributes)) break;
    const bool is_own = std::any_of(own.begin(), own.end(), [&step](const std::wstring& o) {
      return DrivePath::Of(o) == step;
    });
    if (!is_own && UsersCouldMoveOrTakeOver(step.text())) return step.text();
  }
  return std::wstring();
}

DWORD MakeWayAsProgramFiles(const std::wstring& folder) {
  const DrivePath form = DrivePath::Of(folder);
  if (form.empty()) return ERROR_BAD_PATHNAME;
  for (const DrivePath& step : form.ComponentsBelow(form.DriveRoot())) {
    // Made while every folder above it is held, so that none of them is
    // swapped for a link between the look and the making.
    PathHold way = HoldPath(step.Parent(), true);
    if (!way.whole()) return way.ok() ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND) : way.error();
    if (!Missing(step)) continue;
    if (!platform::CreateDirectoryW(step.c_str(), platform::AdminOnlyFolderSecurity()) &&
        platform::GetLastError() != ERROR_ALREADY_EXISTS) {
      return LastErrorOr(ERROR_ACCESS_DENIED);
    }
  }
  return ERROR_SUCCESS;
}
