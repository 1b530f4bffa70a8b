// Shell folders, folders and files, the program's own module path and the
// version texts of files.
#pragma once

#include <optional>
#include <string>

#include "platform/win_types.h"

// The folder of a CSIDL (current path) as the installer takes it
// (UserFolderPathW, base/user_folder_path.h); nothing when the call fails.
std::optional<std::wstring> ShellFolderPath(int csidl);
// ShellFolderPath as text, empty when the call fails. The person's folders
// are judged once a run where they are decided (base/user_folders.h), so
// forgetting that judgement is forgetting this answer too: nothing is kept
// here beside it.
std::wstring CachedShellFolderPath(int csidl);

// True when something exists at the path; otherwise whether creating the
// folder with all its parents succeeded. A link on the way is replaced first
// (CreateFolderTree, base/path_walk.h): false when it cannot be.
bool EnsureDirectory(const std::wstring& path);
// GetFileAttributesExW succeeds for the path.
bool FileExists(const std::wstring& path);

// The running executable's Windows path (GetModuleFileNameW, 260 characters);
// empty on failure.
std::wstring GetModulePath();
// The part of the module path after its last '\' or '/'.
std::wstring GetModuleLeafName();

// The "FileVersion" text of a file's version resource (first translation),
// trailing NUL characters cut; empty when any step fails.
std::wstring GetFileVersionString(const std::wstring& path);
