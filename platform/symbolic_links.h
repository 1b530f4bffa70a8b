// Symbolic links of the machine: a link is a host symbolic link in the
// machine's folder. The file calls follow links as Windows follows them, and
// report them as reparse points: FILE_ATTRIBUTE_REPARSE_POINT in the
// attributes (GetFileAttributesW/ExW, FindFirstFileW/FindNextFileW, where
// dwReserved0 holds IO_REPARSE_TAG_SYMLINK). RemoveDirectoryW removes a link
// to a folder (not the folder), DeleteFileW a link to a file or to nothing,
// whatever the target's read-only bit or open handles; MoveFileExW with
// MOVEFILE_REPLACE_EXISTING replaces a link to a file (not the file), and
// SetFileAttributesW leaves a link's target as it is. A link whose target is
// missing is still an entry: listed, with its attributes, and removable (a
// file call that opens it fails with ERROR_FILE_NOT_FOUND). A link that a
// person plants on the host (pointing anywhere) is seen the same way.
#pragma once

#include <filesystem>

#include "platform/win_types.h"

constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
constexpr DWORD IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000C;

constexpr DWORD SYMBOLIC_LINK_FLAG_DIRECTORY = 0x1;
constexpr DWORD SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE = 0x2;

constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;

namespace platform {

// Makes `link` a symbolic link to `target` (a path of the machine; a
// relative one is taken relative to the link's folder). Creating links needs
// an elevated process unless SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE is
// given (ERROR_PRIVILEGE_NOT_HELD); an existing `link` fails with
// ERROR_ALREADY_EXISTS, a missing folder with ERROR_PATH_NOT_FOUND. The
// target need not exist.
BOOL CreateSymbolicLinkW(const wchar_t* link, const wchar_t* target, DWORD flags);

// For the file calls: FILE_ATTRIBUTE_REPARSE_POINT when the host entry itself
// is a symbolic link, else 0.
DWORD ReparsePointAttribute(const std::filesystem::path& host);

}  // namespace platform
