#include "platform/seven_zip_blocks.h"

#include <lzma.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/seven_zip_format.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform::seven_zip {

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const Bytef*>(data);
  while (size > 0) {
    const uInt n = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
    crc = static_cast<std::uint32_t>(::crc32(crc, p, n));
    p += n;
    size -= n;
  }
  return crc;
}

namespace {

// A header (or an encoded header's unpacked text) larger than this goes the
// archive library's way.
constexpr std::uint64_t kMaxHeaderBytes = 64u << 20;
// Counts beyond these are not followed either.
constexpr std::uint64_t kMaxFolders = 1u << 16;
constexpr std::uint64_t kMaxFiles = 1u << 22;

std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t Le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(Le32(p)) | static_cast<std::uint64_t>(Le32(p + 4)) << 32;
}

// Reads a header's bytes; every read is checked against the end.
class HeaderReader {
 public:
  HeaderReader(const unsigned char* data, std::size_t size) : p_(data), end_(data + size) {}

  bool Byte(std::uint8_t* out) {
    if (p_ >= end_) return false;
    *out = *p_++;
    return true;
  }

  // The format's variable-length number: the leading one bits of the first
  // byte count the bytes that follow (little-endian); the first byte's
  // other bits are the number's highest.
  bool Number(std::uint64_t* out) {
    std::uint8_t first = 0;
    if (!Byte(&first)) return false;
    std::uint64_t value = 0;
    std::uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        value |= static_cast<std::uint64_t>(first & (mask - 1)) << (8 * i);
        *out = value;
        return true;
      }
      std::uint8_t next = 0;
      if (!Byte(&next)) return false;
      value |= static_cast<std::uint64_t>(next) << (8 * i);
      mask >>= 1;
    }
    *out = value;
    return true;
  }

  // A number of things, at most `limit` (what is left of the text, for
  // things of a byte or more each, or a bound of the reader's own).
  bool Count(std::uint64_t* out, std::uint64_t limit) { return Number(out) && *out <= limit; }

  bool Uint32(std::uint32_t* out) {
    if (end_ - p_ < 4) return false;
    *out = Le32(p_);
    p_ += 4;
    return true;
  }

  bool Skip(std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(end_ - p_)) return false;
    p_ += size;
    return true;
  }

  bool Bytes(std::uint64_t size, const unsigned char** out) {
    if (size > static_cast<std::uint64_t>(end_ - p_)) return false;
    *out = p_;
    p_ += size;
    return true;
  }

  // `count` bits, the first in the first byte's highest bit.
  bool Bits(std::uint64_t count, std::vector<bool>* out) {
    if (count > static_cast<std::uint64_t>(end_ - p_) * 8) return false;
    out->assign(count, false);
    std::uint8_t byte = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i % 8 == 0) byte = *p_++;
      (*out)[i] = (byte & (0x80 >> (i % 8))) != 0;
    }
    return true;
  }

  // Either "all defined" or a bit per item, then a CRC for each defined one.
  bool Digests(std::uint64_t count, std::vector<std::optional<std::uint32_t>>* out) {
    std::uint8_t all = 0;
    if (!Byte(&all)) return false;
    std::vector<bool> defined;
    if (all != 0) {
      defined.assign(count, true);
    } else if (!Bits(count, &defined)) {
      return false;
    }
    out->assign(count, std::nullopt);
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!defined[i]) continue;
      std::uint32_t crc = 0;
      if (!Uint32(&crc)) return false;
      (*out)[i] = crc;
    }
    return true;
  }

  std::uint64_t left() const { return static_cast<std::uint64_t>(end_ - p_); }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

// A folder as the header states it, before it is placed in the file.
struct RawFolder {
  std::vector<unsigned char> method;  // the one coder's id
  std::vector<unsigned char> properties;
  std::uint64_t unpack_size = 0;
  std::optional<std::uint32_t> crc;
};

struct StreamsInfo {
  std::uint64_t pack_position = 0;  // after the signature header
  std::vector<std::uint64_t> pack_sizes;
  std::vector<RawFolder> folders;
  std::vector<std::uint64_t> substreams;  // per folder; 1 when not stated
  std::vector<std::uint64_t> sizes;       // every substream's, in order
  std::vector<std::optional<std::uint32_t>> crcs;  // every substream's
};

bool Fail(std::string* why, const char* text) {
  *why = text;
  return false;
}

// One coder, one stream in and out, no bonds: the only folder followed.
bool ReadFolder(HeaderReader& r, RawFolder* folder, std::string* why) {
  std::uint64_t coders = 0;
  if (!r.Number(&coders)) return Fail(why, "truncated folder");
  if (coders != 1) return Fail(why, "a folder of several coders");
  std::uint8_t flags = 0;
  if (!r.Byte(&flags)) return Fail(why, "truncated coder");
  // Bit 4: more than one stream; bit 7: alternative methods (never used).
  if ((flags & 0x10) != 0 || (flags & 0x80) != 0) return Fail(why, "a coder of several streams");
  const unsigned char* id = nullptr;
  if (!r.Bytes(flags & 0x0F, &id)) return Fail(why, "truncated coder");
  folder->method.assign(id, id + (flags & 0x0F));
  if ((flags & 0x20) != 0) {
    std::uint64_t size = 0;
    const unsigned char* props = nullptr;
    if (!r.Number(&size) || !r.Bytes(size, &props)) return Fail(why, "truncated coder properties");
    folder->properties.assign(props, props + size);
  }
  // One stream out: no bond pairs; one stream in: it is the packed stream.
  return true;
}

