// Removing a folder that must be gone before it is made again: a file still
// held open inside it, or a scanner looking at it, can keep it for a moment.
#pragma once

#include <functional>
#include <string>

#include "platform/win_types.h"

// Removes `folder` with everything in it (RemoveFolderTree). While the folder
// stays because its own removal fails with ERROR_DIR_NOT_EMPTY (145) or
// ERROR_ACCESS_DENIED (5), the whole removal is tried again, up to
// kFolderRemovalRetries times, `before_retry` running before each retry
// (given the retry's number from 1; when empty, a pause of
// kFolderRemovalPauseMs on the machine's clock). Returns ERROR_SUCCESS once
// the folder is gone or when there was none, else the error of its last
// removal (any other error ends the tries at once).
inline constexpr int kFolderRemovalRetries = 10;
inline constexpr DWORD kFolderRemovalPauseMs = 100;
DWORD RemoveFolderWithRetries(const std::wstring& folder, const std::function<void(int retry)>& before_retry = {});
