// The install-configuration block appended to the program's file: the JSON
// text followed by a 40-byte trailer (magic 0x0EF4, the block length, the
// block's MD5 as 32 hexadecimal digits and a NUL, one spare byte).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

// Reads the block at the end of a file of `size` bytes (none: the file
// could not be opened or sized) through `read_at`, which fills `length`
// bytes from `offset` and says whether it could. A length beyond the file is
// refused before anything is allocated.
using ReadAt = std::function<bool(std::uint64_t offset, char* buffer, std::size_t length)>;
ReadResult ParseBlock(std::optional<std::uint64_t> size, const ReadAt& read_at);

// Reads the block at the end of a file of the machine, through its file
// calls (the program reads its own file by its own Windows path).
ReadResult ReadBlock(const std::wstring& windows_path);

// The bytes to append for a block: the text and its trailer.
std::string MakeBlock(const std::string& json_text);

}  // namespace config_block
