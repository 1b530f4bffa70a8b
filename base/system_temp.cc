#include "base/system_temp.h"

#include "base/log_line.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/machine.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/win_error.h"

std::wstring SystemTempPath() {
  if (!platform::IsProcessElevated()) return std::wstring();
  wchar_t windows[MAX_PATH] = {};
  const UINT n = platform::GetWindowsDirectoryW(windows, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::wstring();
  const std::wstring folder = std::wstring(windows, n) + L"\\SystemTemp";
  DWORD attributes = platform::GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (!platform::CreateDirectoryW(folder.c_str(), platform::AdminOnlyFolderSecurity()) &&
        platform::GetLastError() != ERROR_ALREADY_EXISTS) {
      LOG_ONCE("the system's temporary folder {} cannot be made, error {}: the installer has no temporary folder of "
               "its own",
               platform::WideToUtf8(folder), platform::GetLastError());
      return std::wstring();
    }
    attributes = platform::GetFileAttributesW(folder.c_str());
  }
  const bool folder_itself = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                             (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  if (!folder_itself || !platform::OnlyAdministratorsCanChange(folder.c_str())) {
    LOG_ONCE("the system's temporary folder {} is not a folder only administrators can change: not used, the "
             "installer has no temporary folder of its own",
             platform::WideToUtf8(folder));
    return std::wstring();
  }
  return folder + L"\\";
}
