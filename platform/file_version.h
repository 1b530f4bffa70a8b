// File versions as Windows reads them from a file's version resource.
//
// The program's own file carries the version the build gave it (the CMake
// project version, major.minor.patch.tweak). The version calls answer for a
// Windows path whose host file is the running executable (the same file, by
// device and inode, as /proc/self/exe: the program placed in the machine, or
// a link to it). A program started from a sealed copy (sealed_copy.h)
// answers for its image path (GetModuleFileNameW) as the file it was copied
// from, with its own version, whatever has become of that file since: on
// Windows a running program's file can be neither replaced nor deleted.
// Another existing file has the version machine.json's
// "file_versions" gives for its Windows path ({"C:\\Tools\\x.exe": "1.2.3.4"};
// paths compare without regard to case), as FileVersion and ProductVersion
// text and in the fixed block; every other file has no version resource.
//
// The block that GetFileVersionInfoW fills is this layer's own layout, read
// only by VerQueryValueW, which answers the sub-blocks Windows answers:
//   "\"                                  VS_FIXEDFILEINFO
//   "\VarFileInfo\Translation"           WORD language, WORD code page
//                                        (0x0409, 1200)
//   "\StringFileInfo\040904b0\<name>"    the text value ("FileVersion",
//                                        "ProductVersion"), its length in
//                                        characters with the terminator
// Names compare case-insensitively.
#pragma once

#include <string>

#include "platform/win_types.h"

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};

constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;
constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000;
constexpr DWORD VS_FFI_FILEFLAGSMASK = 0x0000003F;
constexpr DWORD VOS_NT_WINDOWS32 = 0x00040004;
constexpr DWORD VFT_APP = 0x00000001;

namespace platform {

struct FileVersion {
  WORD major = 0;
  WORD minor = 0;
  WORD build = 0;
  WORD revision = 0;

  std::string ToString() const;  // "1.2.3.4"
  bool operator==(const FileVersion&) const = default;
};

// The version the build gave this program.
FileVersion GetOwnFileVersion();

// GetFileVersionInfoSizeW: the size of the file's version block, 0 on
// failure: ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND for a missing file,
// ERROR_RESOURCE_TYPE_NOT_FOUND for a file without a version resource.
// `handle` (optional) is set to 0.
DWORD GetFileVersionInfoSizeW(const wchar_t* filename, DWORD* handle);

// GetFileVersionInfoW: fills `data` with the version block. Fails as
// GetFileVersionInfoSizeW does, and with ERROR_INSUFFICIENT_BUFFER when `len`
// is smaller than that size.
BOOL GetFileVersionInfoW(const wchar_t* filename, DWORD handle, DWORD len, void* data);

// VerQueryValueW: points `buffer` into `block` at the sub-block's value and
// sets `len` (bytes for "\" and the translation, characters for texts).
// FALSE when the block holds no such value.
BOOL VerQueryValueW(const void* block, const wchar_t* sub_block, void** buffer, UINT* len);

}  // namespace platform
