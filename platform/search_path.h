// How Windows finds a program or a library named without a folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The Windows folder and System32 of the machine.
std::wstring WindowsFolder();
std::wstring System32Folder();

// The folder of the program's own Windows path.
std::wstring ApplicationFolder();

// The folders of the Windows PATH: the process's variable when set
// (SetEnvironmentVariableW), else "environment/PATH" of machine.json;
// folders separated by ';'; none when unset.
std::vector<std::wstring> MachinePathFolders();

// Whether a name holds a folder part (a separator or a drive).
bool HasFolderPart(std::wstring_view name);
// Whether the file name part has an extension (a '.' that is not the last
// character).
bool HasExtension(std::wstring_view name);

// The Windows path of the first existing file `name` in `folders` (joined
// with '\'), or nothing.
std::optional<std::wstring> FindInFolders(const std::vector<std::wstring>& folders, std::wstring_view name);

// The Windows path of an existing file or folder as the disk spells it
// (case and all); the path itself, normalised, when it cannot be found.
std::wstring DiskSpelling(std::wstring_view windows_path);

// Whether a Windows path names an existing regular file (case-insensitive).
bool IsExistingFile(std::wstring_view windows_path);

}  // namespace platform
