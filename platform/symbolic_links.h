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
constexpr DWORD ERROR_NOT_A_REPARSE_POINT = 4390;
constexpr DWORD ERROR_INVALID_REPARSE_DATA = 4392;

// DeviceIoControl's code that reads a link as it was made (the handle opened
// with FILE_FLAG_OPEN_REPARSE_POINT): its target as stated, before any
// folder on the way there is looked at.
constexpr DWORD FSCTL_GET_REPARSE_POINT = 0x000900A8;
constexpr DWORD MAXIMUM_REPARSE_DATA_BUFFER_SIZE = 16 * 1024;
// In SymbolicLinkReparseBuffer.Flags: the target is relative to the link's
// folder.
constexpr ULONG SYMLINK_FLAG_RELATIVE = 0x1;

// What FSCTL_GET_REPARSE_POINT answers for a symbolic link, as Windows lays
// it out: offsets and lengths in bytes into PathBuffer (UTF-16 code units,
// no terminator counted). The substitute name of an absolute target is
// "\??\C:\...", its print name "C:\..."; a relative target is given as
// made, with '\' between its components, in both.
struct REPARSE_DATA_BUFFER {
  ULONG ReparseTag;
  WORD ReparseDataLength;  // the bytes after Reserved
  WORD Reserved;
  struct {
    WORD SubstituteNameOffset;
    WORD SubstituteNameLength;
    WORD PrintNameOffset;
    WORD PrintNameLength;
    ULONG Flags;
    char16_t PathBuffer[1];
  } SymbolicLinkReparseBuffer;
};

namespace platform {

// Makes `link` a symbolic link to `target` (a path of the machine; a
// relative one is taken relative to the link's folder). Creating links needs
// an elevated process unless SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE is
// given (ERROR_PRIVILEGE_NOT_HELD); an existing `link` fails with
// ERROR_ALREADY_EXISTS, a missing folder with ERROR_PATH_NOT_FOUND. The
// target need not exist.
BOOL CreateSymbolicLinkW(const wchar_t* link, const wchar_t* target, DWORD flags);

// DeviceIoControl of FSCTL_GET_REPARSE_POINT on a file handle: writes the
// REPARSE_DATA_BUFFER of the link `file` is open on to `out`.
// ERROR_NOT_A_REPARSE_POINT for a handle on anything but a link,
// ERROR_INSUFFICIENT_BUFFER when `out_size` cannot hold the header,
// ERROR_MORE_DATA when it cannot hold the names, ERROR_INVALID_REPARSE_DATA
// for a link that leads out of the machine (one a person planted on the
// host).
BOOL ReadReparsePoint(HANDLE file, void* out, DWORD out_size, DWORD* returned);

// For the file calls: FILE_ATTRIBUTE_REPARSE_POINT when the host entry itself
// is a symbolic link, else 0.
DWORD ReparsePointAttribute(const std::filesystem::path& host);

}  // namespace platform
