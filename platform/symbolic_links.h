// Symbolic links and junctions of the machine: a link is a host symbolic
// link in the machine's folder. The file calls follow links as Windows
// follows them, and report them as reparse points:
// FILE_ATTRIBUTE_REPARSE_POINT in the attributes (GetFileAttributesW/ExW,
// FindFirstFileW/FindNextFileW, where dwReserved0 holds IO_REPARSE_TAG_SYMLINK
// or, for a junction, IO_REPARSE_TAG_MOUNT_POINT). RemoveDirectoryW removes a
// link to a folder (not the folder), DeleteFileW a link to a file or to
// nothing, whatever the target's read-only bit or open handles; MoveFileExW
// with MOVEFILE_REPLACE_EXISTING replaces a link to a file (not the file),
// and SetFileAttributesW leaves a link's target as it is. A link whose target
// is missing is still an entry: listed, with its attributes, and removable (a
// file call that opens it fails with ERROR_FILE_NOT_FOUND). A link that a
// person plants on the host (pointing anywhere) is seen the same way.
//
// On the host an absolute target is the host path of the Windows path the
// link names; a junction's ends in "/." (a folder is all a junction leads
// to). A relative target is kept relative, in its lexical form: "." left
// out, a ".." after a name taking the name back, and as Windows follows it,
// its leading ".." stop at the drive's root of the folder the link really
// lies in. A relative link that would climb past that root from where it
// lies is kept there: made so at its making, and made so again when a move
// of the layer takes the link (or a folder it lies in) nearer to its
// drive's root. No link the machine's processes make leads out of its drive.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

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
// DeviceIoControl's code that makes an empty folder a junction (the handle
// opened with FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS and
// for writing), with a REPARSE_DATA_BUFFER of IO_REPARSE_TAG_MOUNT_POINT.
constexpr DWORD FSCTL_SET_REPARSE_POINT = 0x000900A4;

constexpr DWORD ERROR_REPARSE_TAG_MISMATCH = 4394;

// A reparse point as FSCTL_GET_REPARSE_POINT answers it and
// FSCTL_SET_REPARSE_POINT takes it, as Windows lays it out: offsets and
// lengths in bytes into PathBuffer (UTF-16 code units, no terminator
// counted). The substitute name of an absolute target is "\??\C:\...", its
// print name "C:\..."; a relative target (a symbolic link's only) is given as
// the layer keeps it (see above), with '\' between its components, in both.
struct REPARSE_DATA_BUFFER {
  ULONG ReparseTag;
  WORD ReparseDataLength;  // the bytes after Reserved
  WORD Reserved;
  union {
    struct {  // IO_REPARSE_TAG_SYMLINK
      WORD SubstituteNameOffset;
      WORD SubstituteNameLength;
      WORD PrintNameOffset;
      WORD PrintNameLength;
      ULONG Flags;
      char16_t PathBuffer[1];
    } SymbolicLinkReparseBuffer;
    struct {  // IO_REPARSE_TAG_MOUNT_POINT: a junction
      WORD SubstituteNameOffset;
      WORD SubstituteNameLength;
      WORD PrintNameOffset;
      WORD PrintNameLength;
      char16_t PathBuffer[1];
    } MountPointReparseBuffer;
  };
};

namespace platform {

// Makes `link` a symbolic link to `target` (a path of the machine; a
// relative one, "a\b" or "..\a", is taken relative to the link's folder;
// a rooted "\a" or drive-relative "C:a" one is made absolute, as
// GetFullPathNameW makes it; a UNC one fails with ERROR_BAD_NETPATH).
// Creating links needs an elevated process unless
// SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE is given
// (ERROR_PRIVILEGE_NOT_HELD); an existing `link` fails with
// ERROR_ALREADY_EXISTS, a missing folder with ERROR_PATH_NOT_FOUND, a
// relative link in a folder outside every drive with
// ERROR_INVALID_REPARSE_DATA. The target need not exist.
BOOL CreateSymbolicLinkW(const wchar_t* link, const wchar_t* target, DWORD flags);

// DeviceIoControl of FSCTL_GET_REPARSE_POINT on a file handle: writes the
// REPARSE_DATA_BUFFER of the link `file` is open on to `out` (a junction's
// with IO_REPARSE_TAG_MOUNT_POINT). ERROR_NOT_A_REPARSE_POINT for a handle
// on anything but a link, ERROR_INSUFFICIENT_BUFFER when `out_size` cannot
// hold the header, ERROR_MORE_DATA when it cannot hold the names,
// ERROR_INVALID_REPARSE_DATA for a link that leads out of the machine or
// out of its drive (one a person planted on the host).
BOOL ReadReparsePoint(HANDLE file, void* out, DWORD out_size, DWORD* returned);

// DeviceIoControl of FSCTL_SET_REPARSE_POINT on a folder handle: makes the
// empty folder `file` is open on a junction to the absolute target `in`
// states ("\??\D:\Shared"; the print name is not kept). As on Windows
// no privilege is needed, only the right to change the folder: the handle
// must have been opened for writing (ERROR_ACCESS_DENIED), the process may
// change the folder and the one it lies in (ERROR_ACCESS_DENIED for an
// admin-only folder when it is not elevated). ERROR_DIR_NOT_EMPTY for a
// folder with entries, ERROR_DIRECTORY for a handle on a file,
// ERROR_REPARSE_TAG_MISMATCH for one on a link, ERROR_INVALID_REPARSE_DATA
// for a buffer whose lengths do not add up or a substitute name that is no
// "\??\" path on a drive, ERROR_NOT_SUPPORTED for another tag (symbolic
// links are made with CreateSymbolicLinkW), ERROR_SHARING_VIOLATION while
// another handle holds the folder without sharing its deletion (on the host
// the folder makes way for the link as a removal would; refused by another
// process's handle, the call leaves `file` holding nothing against others).
// The handle is left on the folder as it was, no longer at its name.
BOOL WriteReparsePoint(HANDLE file, const void* in, DWORD in_size);

// For the file calls: FILE_ATTRIBUTE_REPARSE_POINT when the host entry itself
// is a symbolic link, else 0.
DWORD ReparsePointAttribute(const std::filesystem::path& host);
// The tag a find reports for the host entry: IO_REPARSE_TAG_MOUNT_POINT for
// a junction, IO_REPARSE_TAG_SYMLINK for any other link, 0 for no link.
DWORD ReparseTagOf(const std::filesystem::path& host);

// For a move of the layer, before it: the depth below its drive's root of
// the folder `host_entry` really lies in; nothing when it lies outside every
// drive or is neither a link nor a folder (nothing to keep then).
std::optional<std::size_t> DepthOfMovedEntry(const std::filesystem::path& host_entry);
// After the move of an entry whose folder lay at depth `before` to
// `host_entry`: a relative link at it or below it that would climb past its
// drive's root from where it lies now is made to stop there (see above).
void KeepMovedLinksOnTheirDrive(const std::filesystem::path& host_entry, std::size_t before);

}  // namespace platform
