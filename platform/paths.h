// Mapping between Windows paths of the machine and host paths.
//
// Drive X: is the folder "drive_x" under the machine root. Both '\' and '/'
// separate; lookups are case-insensitive and case-preserving (an existing
// entry is found whatever the case; a new one keeps the case given); "\\?\"
// and "\\.\" before a drive's path ("\\?\C:\...") are accepted; UNC paths
// are refused. A path of the device namespace that names no drive
// ("\\?\GLOBALROOT\Device\HarddiskVolume2\...", "\\.\HarddiskVolume2\...",
// "\\?\Volume{...}\...") is no drive path: the machine has no such device,
// so it fails with ERROR_PATH_NOT_FOUND (ERROR_FILE_NOT_FOUND for a bare
// device name), as Windows answers for a device it has not; "\??\..." (a
// name of the kernel's own namespace) fails with ERROR_INVALID_NAME. Code
// outside the platform layer never builds host paths itself: it asks
// HostPath.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

namespace platform {

// A Windows path split into its drive letter (upper case) and components,
// with "." and ".." resolved. Relative paths are taken against the current
// directory. Fails with ERROR_BAD_PATHNAME (empty), ERROR_BAD_NETPATH (UNC),
// ERROR_PATH_NOT_FOUND or ERROR_FILE_NOT_FOUND (a device path, above),
// ERROR_INVALID_NAME (characters Windows forbids) or ERROR_INVALID_DRIVE.
struct WinPath {
  wchar_t drive = L'C';
  std::vector<std::wstring> parts;
  std::wstring ToString() const;  // "C:\a\b", "C:\" for the drive root
};
std::optional<WinPath> ParseWindowsPath(std::wstring_view path, DWORD* error = nullptr);

// Host folder of a drive letter (whether or not the drive is staged).
std::filesystem::path DriveFolder(wchar_t letter);

// Whether the machine has the drive: C always, others when machine.json lists
// them or their folder exists.
bool DriveExists(wchar_t letter);

// The host path behind a Windows path, resolving each existing component
// case-insensitively. Sets the last error and returns nothing on failure.
std::optional<std::filesystem::path> HostPath(std::wstring_view windows_path, DWORD* error = nullptr);
std::optional<std::filesystem::path> HostPath(std::string_view windows_path_utf8, DWORD* error = nullptr);

// HostPath of a parsed path, with what the lookup saw on its way, for the
// layer's own file calls (each a snapshot of that moment, as any `stat` is):
// `seen`, the `lstat` of the entry when it was found under its name as
// written; `missing`, no entry of the name in any case (nor a link) when it
// was looked for; `parent_is_folder`, its folder was a folder then.
struct HostLookup {
  std::filesystem::path host;
  std::optional<struct stat> seen;
  bool missing = false;
  bool parent_is_folder = false;
};
std::optional<HostLookup> LookUpHost(const WinPath& path, DWORD* error = nullptr);

// This process's own change of one entry of a host folder (an entry made or
// removed there, or renamed in or out), told to the folder's name index
// when the index is kept by the folder's change time (no inotify): made
// right before the change, `Done` right after it succeeded. Any number of
// threads may change one folder at once: the index stays in use while they
// do, with each change applied as it is done. A change not told (or one
// that failed, or another process's) is found all the same, by reading the
// folder again at the next lookup.
//
// PLATFORM_NO_INOTIFY=1 in the environment refuses inotify to the name
// lookups of the process, as an exhausted per-user instance limit does.
class FolderEntryChange {
 public:
  explicit FolderEntryChange(const std::filesystem::path& host_entry);
  ~FolderEntryChange();  // without Done: the change failed or is not known
  FolderEntryChange(const FolderEntryChange&) = delete;
  FolderEntryChange& operator=(const FolderEntryChange&) = delete;
  void Done(bool added);  // `added`: the entry is there now; else it is gone

 private:
  std::string folder_;
  std::string name_;
  bool done_ = false;
};

// How many times this process has read a whole folder to look names up in
// it (an index made, or a small folder searched entry by entry): for tests
// that check that a large folder is not read again at every lookup.
uint64_t FolderReadsForLookups();

// The Windows path of a host path inside the machine root ("C:\..."), or
// nothing when it lies outside every drive folder.
std::optional<std::wstring> WindowsPathFromHost(const std::filesystem::path& host_path);

// The process's current directory as a Windows path: the host working folder
// when it lies inside the machine, else "C:\".
std::wstring GetCurrentDirectoryW();
bool SetCurrentDirectoryW(std::wstring_view path);

// The absolute form of a path ("." and ".." resolved against the current
// directory, '/' made '\'); a trailing separator stays. `file_part` (may be
// null) points at the last component in the buffer. Returns the length
// without terminator, or the size needed with it when `size` is too small.
// A device path that names no drive is full already: it comes back as
// written ('/' made '\'), as Windows gives it, and names nothing on a drive.
DWORD GetFullPathNameW(const wchar_t* name, DWORD size, wchar_t* buffer, wchar_t** file_part);

// Appends `more` to the path in `path` (a MAX_PATH buffer) with one
// backslash between them. FALSE when the result would not fit.
BOOL PathAppendW(wchar_t* path, const wchar_t* more);

}  // namespace platform
