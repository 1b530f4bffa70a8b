// The parts of the 7z format that its reader (seven_zip_blocks.cc) and its
// writer (seven_zip_writer.cc) both name: the start header and the header's
// property ids.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::seven_zip {

// The start header: signature, version (0.4), its CRC, then where the next
// header lies (from the start header's end), its size and its CRC.
inline constexpr unsigned char kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
inline constexpr std::size_t kStartHeaderSize = 32;

// The LZMA2 coder's method id.
inline constexpr unsigned char kLzma2MethodId = 0x21;

// The header's property ids.
enum PropertyId : std::uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnpackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnpackSize = 0x0C,
  kNumUnpackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kName = 0x11,
  kMTime = 0x14,
  kAttributes = 0x15,
  kEncodedHeader = 0x17,
};

}  // namespace platform::seven_zip
