/*
 * File helpers over the platform's file calls, taking UTF-8 paths and converting them to wide
 * strings. Each operation that writes, moves or deletes first clears links on its path through
 * NoLinkOnPath, and failures report Win32 codes in the last error. CreateFixedSizeFile creates the
 * parent directories, then tries to change the length in place, and falls back to recreating the
 * file by writing its last byte.
 */
#include "downloader/file_utils.h"

#include <algorithm>
#include <cstring>

#include "base/file_io.h"
#include "platform/files.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace rill {
namespace {

std::wstring Wide(const std::string& path) { return platform::Utf8ToWide(path); }

// Moves the pointer by offset relative to method; the new position is not returned.
bool SetPointer(HANDLE file, std::int64_t offset, DWORD method) {
  LARGE_INTEGER distance{};
  distance.QuadPart = offset;
  return platform::SetFilePointerEx(file, distance, nullptr, method) != FALSE;
}

// A C runtime open mode in CreateFileW's terms.
struct OpenMode {
  DWORD access = 0;
  DWORD disposition = 0;
};

// Only these six mode strings are accepted; "ab", "r" or text modes are refused.
bool ParseMode(const char* mode, OpenMode& out) {
  if (std::strcmp(mode, "rb") == 0) {
    out = {GENERIC_READ, OPEN_EXISTING};
  } else if (std::strcmp(mode, "rb+") == 0 || std::strcmp(mode, "r+b") == 0) {
    out = {GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING};
  } else if (std::strcmp(mode, "wb") == 0) {
    out = {GENERIC_WRITE, CREATE_ALWAYS};
  } else if (std::strcmp(mode, "wb+") == 0 || std::strcmp(mode, "w+b") == 0) {
    out = {GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS};
  } else {
    return false;
  }
  return true;
}

// A link on the way to a path the downloader writes is replaced, never
// written through: false (last error set) when it cannot be removed.
bool NoLinkOnPath(const std::string& path) {
  // The code from ClearLinksOnPath is placed in the last error, so callers read it like any other
  // Win32 failure.
  const DWORD error = ClearLinksOnPath(Wide(path));
  if (error == ERROR_SUCCESS) return true;
  platform::SetLastError(error);
  return false;
}

// Sets the length through a handle that keeps what the file holds.
bool ResizeInPlace(const std::string& path, std::int64_t size) {
  if (!NoLinkOnPath(path)) return false;
  // OPEN_ALWAYS creates a missing file and keeps an existing one's bytes; moving the end to size
  // then truncates or extends it.
  ScopedHandle file(platform::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  return SetPointer(file.get(), size, FILE_BEGIN) && platform::SetEndOfFile(file.get()) != FALSE;
}

// The fallback: a fresh file (emptied when it existed) written up to its last
// byte.
bool CreateByLastByte(const std::string& path, std::int64_t size) {
  // "wb+" empties the file. A negative size fails and a size of zero succeeds with an empty file.
  // For size 100, the pointer goes to 99, one zero byte is written, and the end is read back to
  // check that it is 100.
  ScopedHandle file = OpenUtf8File(path, "wb+");
  if (!file) return false;
  if (size <= 0) return size == 0;
  const char zero = 0;
  if (!SetPointer(file.get(), size - 1, FILE_BEGIN) || !WriteAll(file.get(), &zero, 1)) return false;
  LARGE_INTEGER end{};
  LARGE_INTEGER none{};
  if (platform::SetFilePointerEx(file.get(), none, &end, FILE_END) == FALSE) return false;
  return end.QuadPart == size;
}

}  // namespace

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return true;
  std::wstring folder = Wide(path);
  if (folder.back() == L':') folder.push_back(L'\\');  // "C:" is the parent of "C:\x.bin"
  const DWORD code = CreateFolderTree(folder);
  // An existing folder counts as success, and the last error is cleared so callers see no leftover
  // code.
  if (code == ERROR_SUCCESS || code == ERROR_ALREADY_EXISTS) {
    platform::SetLastError(ERROR_SUCCESS);
    return true;
  }
  platform::SetLastError(code);
  return false;
}

std::string ParentDirectory(const std::string& path) {
  // Only a backslash splits: "C:\a\b.bin" gives "C:\a", and "b.bin" gives "".
  auto pos = path.rfind('\\');
  if (pos == std::string::npos) return std::string();
  return path.substr(0, pos);
}

ScopedHandle OpenUtf8File(const std::string& path, const char* mode) {
  OpenMode how;
  if (path.empty() || mode == nullptr || !ParseMode(mode, how)) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return ScopedHandle();
  }
  if ((how.access & GENERIC_WRITE) != 0 && !NoLinkOnPath(path)) return ScopedHandle();
  return ScopedHandle(platform::CreateFileW(Wide(path).c_str(), how.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          how.disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool CreateFixedSizeFile(const std::string& path, std::int64_t size) {
  std::string parent = ParentDirectory(path);
  if (!parent.empty() && !CreateDirectories(parent)) return false;
  // A negative size skips the in-place resize, and CreateByLastByte then fails for it.
  if (size >= 0 && ResizeInPlace(path, size)) return true;
  return CreateByLastByte(path, size);
}

bool MoveFileReplace(const std::string& from, const std::string& to) {
  if (!NoLinkOnPath(from) || !NoLinkOnPath(to)) return false;
  // Replaces an existing target, copies when the paths are on different drives, and returns only
  // once the data has been flushed.
  return platform::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) != FALSE;
}

bool CanReadWrite(const std::string& path) {
  DWORD attributes = platform::GetFileAttributesW(Wide(path).c_str());
  // A missing file (INVALID_FILE_ATTRIBUTES), a read-only attribute or a reparse point each make
  // the answer false.
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 && !HasLinkOnPath(Wide(path));
}

bool DeleteUtf8File(const std::string& path) {
  const DWORD error = DeleteOwnFile(Wide(path));
  // The last error is set even on success, to ERROR_SUCCESS.
  platform::SetLastError(error);
  return error == ERROR_SUCCESS;
}

bool ReadToEnd(HANDLE file, std::string& out) {
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (platform::ReadFile(file, buffer, sizeof(buffer), &got) == FALSE) return false;
    // A read of zero bytes marks the end of the file; the data is appended to what out already
    // holds.
    if (got == 0) return true;
    out.append(buffer, got);
  }
}

bool WriteAll(HANDLE file, const void* data, std::int64_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    // Each piece is at most 1 << 30 bytes so that it fits in a DWORD, e.g. 3 GiB takes three
    // writes; a write that reports zero bytes ends the loop as a failure rather than repeating
    // forever.
    const DWORD piece = static_cast<DWORD>(std::min<std::int64_t>(length, 1 << 30));
    DWORD written = 0;
    if (platform::WriteFile(file, bytes, piece, &written) == FALSE) return false;
    if (written == 0) return false;
    bytes += written;
    length -= written;
  }
  return true;
}

}  // namespace rill