bool ReadStreamsInfo(HeaderReader& r, StreamsInfo* info, std::string* why) {
  std::uint8_t id = 0;
  if (!r.Byte(&id)) return Fail(why, "truncated streams");
  if (id == kPackInfo) {
    std::uint64_t count = 0;
    // One packed stream per folder is all that is followed.
    if (!r.Number(&info->pack_position) || !r.Count(&count, std::min<std::uint64_t>(kMaxFolders, r.left()))) {
      return Fail(why, "bad pack info");
    }
    for (;;) {
      if (!r.Byte(&id)) return Fail(why, "truncated pack info");
      if (id == kEnd) break;
      if (id == kSize) {
        info->pack_sizes.resize(count);
        for (auto& size : info->pack_sizes) {
          if (!r.Number(&size)) return Fail(why, "truncated pack sizes");
        }
      } else if (id == kCrc) {
        std::vector<std::optional<std::uint32_t>> ignored;
        if (!r.Digests(count, &ignored)) return Fail(why, "truncated pack digests");
      } else {
        return Fail(why, "unknown pack info");
      }
    }
    if (info->pack_sizes.size() != count) return Fail(why, "pack sizes missing");
    if (!r.Byte(&id)) return Fail(why, "truncated streams");
  }
  if (id == kUnpackInfo) {
    if (!r.Byte(&id) || id != kFolder) return Fail(why, "bad unpack info");
    std::uint64_t count = 0;
    std::uint8_t external = 0;
    if (!r.Count(&count, std::min<std::uint64_t>(kMaxFolders, r.left())) || !r.Byte(&external)) {
      return Fail(why, "bad folder count");
    }
    if (external != 0) return Fail(why, "folders kept elsewhere");
    info->folders.resize(count);
    for (auto& folder : info->folders) {
      if (!ReadFolder(r, &folder, why)) return false;
    }
    if (!r.Byte(&id) || id != kCodersUnpackSize) return Fail(why, "unpack sizes missing");
    for (auto& folder : info->folders) {
      if (!r.Number(&folder.unpack_size)) return Fail(why, "truncated unpack sizes");
    }
    for (;;) {
      if (!r.Byte(&id)) return Fail(why, "truncated unpack info");
      if (id == kEnd) break;
      if (id != kCrc) return Fail(why, "unknown unpack info");
      std::vector<std::optional<std::uint32_t>> crcs;
      if (!r.Digests(count, &crcs)) return Fail(why, "truncated folder digests");
      for (std::size_t i = 0; i < crcs.size(); ++i) info->folders[i].crc = crcs[i];
    }
    if (!r.Byte(&id)) return Fail(why, "truncated streams");
  }
  info->substreams.assign(info->folders.size(), 1);
  bool sizes_read = false;
  bool crcs_read = false;
  if (id == kSubStreamsInfo) {
    if (!r.Byte(&id)) return Fail(why, "truncated substreams");
    if (id == kNumUnpackStream) {
      std::uint64_t total = 0;
      for (auto& n : info->substreams) {
        if (!r.Count(&n, kMaxFiles)) return Fail(why, "bad substream count");
        total += n;
        if (total > kMaxFiles) return Fail(why, "too many substreams");
      }
      if (!r.Byte(&id)) return Fail(why, "truncated substreams");
    }
    if (id == kSize) {
      for (std::size_t f = 0; f < info->folders.size(); ++f) {
        if (info->substreams[f] == 0) continue;
        std::uint64_t sum = 0;
        for (std::uint64_t k = 0; k + 1 < info->substreams[f]; ++k) {
          std::uint64_t size = 0;
          if (!r.Number(&size)) return Fail(why, "truncated substream sizes");
          if (size > info->folders[f].unpack_size - sum) return Fail(why, "substreams larger than their folder");
          sum += size;
          info->sizes.push_back(size);
        }
        info->sizes.push_back(info->folders[f].unpack_size - sum);
      }
      sizes_read = true;
      if (!r.Byte(&id)) return Fail(why, "truncated substreams");
    }
    if (id == kCrc) {
      // Digests for the streams whose folder's own CRC does not stand for
      // them: all but the single stream of a folder with a CRC.
      std::uint64_t count = 0;
      for (std::size_t f = 0; f < info->folders.size(); ++f) {
        if (!(info->substreams[f] == 1 && info->folders[f].crc)) count += info->substreams[f];
      }
      std::vector<std::optional<std::uint32_t>> digests;
      if (!r.Digests(count, &digests)) return Fail(why, "truncated substream digests");
      std::size_t next = 0;
      for (std::size_t f = 0; f < info->folders.size(); ++f) {
        for (std::uint64_t k = 0; k < info->substreams[f]; ++k) {
          if (info->substreams[f] == 1 && info->folders[f].crc) {
            info->crcs.push_back(info->folders[f].crc);
          } else {
            info->crcs.push_back(digests[next++]);
          }
        }
      }
      crcs_read = true;
      if (!r.Byte(&id)) return Fail(why, "truncated substreams");
    }
    if (id != kEnd) return Fail(why, "unknown substream info");
    if (!r.Byte(&id)) return Fail(why, "truncated streams");
  }
  if (id != kEnd) return Fail(why, "unknown streams info");
  if (!sizes_read) {
    info->sizes.clear();
    for (std::size_t f = 0; f < info->folders.size(); ++f) {
      if (info->substreams[f] > 1) return Fail(why, "substream sizes missing");
      if (info->substreams[f] == 1) info->sizes.push_back(info->folders[f].unpack_size);
    }
  }
  if (!crcs_read) {
    info->crcs.clear();
    for (std::size_t f = 0; f < info->folders.size(); ++f) {
      for (std::uint64_t k = 0; k < info->substreams[f]; ++k) {
        info->crcs.push_back(info->substreams[f] == 1 ? info->folders[f].crc : std::nullopt);
      }
    }
  }
  return true;
}

