/*
 * Reads and writes the configuration block at a file's end. ParseBlock works only through the
 * read_at callback: ReadBlock adapts a Windows file handle to that callback, and MakeBlock writes
 * the trailer that ParseBlock reads. Checks run in order: size, trailer read, magic and length,
 * bounds, block read, digest.
 */
#include "src/config/config_block.h"

#include <algorithm>
#include <cstring>

#include "base/md5.h"
#include "platform/files.h"
#include "platform/handles.h"

namespace config_block {

// Example: in a 1000-byte file the trailer starts at 960. A stored length of 100 puts the block at
// 860..959, which passes because 100 + 40 <= 1000. With no size, the status stays kSizeFailed.
ReadResult ParseBlock(std::optional<std::uint64_t> size, const ReadAt& read_at) {
  ReadResult result;
  if (!size) return result;
  if (*size < kTrailerSize) {
    result.status = ReadStatus::kTrailerFailed;
    return result;
  }
  unsigned char trailer[kTrailerSize];
  if (!read_at(*size - kTrailerSize, reinterpret_cast<char*>(trailer), kTrailerSize)) {
    result.status = ReadStatus::kTrailerFailed;
    return result;
  }
  // Both fields are little-endian: trailer bytes 0..1 hold the magic and bytes 2..5 the length.
  const std::uint16_t magic = static_cast<std::uint16_t>(trailer[0] | (trailer[1] << 8));
  const std::uint32_t length = std::uint32_t(trailer[2]) | (std::uint32_t(trailer[3]) << 8) |
                               (std::uint32_t(trailer[4]) << 16) | (std::uint32_t(trailer[5]) << 24);
  if (magic != kMagic || length == 0) {
    result.status = ReadStatus::kBadMagic;
    return result;
  }
  // The sum is done in 64 bits so it cannot wrap, and before the block string is allocated.
  if (static_cast<std::uint64_t>(length) + kTrailerSize > *size) {
    result.status = ReadStatus::kBlockFailed;
    return result;
  }
  std::string block(length, '\0');
  if (!read_at(*size - kTrailerSize - length, block.data(), length)) {
    result.status = ReadStatus::kBlockFailed;
    return result;
  }
  // Bytes 6..37 hold the stored digest. Its lowercase letters are raised to uppercase, while
  // Md5Hex's text is compared as it is.
  std::string expected(reinterpret_cast<const char*>(trailer + 6), 32);
  std::string actual = Md5Hex(block);
  bool same = true;
  for (int i = 0; i < 32; ++i) {
    char a = actual[i];
    char e = expected[i];
    if (e >= 'a' && e <= 'z') e = static_cast<char>(e - 'a' + 'A');
    if (a != e) same = false;
  }
  if (!same) {
    result.status = ReadStatus::kMd5Mismatch;
    return result;
  }
  result.status = ReadStatus::kOk;
  // Anything after the block's first NUL is dropped; with no NUL the whole block is kept.
  result.json = block.substr(0, block.find('\0'));
  return result;
}

ReadResult ReadBlock(const std::wstring& windows_path) {
  HANDLE file = platform::CreateFileW(windows_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  std::optional<std::uint64_t> size;
  LARGE_INTEGER bytes{};
  if (file != INVALID_HANDLE_VALUE && platform::GetFileSizeEx(file, &bytes) && bytes.QuadPart >= 0) {
    size = static_cast<std::uint64_t>(bytes.QuadPart);
  }
  ReadResult result = ParseBlock(size, [file](std::uint64_t offset, char* buffer, std::size_t length) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!platform::SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return false;
    std::size_t done = 0;
    while (done < length) {
      DWORD read = 0;
      // ReadFile takes a DWORD count, so reads go in chunks of at most 1 GiB. A zero-byte read
      // means the file ended early, and counts as a failure.
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length - done, 1u << 30));
      if (!platform::ReadFile(file, buffer + done, chunk, &read, nullptr) || read == 0) return false;
      done += read;
    }
    return true;
  });
  // The handle is closed only after ParseBlock returns, because the callback uses it.
  if (file != INVALID_HANDLE_VALUE) platform::CloseHandle(file);
  return result;
}

// With a 32-character digest the trailer is 2 + 4 + 32 + 2 = 40 bytes. Empty text stores length 0,
// which ParseBlock reports as kBadMagic.
std::string MakeBlock(const std::string& json_text) {
  std::string out = json_text;
  const auto length = static_cast<std::uint32_t>(json_text.size());
  out.push_back(static_cast<char>(kMagic & 0xFF));
  out.push_back(static_cast<char>(kMagic >> 8));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  out += Md5Hex(json_text);
  out.push_back('\0');
  out.push_back('\0');
  return out;
}

}  // namespace config_block
