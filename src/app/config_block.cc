/*
 * Reads and builds the configuration block at the end of a host file. ReadBlock checks the
 * trailer's magic, length and digest before it returns the text. MakeBlock produces bytes that
 * ReadBlock accepts once appended.
 */
#include "src/app/config_block.h"

#include <cstring>
#include <fstream>

#include "base/md5.h"

namespace config_block {

ReadResult ReadBlock(const std::filesystem::path& host_file) {
  ReadResult result;
  std::ifstream in(host_file, std::ios::binary);
  // A file that cannot be opened keeps the default status kSizeFailed.
  if (!in) return result;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return result;
  if (static_cast<std::uint64_t>(size) < kTrailerSize) {
    result.status = ReadStatus::kTrailerFailed;
    return result;
  }
  unsigned char trailer[kTrailerSize];
  in.seekg(size - static_cast<std::streamoff>(kTrailerSize));
  if (!in.read(reinterpret_cast<char*>(trailer), kTrailerSize)) {
    result.status = ReadStatus::kTrailerFailed;
    return result;
  }
  // Both fields are little-endian: bytes F4 0E give 0x0EF4, and 64 00 00 00 give 100, so the block
  // starts at size − 140.
  const std::uint16_t magic = static_cast<std::uint16_t>(trailer[0] | (trailer[1] << 8));
  const std::uint32_t length = std::uint32_t(trailer[2]) | (std::uint32_t(trailer[3]) << 8) |
                               (std::uint32_t(trailer[4]) << 16) | (std::uint32_t(trailer[5]) << 24);
  if (magic != kMagic || length == 0) {
    result.status = ReadStatus::kBadMagic;
    return result;
  }
  // The sum is 64-bit, so a length near 0xFFFFFFFF cannot wrap; the check runs before the string
  // is allocated.
  if (static_cast<std::uint64_t>(length) + kTrailerSize > static_cast<std::uint64_t>(size)) {
    result.status = ReadStatus::kBlockFailed;
    return result;
  }
  std::string block(length, '\0');
  in.seekg(size - static_cast<std::streamoff>(kTrailerSize) - static_cast<std::streamoff>(length));
  if (!in.read(block.data(), length)) {
    result.status = ReadStatus::kBlockFailed;
    return result;
  }
  std::string expected(reinterpret_cast<const char*>(trailer + 6), 32);
  std::string actual = Md5Hex(block);
  bool same = true;
  for (int i = 0; i < 32; ++i) {
    char a = actual[i];
    char e = expected[i];
    // Only the stored digits are folded to upper case; Md5Hex's output is compared as it comes,
    // and every position is checked.
    if (e >= 'a' && e <= 'z') e = static_cast<char>(e - 'a' + 'A');
    if (a != e) same = false;
  }
  if (!same) {
    result.status = ReadStatus::kMd5Mismatch;
    return result;
  }
  result.status = ReadStatus::kOk;
  // Text after the block's first NUL is dropped; a block with no NUL is kept whole.
  result.json = block.substr(0, block.find('\0'));
  return result;
}

std::string MakeBlock(const std::string& json_text) {
  std::string out = json_text;
  const auto length = static_cast<std::uint32_t>(json_text.size());
  out.push_back(static_cast<char>(kMagic & 0xFF));
  out.push_back(static_cast<char>(kMagic >> 8));
  // The length is written low byte first, to match ReadBlock's decoding.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  out += Md5Hex(json_text);
  // The two NULs bring the trailer to 2 + 4 + 32 + 2 = 40 bytes, assuming a 32-digit digest.
  out.push_back('\0');
  out.push_back('\0');
  return out;
}

}  // namespace config_block
