// The install-configuration block appended to the program's file: the JSON
// text followed by a 40-byte trailer (magic 0x0EF4, the block length, the
// block's MD5 as 32 hexadecimal digits and a NUL, one spare byte).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace config_block {

constexpr std::uint16_t kMagic = 0x0EF4;
constexpr std::size_t kTrailerSize = 40;

enum class ReadStatus {
  kOk,
  kSizeFailed,     // the file could not be opened or sized
  kTrailerFailed,  // the last 40 bytes could not be read
  kBadMagic,       // no trailer, or a zero length
  kBlockFailed,    // the block could not be read (or its length exceeds the file)
  kMd5Mismatch,
};

struct ReadResult {
  ReadStatus status = ReadStatus::kSizeFailed;
  // The block's text up to its first NUL.
  std::string json;
};

// Reads the block at the end of a host file. A length beyond the file is
// refused before anything is allocated.
ReadResult ReadBlock(const std::filesystem::path& host_file);

// The bytes to append for a block: the text and its trailer.
std::string MakeBlock(const std::string& json_text);

}  // namespace config_block