// The dictionary size an LZMA2 coder's property byte states.
bool Lzma2Dictionary(const std::vector<unsigned char>& properties, std::uint32_t* size) {
  if (properties.size() != 1 || properties[0] > 40) return false;
  const unsigned bits = properties[0];
  *size = bits == 40 ? 0xFFFFFFFFu : (2u | (bits & 1u)) << (bits / 2 + 11);
  return true;
}

bool IsLzma2(const RawFolder& folder) { return folder.method.size() == 1 && folder.method[0] == kLzma2MethodId; }
bool IsLzma(const RawFolder& folder) {
  return folder.method.size() == 3 && folder.method[0] == 3 && folder.method[1] == 1 && folder.method[2] == 1;
}

// Decodes `in` with a raw LZMA or LZMA2 decoder into exactly `out.size()`
// bytes.
bool DecodeWhole(const lzma_filter* filters, const std::vector<unsigned char>& in, std::vector<unsigned char>* out) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return false;
  stream.next_in = in.data();
  stream.avail_in = in.size();
  stream.next_out = out->data();
  stream.avail_out = out->size();
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK && stream.avail_out > 0) {
    const std::size_t before = stream.avail_in + stream.avail_out;
    ret = lzma_code(&stream, LZMA_FINISH);
    if (ret == LZMA_OK && stream.avail_in + stream.avail_out == before) break;  // no progress
  }
  const bool whole = stream.avail_out == 0 && (ret == LZMA_OK || ret == LZMA_STREAM_END);
  lzma_end(&stream);
  return whole;
}

// Unpacks an encoded header: one folder of LZMA or LZMA2.
bool DecodeHeader(const StreamsInfo& info, std::uint64_t file_size, const ReadAt& read, std::vector<unsigned char>* text,
                  std::string* why) {
  if (info.folders.size() != 1 || info.pack_sizes.size() != 1) return Fail(why, "an encoded header of several folders");
  const RawFolder& folder = info.folders[0];
  const std::uint64_t offset = kStartHeaderSize + info.pack_position;
  const std::uint64_t size = info.pack_sizes[0];
  if (info.pack_position > file_size || size > file_size - std::min(file_size, offset) || size > kMaxHeaderBytes ||
      folder.unpack_size == 0 || folder.unpack_size > kMaxHeaderBytes) {
    return Fail(why, "an encoded header out of bounds");
  }
  std::vector<unsigned char> packed(static_cast<std::size_t>(size));
  if (!read(offset, packed.data(), packed.size())) return Fail(why, "cannot read the encoded header");
  lzma_options_lzma options{};
  lzma_filter filters[2] = {{LZMA_VLI_UNKNOWN, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (IsLzma(folder)) {
    if (folder.properties.size() != 5 || folder.properties[0] >= 9 * 5 * 5) return Fail(why, "bad header coder");
    const unsigned p = folder.properties[0];
    options.lc = p % 9;
    options.lp = (p / 9) % 5;
    options.pb = p / 45;
    options.dict_size = std::max<std::uint32_t>(Le32(folder.properties.data() + 1), LZMA_DICT_SIZE_MIN);
    filters[0].id = LZMA_FILTER_LZMA1;
  } else if (IsLzma2(folder)) {
    if (!Lzma2Dictionary(folder.properties, &options.dict_size)) return Fail(why, "bad header coder");
    filters[0].id = LZMA_FILTER_LZMA2;
  } else {
    return Fail(why, "a header packed with another method");
  }
  // The dictionary never needs to be larger than the text.
  options.dict_size = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(folder.unpack_size, LZMA_DICT_SIZE_MIN, std::max(options.dict_size, LZMA_DICT_SIZE_MIN)));
  text->assign(static_cast<std::size_t>(folder.unpack_size), 0);
  if (!DecodeWhole(filters, packed, text)) return Fail(why, "the encoded header does not unpack");
  if (folder.crc && Crc32(0, text->data(), text->size()) != *folder.crc) return Fail(why, "the header's CRC differs");
  return true;
}

bool ReadFilesInfo(HeaderReader& r, std::uint64_t streams, std::vector<bool>* has_stream, std::string* why) {
  std::uint64_t files = 0;
  if (!r.Count(&files, std::min(kMaxFiles, r.left() * 8 + streams))) return Fail(why, "bad file count");
  has_stream->assign(files, true);
  bool empty_read = false;
  for (;;) {
    std::uint64_t type = 0;
    if (!r.Number(&type)) return Fail(why, "truncated files");
    if (type == kEnd) break;
    std::uint64_t size = 0;
    if (!r.Number(&size) || size > r.left()) return Fail(why, "truncated file property");
    if (type == kEmptyStream) {
      if (empty_read) return Fail(why, "empty streams stated twice");
      const unsigned char* data = nullptr;
      r.Bytes(size, &data);
      HeaderReader bits(data, static_cast<std::size_t>(size));
      std::vector<bool> empty;
      if (!bits.Bits(files, &empty)) return Fail(why, "truncated empty streams");
      for (std::uint64_t i = 0; i < files; ++i) (*has_stream)[i] = !empty[i];
      empty_read = true;
    } else if (type == 0x10) {  // anti-items: deletions, not followed
      return Fail(why, "anti-items");
    } else {
      r.Skip(size);  // names, times, attributes: the archive library's
    }
  }
  const auto with_data = static_cast<std::uint64_t>(std::count(has_stream->begin(), has_stream->end(), true));
  if (with_data != streams) return Fail(why, "files and streams differ in number");
  return true;
}

}  // namespace

