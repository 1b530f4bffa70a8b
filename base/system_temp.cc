/*
 * Finds <Windows>\SystemTemp for elevated runs and makes it admin-only when it is missing. Each
 * refusal except non-elevation goes through NotUsed, which logs once a run and fills `why_not`;
 * the non-elevated case fills `why_not` without logging.
 */
#include "base/system_temp.h"

#include <fmt/format.h>

#include "base/log_line.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/machine.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

// Why there is no folder: logged once a run, handed to the caller.
std::wstring NotUsed(std::string cause, std::string* why_not) {
  LOG_ONCE("{}: the installer has no temporary folder of its own", cause);
  if (why_not != nullptr) *why_not = std::move(cause);
  return std::wstring();
}

}  // namespace

std::wstring SystemTempPath(std::string* why_not) {
  if (!platform::IsProcessElevated()) {
    if (why_not != nullptr) *why_not = "the run is not elevated";
    return std::wstring();
  }
  wchar_t windows[MAX_PATH] = {};
  const UINT n = platform::GetWindowsDirectoryW(windows, MAX_PATH);
  // A result of MAX_PATH or more means the buffer was too small (the count is then the size
  // needed), so the path would be cut.
  if (n == 0 || n >= MAX_PATH) return NotUsed("the system names no Windows folder", why_not);
  const std::wstring folder = std::wstring(windows, n) + L"\\SystemTemp";
  DWORD attributes = platform::GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // ERROR_ALREADY_EXISTS means the folder appeared between the two calls; its attributes are
    // then read again below.
    if (!platform::CreateDirectoryW(folder.c_str(), platform::AdminOnlyFolderSecurity()) &&
        platform::GetLastError() != ERROR_ALREADY_EXISTS) {
      const DWORD error = platform::GetLastError();
      return NotUsed(fmt::format("the system's temporary folder {} cannot be made, error {}",
                                 platform::WideToUtf8(folder), error),
                     why_not);
    }
    attributes = platform::GetFileAttributesW(folder.c_str());
  }
  // A reparse point is refused even when it is a directory, so a junction cannot stand in for the
  // folder.
  const bool folder_itself = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                             (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  if (!folder_itself || !platform::OnlyAdministratorsCanChange(folder.c_str())) {
    return NotUsed(fmt::format("the system's temporary folder {} is not a folder only administrators can change: not "
                               "used",
                               platform::WideToUtf8(folder)),
                   why_not);
  }
  // The trailing backslash lets callers append a file name directly.
  return folder + L"\\";
}
