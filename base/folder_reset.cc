#include "base/folder_reset.h"

#include "base/file_io.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/win_error.h"

namespace {

// Removes the tree, then the folder itself when it is still there: the
// error of that last removal, ERROR_SUCCESS when the folder is gone.
DWORD RemoveOnce(const std::wstring& folder) {
  RemoveFolderTree(folder);
  if (platform::GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = platform::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
  }
  if (platform::RemoveDirectoryW(folder.c_str())) return ERROR_SUCCESS;
  return platform::GetLastError();
}

}  // namespace

DWORD RemoveFolderWithRetries(const std::wstring& folder, const std::function<void(int retry)>& before_retry) {
  DWORD error = RemoveOnce(folder);
  for (int retry = 1; retry <= kFolderRemovalRetries; ++retry) {
    if (error != ERROR_DIR_NOT_EMPTY && error != ERROR_ACCESS_DENIED) break;
    if (before_retry) {
      before_retry(retry);
    } else {
      platform::Sleep(kFolderRemovalPauseMs);
    }
    error = RemoveOnce(folder);
  }
  return error;
}