bool ReadLzma2Layout(std::uint64_t file_size, const ReadAt& read, ArchiveLayout* layout, std::string* why) {
  *layout = ArchiveLayout{};
  unsigned char start[kStartHeaderSize];
  if (file_size < kStartHeaderSize || !read(0, start, sizeof(start))) return Fail(why, "too short");
  if (std::memcmp(start, kSignature, sizeof(kSignature)) != 0 || start[6] != 0) return Fail(why, "not a 7z archive");
  if (Crc32(0, start + 12, 20) != Le32(start + 8)) return Fail(why, "the start header's CRC differs");
  const std::uint64_t next_offset = Le64(start + 12);
  const std::uint64_t next_size = Le64(start + 20);
  const std::uint64_t room = file_size - kStartHeaderSize;
  if (next_offset > room || next_size > room - next_offset || next_size == 0 || next_size > kMaxHeaderBytes) {
    return Fail(why, "the header lies outside the file");
  }
  std::vector<unsigned char> text(static_cast<std::size_t>(next_size));
  if (!read(kStartHeaderSize + next_offset, text.data(), text.size())) return Fail(why, "cannot read the header");
  if (Crc32(0, text.data(), text.size()) != Le32(start + 28)) return Fail(why, "the header's CRC differs");
  // An encoded header unpacks to the header (at most twice over).
  for (int round = 0; !text.empty() && text[0] == kEncodedHeader; ++round) {
    if (round == 2) return Fail(why, "headers nested too deep");
    HeaderReader r(text.data() + 1, text.size() - 1);
    StreamsInfo info;
    if (!ReadStreamsInfo(r, &info, why)) return false;
    std::vector<unsigned char> inner;
    if (!DecodeHeader(info, file_size, read, &inner, why)) return false;
    text = std::move(inner);
  }
  HeaderReader r(text.data(), text.size());
  std::uint8_t id = 0;
  if (!r.Byte(&id) || id != kHeader) return Fail(why, "no header");
  if (!r.Byte(&id)) return Fail(why, "truncated header");
  if (id == kArchiveProperties) {
    for (;;) {
      std::uint8_t type = 0;
      std::uint64_t size = 0;
      if (!r.Byte(&type)) return Fail(why, "truncated archive properties");
      if (type == kEnd) break;
      if (!r.Number(&size) || !r.Skip(size)) return Fail(why, "truncated archive properties");
    }
    if (!r.Byte(&id)) return Fail(why, "truncated header");
  }
  if (id == kAdditionalStreamsInfo) return Fail(why, "additional streams");
  StreamsInfo info;
  if (id == kMainStreamsInfo) {
    if (!ReadStreamsInfo(r, &info, why)) return false;
    if (!r.Byte(&id)) return Fail(why, "truncated header");
  }
  if (info.folders.empty()) return Fail(why, "no folders");
  if (info.pack_sizes.size() != info.folders.size()) return Fail(why, "folders and packed streams differ in number");
  std::vector<bool> has_stream;
  if (id == kFilesInfo) {
    if (!ReadFilesInfo(r, info.sizes.size(), &has_stream, why)) return false;
    if (!r.Byte(&id)) return Fail(why, "truncated header");
  }
  if (id != kEnd) return Fail(why, "unknown header property");
  if (has_stream.empty()) return Fail(why, "no files");
  // Place the folders' packed streams in the file, one after the other.
  if (info.pack_position > room) return Fail(why, "packed streams outside the file");
  std::uint64_t offset = kStartHeaderSize + info.pack_position;
  std::size_t next_stream = 0;
  for (std::size_t f = 0; f < info.folders.size(); ++f) {
    const RawFolder& raw = info.folders[f];
    FolderLayout folder;
    if (!IsLzma2(raw) || !Lzma2Dictionary(raw.properties, &folder.dictionary)) return Fail(why, "a folder not of LZMA2");
    folder.pack_offset = offset;
    folder.pack_size = info.pack_sizes[f];
    if (folder.pack_size == 0 || folder.pack_size > file_size - offset) return Fail(why, "a packed stream outside the file");
    offset += folder.pack_size;
    folder.unpack_size = raw.unpack_size;
    for (std::uint64_t k = 0; k < info.substreams[f]; ++k, ++next_stream) {
      folder.streams.push_back(info.sizes[next_stream]);
      folder.crcs.push_back(info.crcs[next_stream]);
    }
    if (folder.streams.empty()) return Fail(why, "a folder without files");
    layout->folders.push_back(std::move(folder));
  }
  layout->has_stream = std::move(has_stream);
  return true;
}

