// File helpers of the downloader. Paths are UTF-8 Windows paths of the
// machine; they are mapped to host paths only here, at the file-opening
// border.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace rill {

// Host path of a UTF-8 Windows path, or nothing (last error set).
std::optional<std::filesystem::path> HostFilePath(const std::string& path);

// Creates every missing directory of `path`; true for an empty path.
bool CreateDirectories(const std::string& path);
// The text before the last '\' ('/' does not count); empty without one.
std::string ParentDirectory(const std::string& path);
// Opens a file with a C runtime mode; null when either is empty or the open
// fails (last error set).
FILE* OpenUtf8File(const std::string& path, const char* mode);
// Creates the file (and its directories) or changes the length of an existing
// one to `size`, keeping its content.
bool CreateFixedSizeFile(const std::string& path, std::int64_t size);
// Moves a file onto another path, replacing it, copying across volumes.
bool MoveFileReplace(const std::string& from, const std::string& to);
// Whether the file exists and can be read and written.
bool CanReadWrite(const std::string& path);
// Deletes a file; true when it is gone.
bool DeleteUtf8File(const std::string& path);

}  // namespace rill
