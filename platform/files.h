// The file calls of the machine, with Win32 semantics and error codes.
//
// Paths are Windows paths of the machine (see paths.h): found whatever their
// case, new entries keep the case given. A missing entry fails with
// ERROR_FILE_NOT_FOUND, a missing folder on the way with ERROR_PATH_NOT_FOUND.
// Files are HANDLEs of the process's handle table (HandleKind::kFile), closed
// with platform::CloseHandle.
//
// Sharing: every open names the access it wants and what it lets others do
// (FILE_SHARE_*). An open that an existing handle of this process forbids, or
// whose own share mode forbids an existing handle's access, fails with
// ERROR_SHARING_VIOLATION; deleting or moving a file that a handle of this
// process holds without FILE_SHARE_DELETE fails the same way. Across the
// machine's processes:
//  - while any process holds an entry (a file, a folder, a link opened as
//    itself) through a handle without FILE_SHARE_DELETE, no process of the
//    machine can delete, rename or replace that entry (a move onto it
//    included): ERROR_SHARING_VIOLATION;
//  - while any process holds a file through a handle without
//    FILE_SHARE_WRITE, no other process can open it for writing or truncate
//    it: ERROR_SHARING_VIOLATION;
//  - a handle that shares neither reading nor writing keeps every other
//    process's data open out, and such an open fails while another process
//    holds the file open for data.
// Permissions: see security.h (admin-only folders refuse processes that are
// not elevated).
//
// FILE_ATTRIBUTE_READONLY is kept as the host file's owner-write bit: writing,
// truncating, replacing or deleting a read-only file fails with
// ERROR_ACCESS_DENIED. Read-only drives and staged free space: see drives.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/win_types.h"

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_WRITE_DATA = 0x0002;
constexpr DWORD FILE_APPEND_DATA = 0x0004;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr DWORD DELETE = 0x00010000;

constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

constexpr DWORD FILE_NAME_NORMALIZED = 0x0;
constexpr DWORD VOLUME_NAME_DOS = 0x0;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x00000002;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x00000008;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes = 0;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh = 0;
  DWORD nFileSizeLow = 0;
};

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes = 0;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh = 0;
  DWORD nFileSizeLow = 0;
  DWORD dwReserved0 = 0;
  DWORD dwReserved1 = 0;
  wchar_t cFileName[MAX_PATH] = {};
  wchar_t cAlternateFileName[14] = {};
};

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes = 0;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber = 0;
  DWORD nFileSizeHigh = 0;
  DWORD nFileSizeLow = 0;
  DWORD nNumberOfLinks = 0;
  DWORD nFileIndexHigh = 0;
  DWORD nFileIndexLow = 0;
};

struct OVERLAPPED;

namespace platform {

// Opens or creates a file. Dispositions: CREATE_NEW (ERROR_FILE_EXISTS when
// it exists), CREATE_ALWAYS and OPEN_ALWAYS (succeed on an existing file with
// the last error ERROR_ALREADY_EXISTS, else 0), OPEN_EXISTING,
// TRUNCATE_EXISTING (needs GENERIC_WRITE). A folder can be opened only with
// FILE_FLAG_BACKUP_SEMANTICS and OPEN_EXISTING, for no data access (access 0,
// FILE_READ_ATTRIBUTES or GENERIC_READ; a folder handle reads and writes
// nothing): such a handle holds the folder as its share mode says, and
// answers GetFileInformationByHandle and GetFinalPathNameByHandleW (else
// ERROR_ACCESS_DENIED). With FILE_FLAG_OPEN_REPARSE_POINT it may also ask
// for GENERIC_WRITE, FILE_WRITE_DATA or FILE_WRITE_ATTRIBUTES, to make the
// folder a junction (symbolic_links.h), where the process may change it.
// With FILE_FLAG_OPEN_REPARSE_POINT a link at the last component is opened
// as itself (its attributes carry FILE_ATTRIBUTE_REPARSE_POINT; it reads
// nothing), not followed; links before the last component are followed as
// always. FILE_ATTRIBUTE_READONLY in `flags` makes a new file read-only;
// other attributes and flags are accepted and not kept.
// INVALID_HANDLE_VALUE on failure. "\\.\Name" opens a device (devices.h).
HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD share, const SECURITY_ATTRIBUTES* sa, DWORD disposition,
                   DWORD flags, HANDLE template_file);

// What a handle is open on: attributes (FILE_ATTRIBUTE_REPARSE_POINT for a
// link opened as itself), times, size, the number of names the file has
// (nNumberOfLinks: more than 1 for a file with hard links), and the volume
// serial number and file index that together tell one file from another.
// As NTFS's, a file index is never given again to another entry of the
// volume: one removed and made again at the same place has another; a
// rename keeps it (file_ids.h).
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);

