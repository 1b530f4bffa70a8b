// Whole-file reads and writes and an appending file, over the machine's file
// calls, so that a drive's rules (read-only, full) hold for every writer.
// Errors are Win32 codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/path_walk.h"
#include "platform/win_error.h"
#include "platform/win_types.h"

// Reads the whole file; ERROR_SUCCESS or the code of the step that failed.
// A file longer than `limit` bytes is not read whole: ERROR_INVALID_DATA.
DWORD ReadWholeFile(const std::wstring& path, std::string* bytes, std::uint64_t limit = UINT64_MAX);
// Replaces the file with `bytes` (created when missing). A file that cannot
// be completed is removed and the code of the failing step returned.
DWORD WriteWholeFile(const std::wstring& path, std::string_view bytes);

// Every write, removal, copy and move below goes through the walk of
// base/path_walk.h first, holding the folders on the way while it acts: a
// user's link at one of the installer's own names is removed as a link (a
// folder of the installer's own made in its place above the last component),
// never written, removed or read through; one above the own names refuses
// the operation (ERROR_STOPPED_ON_SYMLINK); an administrator's link (in an
// admin-only folder) is followed.

// The one tree removal of the product: removes what is at `path`, with
// everything below it, as far as it can. A folder goes with its whole tree
// (read-only files too), a file goes. A link (a reparse point: a symbolic
// link or a junction, to a file, a folder or nothing) is removed as a link
// and never entered, so what it points at stays; when `path` itself is a
// link, only the link goes. Errors are passed over and what cannot go stays.
// True when nothing is left at `path`. The links it removed are added to
// `links_removed` when given.
bool RemoveFolderTree(const std::wstring& path, std::vector<std::wstring>* links_removed = nullptr);

// CreateFolderTree, the making of a folder with its missing parents, is
// declared with the walk (base/path_walk.h), which makes folders with it.

// Deletes the file at `path` (a link there as a link). ERROR_SUCCESS also
// when nothing was there.
DWORD DeleteOwnFile(const std::wstring& path);

// MoveFileExW and CopyFileW (replacing the target) after the walk of both
// paths; ERROR_SUCCESS or the code of the failing step.
DWORD MoveOwnFile(const std::wstring& from, const std::wstring& to, DWORD flags);
DWORD CopyOwnFile(const std::wstring& from, const std::wstring& to);

// A file open for writing through the machine's file calls: created or
// truncated (kReplace), or appended to (kAppend: as the run-time's append
// mode, every write goes to the file's end at that moment, so writers of
// several processes do not overwrite each other's lines). Others may read,
// write and delete it while it is open. A link on the path is replaced (the
// walk above), never written through; so is one where WriteWholeFile writes.
class OutputFile {
 public:
  enum Mode { kReplace, kAppend };

  OutputFile() = default;
  ~OutputFile() { Close(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // ERROR_SUCCESS or the code of the failing open.
  DWORD Open(const std::wstring& path, Mode mode);
  bool is_open() const { return handle_ != nullptr; }
  // Writes every byte; ERROR_SUCCESS or the code of the failing write (a
  // full drive: ERROR_DISK_FULL). Fails with ERROR_INVALID_HANDLE when the
  // file is not open.
  DWORD Write(std::string_view bytes);
  // The bytes the file holds (its size), 0 when it is not open.
  unsigned long long Size() const;
  // Closes the file; ERROR_SUCCESS or the code of a failing close.
  DWORD Close();
  // Whether the last Open found a file with more than one name (a hard link)
  // at the path, where users can write, and put a new file of its own there
  // instead of writing through it.
  bool replaced_shared() const { return replaced_shared_; }

 private:
  HANDLE handle_ = nullptr;
  bool replaced_shared_ = false;
  Mode mode_ = kReplace;
};
