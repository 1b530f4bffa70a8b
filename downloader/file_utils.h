// File helpers of the downloader. Paths are UTF-8 Windows paths of the
// machine; every file operation goes through the layer's file calls, so the
// drives' rules (full, read-only) hold and failures carry Win32 codes in the
// last error.
#pragma once

#include <cstdint>
#include <string>

#include "base/scoped_handle.h"

namespace rill {

// Every operation that writes, moves or deletes first clears the way as
// base/path_walk.h says: a link anywhere on the path below its trusted root
// is removed as a link, never written through (the operation fails, last
// error set, where it cannot be).

// Creates every missing directory of `path`; true for an empty path.
bool CreateDirectories(const std::string& path);
// The text before the last '\' ('/' does not count); empty without one.
std::string ParentDirectory(const std::string& path);
// Opens a file the way the C runtime opens it for `mode` ("rb": existing,
// read; "rb+": existing, read and write; "wb": created or emptied, write;
// "wb+": created or emptied, read and write), shared for reading and
// writing. An invalid handle when either is empty, the mode is another, or
// the open fails (last error set). A mode that writes never writes through a
// link on the path: the link is removed first (so "rb+" on a link fails as
// on a missing file).
ScopedHandle OpenUtf8File(const std::string& path, const char* mode);
// Creates the file (and its directories) or changes the length of an existing
// one to `size`, keeping its content; a link on the path is replaced.
bool CreateFixedSizeFile(const std::string& path, std::int64_t size);
// Moves a file onto another path, replacing it (a link there too, not what
// it points at), copying across drives.
bool MoveFileReplace(const std::string& from, const std::string& to);
// Whether the file exists and can be read and written; a link on its path
// never counts (a temporary file reached through a link is not resumed).
bool CanReadWrite(const std::string& path);
// Deletes a file (a link as a link); true when it is gone.
bool DeleteUtf8File(const std::string& path);

// Reads from the file pointer to the end of the file into `out`.
bool ReadToEnd(HANDLE file, std::string& out);
// Writes all `length` bytes at the file pointer; false (last error set) when
// fewer were written.
bool WriteAll(HANDLE file, const void* data, std::int64_t length);

}  // namespace rill
