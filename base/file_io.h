// Whole-file reads and writes and an appending file, over the machine's file
// calls, so that a drive's rules (read-only, full) hold for every writer.
// Errors are Win32 codes.
#pragma once

#include <string>
#include <string_view>

#include "platform/win_error.h"
#include "platform/win_types.h"

// Reads the whole file; ERROR_SUCCESS or the code of the step that failed.
DWORD ReadWholeFile(const std::wstring& path, std::string* bytes);
// Replaces the file with `bytes` (created when missing). A file that cannot
// be completed is removed and the code of the failing step returned.
DWORD WriteWholeFile(const std::wstring& path, std::string_view bytes);

// The one tree removal of the product: removes what is at `path`, with
// everything below it, as far as it can. A folder goes with its whole tree
// (read-only files too), a file goes. A link (a reparse point: a symbolic
// link or a junction, to a file, a folder or nothing) is removed as a link
// and never entered, so what it points at stays; when `path` itself is a
// link, only the link goes. Errors are passed over and what cannot go stays.
// True when nothing is left at `path`.
bool RemoveFolderTree(const std::wstring& path);

// Whether the entry at `path` is itself a link (to a file, a folder or
// nothing).
bool IsLinkAt(const std::wstring& path);

// When the entry at `path` is a link (to a file, a folder or nothing),
// removes the link itself, never what it points at, so that what is made at
// `path` next is an entry of its own rather than written through the link.
// ERROR_SUCCESS when no link is left there (nothing, a plain file or a plain
// folder is no link); else the error of the removal.
DWORD RemoveLinkAt(const std::wstring& path);

// A file open for writing through the machine's file calls: created or
// truncated (kReplace), or appended to (kAppend: as the run-time's append
// mode, every write goes to the file's end at that moment, so writers of
// several processes do not overwrite each other's lines). Others may read,
// write and delete it while it is open. A link at the path is replaced by
// the file (RemoveLinkAt), never written through; so is a link planted where
// WriteWholeFile writes.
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

 private:
  HANDLE handle_ = nullptr;
  Mode mode_ = kReplace;
};