bool CutLzma2Folder(const FolderLayout& folder, const ReadAt& read, std::uint64_t min_piece, std::vector<Piece>* pieces,
                    std::string* why) {
  pieces->clear();
  const std::uint64_t end = folder.pack_offset + folder.pack_size;
  std::uint64_t at = folder.pack_offset;
  std::uint64_t unpacked = 0;
  Piece piece;
  piece.pack_offset = at;
  bool first = true;
  // Chunk headers are read through a window of a few KiB: a chunk of 64 KiB
  // takes a read of its own, many small chunks share one.
  std::vector<unsigned char> window(4096);
  std::uint64_t window_at = 0;
  std::size_t window_size = 0;
  unsigned char head[6];
  for (;;) {
    if (at >= end) return Fail(why, "the stream ends without its end mark");
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof(head), end - at));
    if (at < window_at || at + want > window_at + window_size) {
      window_size = static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), end - at));
      window_at = at;
      if (!read(at, window.data(), window_size)) return Fail(why, "cannot read the stream");
    }
    std::memcpy(head, window.data() + (at - window_at), want);
    const unsigned control = head[0];
    if (control == 0x00) {
      if (at + 1 != end) return Fail(why, "data after the stream's end mark");
      if (first) return Fail(why, "an empty stream");
      piece.pack_size = end - piece.pack_offset;
      piece.unpack_size = unpacked - piece.unpack_offset;
      piece.last = true;
      pieces->push_back(piece);
      break;
    }
    std::uint64_t header = 0;
    std::uint64_t data = 0;
    std::uint64_t out = 0;
    bool block_start = false;
    if (control == 0x01 || control == 0x02) {
      if (want < 3) return Fail(why, "truncated chunk");
      header = 3;
      data = out = ((static_cast<std::uint64_t>(head[1]) << 8) | head[2]) + 1;
    } else if (control >= 0x80) {
      const unsigned reset = (control >> 5) & 3;
      header = reset >= 2 ? 6 : 5;
      if (want < header) return Fail(why, "truncated chunk");
      out = ((static_cast<std::uint64_t>(control & 0x1F) << 16) | (static_cast<std::uint64_t>(head[1]) << 8) | head[2]) + 1;
      data = ((static_cast<std::uint64_t>(head[3]) << 8) | head[4]) + 1;
      // Dictionary reset with new properties: the block needs nothing
      // before it.
      block_start = reset == 3;
    } else {
      return Fail(why, "a bad chunk");
    }
    if (first && !block_start) {
      // The stream's first chunk resets the dictionary; one that does not
      // set the properties too is left to the archive library.
      return Fail(why, "a stream that does not start a block");
    }
    if (block_start && !first && unpacked - piece.unpack_offset >= min_piece) {
      piece.pack_size = at - piece.pack_offset;
      piece.unpack_size = unpacked - piece.unpack_offset;
      pieces->push_back(piece);
      piece = Piece{};
      piece.pack_offset = at;
      piece.unpack_offset = unpacked;
    }
    first = false;
    if (header + data > end - at) return Fail(why, "a chunk beyond the stream");
    at += header + data;
    unpacked += out;
    if (unpacked > folder.unpack_size) return Fail(why, "more data than the folder states");
  }
  if (unpacked != folder.unpack_size) return Fail(why, "less data than the folder states");
  return true;
}

namespace {

constexpr std::size_t kInBlock = 1 << 20;
constexpr std::uint64_t kMaxDictionaryBytes = 256u << 20;
// The decoders hand their bytes to the writer in buffers of this size, at
// most this many per decoder at once (in their hands or queued).
constexpr std::size_t kOutBlock = 1 << 20;
constexpr std::size_t kBuffersPerDecoder = 2;

// A CRC-32 of a run of one stream's bytes.
struct Segment {
  std::uint64_t start = 0;  // in the stream
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

ArchiveError Failure(DWORD code, std::string message) { return ArchiveError{code, std::move(message)}; }

// The shared state of one folder's unpacking: decoders, one per piece at a
// time, fill buffers of a fixed pool with the piece's bytes and queue them;
// the writer (the thread that called Run) takes them in the order queued,
// creates, writes and closes the files and hands each buffer back. A
// decoder with no free buffer waits, so the bytes between the two sides
// stay within the pool. The first failure on either side stops both:
// decoders end at their next buffer or their next read, the writer at its
// next buffer, and Run returns only once every decoder has ended.
class FolderJob {
 public:
  FolderJob(const std::wstring& archive_path, const FolderLayout& folder, const std::vector<Piece>& pieces,
            const FolderTargets& targets,
            const std::function<void(std::uint64_t, const void*, std::size_t)>& read_bytes)
      : archive_path_(archive_path), folder_(folder), pieces_(pieces), targets_(targets), read_bytes_(read_bytes) {
    starts_.reserve(folder.streams.size());
    std::uint64_t at = 0;
    for (std::uint64_t size : folder.streams) {
      starts_.push_back(at);
      at += size;
    }
    segments_.resize(folder.streams.size());
  }

