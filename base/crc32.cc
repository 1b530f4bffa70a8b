/*
 * Feeds zlib's crc32 in chunks of at most 0x40000000 bytes so that each length fits its uInt
 * parameter, carrying the running value between calls.
 */
#include "base/crc32.h"

#include <zlib.h>

std::uint32_t Crc32Update(std::uint32_t crc, const void* bytes, std::size_t length) {
  const auto* p = static_cast<const Bytef*>(bytes);
  uLong value = crc;
  while (length > 0) {
    uInt n = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
    value = crc32(value, p, n);
    p += n;
    length -= n;
  }
  return static_cast<std::uint32_t>(value);
}
