// Whole-file reads and writes and an appending file, over the machine's file
// calls, so that a drive's rules (read-only, full) hold for every writer.
// Errors are Win32 codes.
#pragma once

#include <string>
#include <string_view>

#include "platform/win_types.h"

// Reads the whole file; ERROR_SUCCESS or the code of the step that failed.
DWORD ReadWholeFile(const std::wstring& path, std::string* bytes);
// Replaces the file with `bytes` (created when missing). A file that cannot
// be completed is removed and the code of the failing step returned.
DWORD WriteWholeFile(const std::wstring& path, std::string_view bytes);

// Removes a folder with everything in it (read-only files too), as far as it
// can: errors are passed over and what cannot go stays.
void RemoveFolderTree(const std::wstring& folder);

// A file open for writing through the machine's file calls: created or
// truncated (kReplace), or appended to (kAppend: as the run-time's append
// mode, every write goes to the file's end at that moment, so writers of
// several processes do not overwrite each other's lines). Others may read,
// write and delete it while it is open.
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