// The path of what a handle is open on, with every link on the way resolved,
// as "\\?\C:\..." (FILE_NAME_NORMALIZED | VOLUME_NAME_DOS, the only flags
// taken). Returns the length without terminator, or the size needed with it
// when `size` is too small; 0 on failure (ERROR_PATH_NOT_FOUND when the
// entry lies outside every drive of the machine).
DWORD GetFinalPathNameByHandleW(HANDLE file, wchar_t* buffer, DWORD size, DWORD flags);

// Synchronous reads and writes at the handle's file pointer (`overlapped`
// must be null). A read at the end reads 0 bytes and succeeds. A handle
// without read (write) access fails with ERROR_ACCESS_DENIED.
BOOL ReadFile(HANDLE file, void* buffer, DWORD to_read, DWORD* read, OVERLAPPED* overlapped = nullptr);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD to_write, DWORD* written, OVERLAPPED* overlapped = nullptr);

// Moves the file pointer (beyond the end is allowed; before the start fails
// with ERROR_NEGATIVE_SEEK).
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
// Cuts or extends the file at the file pointer (extension is zero-filled).
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);

// Copies a file with its contents and read-only attribute. With
// `fail_if_exists` an existing target fails with ERROR_FILE_EXISTS; a
// read-only target fails with ERROR_ACCESS_DENIED.
BOOL CopyFileW(const wchar_t* existing, const wchar_t* target, BOOL fail_if_exists);

// Renames a file or folder. An existing target fails with
// ERROR_ALREADY_EXISTS unless MOVEFILE_REPLACE_EXISTING (files only; a folder
// target is ERROR_ACCESS_DENIED). Between drives only files move, and only
// with MOVEFILE_COPY_ALLOWED (else ERROR_NOT_SAME_DEVICE). A change of case
// alone renames. MOVEFILE_WRITE_THROUGH returns once the move is on the disk:
// the target's folder, and for a move between drives (a copy on Windows) the
// file's data too. MoveFileW is MoveFileExW with MOVEFILE_COPY_ALLOWED.
BOOL MoveFileExW(const wchar_t* existing, const wchar_t* target, DWORD flags);
BOOL MoveFileW(const wchar_t* existing, const wchar_t* target);

// Deletes a file (a folder is ERROR_ACCESS_DENIED, a read-only file too).
BOOL DeleteFileW(const wchar_t* name);

// Creates one folder: ERROR_ALREADY_EXISTS when anything is there,
// ERROR_PATH_NOT_FOUND when its parent is missing.
BOOL CreateDirectoryW(const wchar_t* name, const SECURITY_ATTRIBUTES* sa);
// The same with a name in the machine's ANSI code page.
BOOL CreateDirectoryA(const char* name, const SECURITY_ATTRIBUTES* sa);
// Removes an empty folder: ERROR_DIR_NOT_EMPTY, ERROR_DIRECTORY for a file.
BOOL RemoveDirectoryW(const wchar_t* name);

// Creates a folder with its missing parents. Returns ERROR_SUCCESS,
// ERROR_ALREADY_EXISTS (the folder was there), ERROR_FILE_EXISTS (a file is
// there), ERROR_BAD_PATHNAME (not an absolute path) or the error of the
// failing step. `window` is not used.
int SHCreateDirectoryExW(HWND window, const wchar_t* name, const SECURITY_ATTRIBUTES* sa);

// Attributes: FILE_ATTRIBUTE_DIRECTORY for folders, FILE_ATTRIBUTE_ARCHIVE
// for files, FILE_ATTRIBUTE_READONLY as described above.
// INVALID_FILE_ATTRIBUTES on failure.
DWORD GetFileAttributesW(const wchar_t* name);
// Attributes, times (creation, last access, last write as FILETIME) and size.
BOOL GetFileAttributesExW(const wchar_t* name, GET_FILEEX_INFO_LEVELS level, void* info);
// Only FILE_ATTRIBUTE_READONLY of files is kept; other bits are accepted.
BOOL SetFileAttributesW(const wchar_t* name, DWORD attributes);

// TRUE when anything exists at the path.
BOOL PathFileExistsW(const wchar_t* path);

// Lists a folder's entries matching the last part of `pattern` ("*" and "?",
// case-insensitive; "*.*" matches every name). "." and ".." are listed for
// folders other than a drive root. ERROR_FILE_NOT_FOUND when nothing matches,
// ERROR_PATH_NOT_FOUND when the folder is missing; FindNextFileW ends with
// ERROR_NO_MORE_FILES.
HANDLE FindFirstFileW(const wchar_t* pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE find);

}  // namespace platform
