// 7z archives from outside (components, a newer installer's images): the
// layout the kit reads to unpack a folder's LZMA2 blocks on several
// threads, and the cut of each folder at its blocks.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/seven_zip_blocks.h"

using namespace platform::seven_zip;

namespace {

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t Le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  // The header's and the start header's CRCs are set right, so that the
  // changes reach the header's reading instead of stopping at its CRC.
  std::vector<std::uint8_t> bytes(input, input + size);
  if (size >= 32) {
    const std::uint64_t offset = Le64(&bytes[12]);
    const std::uint64_t length = Le64(&bytes[20]);
    if (offset <= size - 32 && length <= size - 32 - offset) {
      PutLe32(&bytes[28], Crc32(0, &bytes[32 + offset], static_cast<std::size_t>(length)));
    }
    PutLe32(&bytes[8], Crc32(0, &bytes[12], 20));
  }
  const std::uint8_t* data = bytes.data();
  const ReadAt read = [data, size](std::uint64_t offset, void* out, std::size_t n) {
    if (offset > size || n > size - offset) return false;
    std::memcpy(out, data + offset, n);
    return true;
  };
  ArchiveLayout layout;
  std::string why;
  if (!ReadLzma2Layout(size, read, &layout, &why)) return 0;
  std::size_t streams = 0;
  for (const FolderLayout& folder : layout.folders) {
    if (folder.pack_offset + folder.pack_size > size) __builtin_trap();
    std::uint64_t sum = 0;
    for (std::uint64_t s : folder.streams) sum += s;
    if (sum != folder.unpack_size || folder.crcs.size() != folder.streams.size()) __builtin_trap();
    streams += folder.streams.size();
    std::vector<Piece> pieces;
    if (!CutLzma2Folder(folder, read, 1, &pieces, &why)) continue;
    std::uint64_t pack = folder.pack_offset;
    std::uint64_t unpack = 0;
    for (const Piece& p : pieces) {
      if (p.pack_offset != pack || p.unpack_offset != unpack) __builtin_trap();
      pack += p.pack_size;
      unpack += p.unpack_size;
    }
    if (pack != folder.pack_offset + folder.pack_size || unpack != folder.unpack_size || !pieces.back().last) {
      __builtin_trap();
    }
  }
  if (static_cast<std::size_t>(std::count(layout.has_stream.begin(), layout.has_stream.end(), true)) != streams) {
    __builtin_trap();
  }
  return 0;
}