  ArchiveError Run(unsigned threads) {
    // Each decoder holds a dictionary: together they stay within a bound
    // (7-Zip's blocks are four dictionaries long, so a folder of 32 MiB
    // dictionaries runs 8 at once).
    const std::uint64_t dictionary = std::max<std::uint64_t>(folder_.dictionary, LZMA_DICT_SIZE_MIN);
    const auto by_memory = static_cast<unsigned>(std::max<std::uint64_t>(1, kMaxDictionaryBytes / dictionary));
    threads = std::max(1u, std::min({threads, by_memory, static_cast<unsigned>(pieces_.size())}));
    pool_.reserve(threads * kBuffersPerDecoder);
    for (std::size_t i = 0; i < threads * kBuffersPerDecoder; ++i) {
      pool_.emplace_back(new unsigned char[kOutBlock]);
      free_.push_back(pool_.back().get());
    }
    outputs_.reserve(pieces_.size());
    for (std::size_t i = 0; i < pieces_.size(); ++i) outputs_.push_back(std::make_unique<Output>(*this));
    {
      Decoders decoders(*this, threads);
      for (unsigned t = 0; t < threads; ++t) {
        if (!decoders.Start()) break;
      }
      Write();
      // A failure of the writer stops the decoders; `decoders` waits for
      // them, then every file left open is closed.
    }
    outputs_.clear();
    if (error_) return error_;
    // Every stream's CRC, from its runs in order.
    for (std::size_t s = 0; s < folder_.streams.size(); ++s) {
      if (!folder_.crcs[s]) continue;
      auto& runs = segments_[s];
      std::sort(runs.begin(), runs.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
      std::uint32_t crc = 0;
      std::uint64_t covered = 0;
      for (const Segment& run : runs) {
        if (run.start != covered) break;
        crc = static_cast<std::uint32_t>(::crc32_combine(crc, run.crc, static_cast<z_off_t>(run.size)));
        covered += run.size;
      }
      if (covered != folder_.streams[s] || crc != *folder_.crcs[s]) {
        return Failure(ERROR_INVALID_DATA, fmt::format("{}: CRC error in {}", WideToUtf8(archive_path_), targets_.names[s]));
      }
    }
    return {};
  }

 private:
  // Bytes of a piece on their way from its decoder to the writer: a buffer
  // of the pool, or none for the mark that the piece is whole.
  struct Filled {
    std::size_t piece = 0;
    std::uint64_t at = 0;  // in the folder's data
    unsigned char* data = nullptr;
    std::size_t size = 0;
  };

  // The decoding threads, joined when the scope ends (after a stop, when
  // the writer gave up early).
  class Decoders {
   public:
    Decoders(FolderJob& job, unsigned count) : job_(job) { threads_.reserve(count); }
    ~Decoders() {
      job_.Stop({});  // nothing when they all ended
      for (auto& t : threads_) t.join();
    }
    Decoders(const Decoders&) = delete;
    Decoders& operator=(const Decoders&) = delete;

    bool Start() {
      {
        std::lock_guard<std::mutex> lock(job_.mu_);
        ++job_.decoding_;
      }
      try {
        threads_.emplace_back([this] { job_.Decoder(); });
        return true;
      } catch (const std::exception&) {  // no thread (or no room to keep one)
        job_.Stop(Failure(ERROR_NOT_ENOUGH_MEMORY, "cannot start a decoding thread"));
        std::lock_guard<std::mutex> lock(job_.mu_);
        --job_.decoding_;
        job_.filled_.notify_all();
        return false;
      }
    }

   private:
    FolderJob& job_;
    std::vector<std::thread> threads_;
  };

  // Keeps the first failure and wakes both sides; an empty error only
  // wakes them (once the writer is done).
  void Stop(ArchiveError e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (e && !error_) error_ = std::move(e);
    stop_.store(true);
    filled_.notify_all();
    freed_.notify_all();
  }

  void Decoder() {
    for (;;) {
      const std::size_t index = next_.fetch_add(1);
      if (index >= pieces_.size() || stop_.load()) break;
      if (ArchiveError e = Decode(index)) {
        Stop(std::move(e));
        break;
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    --decoding_;
    filled_.notify_all();
  }

  // A free buffer of the pool; null once stopped.
  unsigned char* Take() {
    std::unique_lock<std::mutex> lock(mu_);
    freed_.wait(lock, [this] { return !free_.empty() || stop_.load(); });
    if (stop_.load()) return nullptr;
    unsigned char* buffer = free_.back();
    free_.pop_back();
    return buffer;
  }

  void Give(unsigned char* buffer) {
    if (buffer == nullptr) return;
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(buffer);
    freed_.notify_one();
  }

  void Queue(const Filled& filled) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(filled);
    filled_.notify_one();
  }

  // The writer's side: runs until every decoder has ended and the queue is
  // empty, or until the first failure.
  void Write() {
    for (;;) {
      Filled filled;
      {
        std::unique_lock<std::mutex> lock(mu_);
        filled_.wait(lock, [this] { return !queue_.empty() || decoding_ == 0 || stop_.load(); });
        if (stop_.load() || queue_.empty()) return;
        filled = queue_.front();
        queue_.pop_front();
      }
      Output& output = *outputs_[filled.piece];
      ArchiveError e = filled.data != nullptr ? output.Write(filled.at, filled.data, filled.size) : output.Close();
      Give(filled.data);
      if (e) {
        Stop(std::move(e));
        return;
      }
    }
  }

  ArchiveError DataError(const std::string& what) {
    return Failure(ERROR_INVALID_DATA, fmt::format("{} is damaged: {}", WideToUtf8(archive_path_), what));
  }

  // Writes a piece's decoded bytes at `at` in the folder's data into the
  // files they belong to, keeping each run's CRC. The writer's own.
  class Output {
   public:
    explicit Output(FolderJob& job) : job_(job) {}
    ~Output() { Close(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    ArchiveError Write(std::uint64_t at, const unsigned char* data, std::size_t size) {
      while (size > 0) {
        if (stream_ == kNone || at >= job_.starts_[stream_] + job_.folder_.streams[stream_]) {
          if (auto e = Switch(at)) return e;
          continue;
        }
        const std::uint64_t in_stream = at - job_.starts_[stream_];
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, job_.folder_.streams[stream_] - in_stream));
        if (in_stream != position_) {
          LARGE_INTEGER to;
          to.QuadPart = static_cast<LONGLONG>(in_stream);
          if (!SetFilePointerEx(file_, to, nullptr, FILE_BEGIN)) return WriteError();
          position_ = in_stream;
        }
        std::size_t left = n;
        const unsigned char* p = data;
        while (left > 0) {
          DWORD put = 0;
          const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
          if (!WriteFile(file_, p, chunk, &put) || put == 0) return WriteError();
          p += put;
          left -= put;
        }
        if (job_.folder_.crcs[stream_]) run_.crc = Crc32(run_.crc, data, n);
        run_.size += n;
        position_ += n;
        at += n;
        data += n;
        size -= n;
      }
      return {};
    }

    // Ends the run in the current file.
    ArchiveError Close() {
      if (stream_ == kNone) return {};
      const std::size_t stream = stream_;
      stream_ = kNone;
      job_.segments_[stream].push_back(run_);
      HANDLE file = file_;
      file_ = INVALID_HANDLE_VALUE;
      const std::wstring& path = job_.targets_.paths[stream];
      if (!CloseHandle(file)) {
        DWORD e = GetLastError();
        return Failure(e, fmt::format("cannot write {} (error {})", WideToUtf8(path), e));
      }
      // The 7z format keeps Unix permissions beside the Windows attributes:
      // a program packed with its execute bits can be started.
      if (!job_.targets_.made[stream] && job_.targets_.executable[stream]) {
        if (auto host = HostPath(path)) ::chmod(host->c_str(), 0755);
      }
      return {};
    }

   private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    ArchiveError Switch(std::uint64_t at) {
      if (auto e = Close()) return e;
      // The stream that holds `at` (streams of no bytes hold nothing).
      auto it = std::upper_bound(job_.starts_.begin(), job_.starts_.end(), at);
      std::size_t s = static_cast<std::size_t>(it - job_.starts_.begin()) - 1;
      while (s < job_.folder_.streams.size() && job_.folder_.streams[s] == 0) ++s;
      if (s >= job_.folder_.streams.size()) {
        return Failure(ERROR_INVALID_DATA, "more data than the folder states");
      }
      const std::wstring& path = job_.targets_.paths[s];
      const bool made = job_.targets_.made[s];
      HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, made ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0, nullptr,
                             made ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return Failure(e, fmt::format("cannot {} {} (error {})", made ? "open" : "create", WideToUtf8(path), e));
      }
      file_ = h;
      stream_ = s;
      run_ = Segment{at - job_.starts_[s], 0, 0};
      position_ = 0;  // a fresh handle points at the file's start
      return {};
    }

    ArchiveError WriteError() {
      DWORD e = GetLastError();
      return Failure(e, fmt::format("cannot write {} (error {})", WideToUtf8(job_.targets_.paths[stream_]), e));
    }

    FolderJob& job_;
    std::size_t stream_ = kNone;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::uint64_t position_ = 0;  // in the stream's file
    Segment run_;
  };

  // Decodes piece `index` into buffers of the pool and queues them, then
  // the mark that the piece is whole. Nothing is queued after a failure.
  ArchiveError Decode(std::size_t index) {
    const Piece& piece = pieces_[index];
    HANDLE in = CreateFileW(archive_path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      return Failure(e, fmt::format("cannot open the archive {} (error {})", WideToUtf8(archive_path_), e));
    }
    struct CloseIn {
      HANDLE h;
      ~CloseIn() { CloseHandle(h); }
    } close_in{in};
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(piece.pack_offset);
    if (!SetFilePointerEx(in, to, nullptr, FILE_BEGIN)) {
      DWORD e = GetLastError();
      return Failure(e, fmt::format("cannot read the archive {} (error {})", WideToUtf8(archive_path_), e));
    }
    lzma_options_lzma options{};
    // The dictionary never needs to be larger than the piece's data.
    options.dict_size = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
        piece.unpack_size, LZMA_DICT_SIZE_MIN, std::max<std::uint32_t>(folder_.dictionary, LZMA_DICT_SIZE_MIN)));
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return Failure(ERROR_NOT_ENOUGH_MEMORY, "out of memory");
    struct EndStream {
      lzma_stream* s;
      ~EndStream() { lzma_end(s); }
    } end_stream{&stream};
    std::unique_ptr<unsigned char[]> in_buffer(new unsigned char[kInBlock]);
    // The buffer being filled, back to the pool unless queued.
    struct Held {
      FolderJob& job;
      unsigned char* buffer = nullptr;
      ~Held() { job.Give(buffer); }
    } out{*this};
    std::uint64_t read = 0;       // of the piece's packed bytes
    std::uint64_t written = 0;    // of its unpacked bytes, queued or in `out`
    bool end_mark_given = false;  // a piece before the last gets an end mark of its own
    lzma_ret ret = LZMA_OK;
    while (ret != LZMA_STREAM_END) {
      if (out.buffer == nullptr) {
        out.buffer = Take();
        if (out.buffer == nullptr) return {};  // stopped
        stream.next_out = out.buffer;
        stream.avail_out = kOutBlock;
      }
      if (stop_.load()) return {};
      if (stream.avail_in == 0) {
        if (read < piece.pack_size) {
          const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(kInBlock, piece.pack_size - read));
          DWORD got = 0;
          if (!ReadFile(in, in_buffer.get(), want, &got)) {
            DWORD e = GetLastError();
            return Failure(e, fmt::format("cannot read the archive {} (error {})", WideToUtf8(archive_path_), e));
          }
          if (got == 0) return DataError("the archive ends early");
          if (read_bytes_) read_bytes_(piece.pack_offset + read, in_buffer.get(), got);
          read += got;
          stream.next_in = in_buffer.get();
          stream.avail_in = got;
        } else if (!piece.last && !end_mark_given) {
          in_buffer[0] = 0x00;
          stream.next_in = in_buffer.get();
          stream.avail_in = 1;
          end_mark_given = true;
        }
      }
      const std::size_t avail_before = stream.avail_in;
      const std::size_t out_before = stream.avail_out;
      ret = lzma_code(&stream, stream.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
      if (ret != LZMA_OK && ret != LZMA_STREAM_END) return DataError("bad LZMA2 data");
      const std::size_t produced = kOutBlock - stream.avail_out;
      if (stream.avail_out == 0 || ret == LZMA_STREAM_END) {
        if (written + produced > piece.unpack_size) return DataError("more data than a block states");
        if (produced > 0) {
          Queue(Filled{index, piece.unpack_offset + written, out.buffer, produced});
          out.buffer = nullptr;
        }
        written += produced;
      } else if (stream.avail_in == avail_before && stream.avail_out == out_before) {
        return DataError("the data ends early");
      }
    }
    if (stream.avail_in != 0 || read != piece.pack_size) return DataError("data after a block's end");
    if (written != piece.unpack_size) return DataError("less data than a block states");
    Queue(Filled{index, 0, nullptr, 0});
    return {};
  }

