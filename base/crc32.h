// CRC-32 (IEEE 802.3, reflected, initial all ones, final complement): the
// value zlib's crc32 gives. The one implementation of the program.
#pragma once

#include <cstddef>
#include <cstdint>

// Continues a CRC over more bytes; start with Crc32Update(0, ...).
std::uint32_t Crc32Update(std::uint32_t crc, const void* bytes, std::size_t length);