  const std::wstring& archive_path_;
  const FolderLayout& folder_;
  const std::vector<Piece>& pieces_;
  const FolderTargets& targets_;
  const std::function<void(std::uint64_t, const void*, std::size_t)>& read_bytes_;
  std::vector<std::uint64_t> starts_;  // each stream's offset in the folder's data
  std::atomic<std::size_t> next_{0};   // the next piece to take
  std::atomic<bool> stop_{false};      // set under mu_: a failure, or the writer is done
  std::vector<std::unique_ptr<unsigned char[]>> pool_;  // the buffers, owned here

  std::mutex mu_;
  std::condition_variable filled_;   // the writer waits for a buffer or the decoders' end
  std::condition_variable freed_;    // decoders wait for a free buffer
  ArchiveError error_;               // guarded by mu_: the first failure
  std::vector<unsigned char*> free_;  // guarded by mu_: buffers of the pool no one holds
  std::deque<Filled> queue_;         // guarded by mu_: buffers for the writer, in order
  unsigned decoding_ = 0;            // guarded by mu_: decoders started and not ended

  // The writer's own.
  std::vector<std::unique_ptr<Output>> outputs_;  // one per piece
  std::vector<std::vector<Segment>> segments_;    // each stream's runs
};

}  // namespace

bool AcrossPieces(const FolderLayout& folder, const std::vector<Piece>& pieces, std::size_t stream) {
  std::uint64_t start = 0;
  for (std::size_t s = 0; s < stream; ++s) start += folder.streams[s];
  return AcrossPieces(pieces, start, folder.streams[stream]);
}

bool AcrossPieces(const std::vector<Piece>& pieces, std::uint64_t start, std::uint64_t size) {
  const std::uint64_t end = start + size;
  for (const Piece& piece : pieces) {
    if (piece.unpack_offset > start && piece.unpack_offset < end) return true;
  }
  return false;
}

ArchiveError UnpackFolder(const std::wstring& archive_path, const FolderLayout& folder, const std::vector<Piece>& pieces,
                          const FolderTargets& targets, unsigned threads,
                          const std::function<void(std::uint64_t offset, const void* data, std::size_t size)>& read_bytes) {
  const std::size_t n = folder.streams.size();
  if (targets.paths.size() != n || targets.names.size() != n || targets.made.size() != n ||
      targets.executable.size() != n) {
    return Failure(ERROR_INVALID_DATA, "files and streams differ in number");
  }
  FolderJob job(archive_path, folder, pieces, targets, read_bytes);
  return job.Run(threads);
}

}  // namespace platform::seven_zip
