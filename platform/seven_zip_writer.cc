// The 7z writer: one solid folder of every file's data, one LZMA2 coder,
// its stream cut in blocks that each start with a fresh dictionary (as 7-Zip
// packs large data), so that readers can decode the blocks side by side
// (seven_zip_blocks.h). The blocks are packed on several threads; the file
// data is read once, in the items' order, on the calling thread. Every coder
// takes its block in steps and looks between two steps whether the writing
// goes on, so that a stop (the progress callback's, or a failure) ends a
// block being packed within a step, not at the block's end.
//
// The archive's layout, as the 7z format has it: the 32-byte start header
// (signature, version, where the header lies and its CRC), the packed data,
// the packed header, then the small record that says how the header is
// packed. The start header is written last, over the placeholder written
// first (ArchiveSink::WriteAt).
#include <lzma.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "platform/seven_zip_archive.h"
#include "platform/seven_zip_blocks.h"
#include "platform/seven_zip_format.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform::seven_zip {
namespace {

// LZMA2 at level 6 (an 8 MiB dictionary), as the kit always packed.
constexpr std::uint32_t kPreset = 6;
constexpr std::uint32_t kDictionary = 8u << 20;
constexpr std::uint32_t kMinDictionary = 1u << 16;
constexpr unsigned kMaxThreads = 4;  // each encoder holds about 94 MiB at level 6
constexpr std::size_t kReadChunk = 1 << 20;

// Windows attributes, with the 7z format's Unix extension: the file's mode
// in the high 16 bits, flagged by 0x8000.
constexpr std::uint32_t kAttributeDirectory = 0x10;
constexpr std::uint32_t kAttributeArchive = 0x20;
constexpr std::uint32_t kAttributeUnixExtension = 0x8000;

ArchiveError Error(DWORD code, std::string message) { return ArchiveError{code, std::move(message)}; }

ArchiveError Cancelled() { return Error(ERROR_CANCELLED, "compression cancelled"); }

// Whether the writing goes on: asked by the reading thread after each read
// and by the coders after each step, one call of the progress callback at a
// time. Once it said no, or a failure stopped the writing, every ask is no.
class Going {
 public:
  explicit Going(const std::function<bool(std::uint64_t)>& progress) : progress_(progress) {}
  Going(const Going&) = delete;
  Going& operator=(const Going&) = delete;

  // Counts `more_read` bytes read (0 from a coder) and asks the callback.
  bool Ask(std::uint64_t more_read) {
    if (stopped_.load(std::memory_order_acquire)) return false;
    if (!progress_) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    read_ += more_read;
    if (stopped_.load(std::memory_order_acquire)) return false;
    if (!progress_(read_)) Stop();
    return !stopped_.load(std::memory_order_acquire);
  }
  void Stop() { stopped_.store(true, std::memory_order_release); }

 private:
  const std::function<bool(std::uint64_t)>& progress_;
  std::mutex mutex_;  // one call of the callback at a time; guards read_
  std::uint64_t read_ = 0;
  std::atomic<bool> stopped_{false};
};

// A header's bytes as the format writes them.
class HeaderBytes {
 public:
  void Byte(unsigned char b) { bytes_.push_back(b); }
  // The format's variable-length number: the first byte's leading one bits
  // count the bytes that follow (little-endian), its other bits hold the
  // number's highest bits.
  void Number(std::uint64_t value) {
    unsigned char first = 0;
    unsigned char mask = 0x80;
    int extra = 0;
    for (; extra < 8; ++extra) {
      if (value < (std::uint64_t{1} << (7 * (extra + 1)))) {
        first |= static_cast<unsigned char>(value >> (8 * extra));
        break;
      }
      first |= mask;
      mask >>= 1;
    }
    Byte(first);
    for (int i = 0; i < extra; ++i) Byte(static_cast<unsigned char>(value >> (8 * i)));
  }
  // `bytes` bytes of `v`, little-endian.
  void Le(std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) Byte(static_cast<unsigned char>(v >> (8 * i)));
  }
  void Append(const std::string& raw) { bytes_.insert(bytes_.end(), raw.begin(), raw.end()); }
  void Bits(const std::vector<bool>& bits) {
    unsigned char b = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
      if (bits[i]) b |= static_cast<unsigned char>(0x80 >> (i % 8));
      if (i % 8 == 7 || i + 1 == bits.size()) {
        Byte(b);
        b = 0;
      }
    }
  }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

// The LZMA2 property byte of the smallest dictionary size it can name that
// holds `dictionary`: sizes 2^n and 3 * 2^(n-1), from 4 KiB.
unsigned char DictionaryProperty(std::uint32_t dictionary) {
  for (unsigned p = 0; p < 40; ++p) {
    const std::uint64_t size = std::uint64_t{2u | (p & 1u)} << (p / 2 + 11);
    if (size >= dictionary) return static_cast<unsigned char>(p);
  }
  return 40;
}

// The dictionary for `data` bytes: the level's, or less for less data.
std::uint32_t DictionaryFor(std::uint64_t data) {
  std::uint32_t d = kMinDictionary;
  while (d < kDictionary && d < data) d <<= 1;
  return d;
}

// Packs one block as a raw LZMA2 stream ending with its end mark, taking
// its bytes `step` at a time; between two steps `going` (when given) says
// whether to go on.
ArchiveError PackBlock(const unsigned char* in, std::size_t size, std::uint32_t dictionary,
                       std::vector<unsigned char>* out, Going* going = nullptr, std::size_t step = 0) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, kPreset)) return Error(ERROR_WRITE_FAULT, "the LZMA2 encoder has no level 6");
  options.dict_size = dictionary;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  struct End {
    lzma_stream* s;
    ~End() { lzma_end(s); }
  } end{&stream};
  const lzma_ret init = lzma_raw_encoder(&stream, filters);
  if (init != LZMA_OK) {
    return init == LZMA_MEM_ERROR ? Error(ERROR_NOT_ENOUGH_MEMORY, "out of memory for the LZMA2 encoder")
                                  : Error(ERROR_WRITE_FAULT, fmt::format("the LZMA2 encoder failed ({})", +init));
  }
  // Incompressible data grows by a few bytes per 64 KiB chunk.
  out->resize(size + size / 16 + 4096);
  if (going == nullptr || step == 0) step = size;
  std::size_t fed = 0;
  stream.next_in = in;
  stream.avail_in = 0;
  stream.next_out = out->data();
  stream.avail_out = out->size();
  for (;;) {
    if (stream.avail_in == 0 && fed < size) {
      if (fed > 0 && going != nullptr && !going->Ask(0)) return Cancelled();
      const std::size_t n = std::min(step, size - fed);
      stream.next_in = in + fed;
      stream.avail_in = n;
      fed += n;
    }
    const lzma_ret r = lzma_code(&stream, fed == size ? LZMA_FINISH : LZMA_RUN);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) {
      return r == LZMA_MEM_ERROR ? Error(ERROR_NOT_ENOUGH_MEMORY, "out of memory for the LZMA2 encoder")
                                 : Error(ERROR_WRITE_FAULT, fmt::format("the LZMA2 encoder failed ({})", +r));
    }
    if (stream.avail_out == 0) {
      const std::size_t used = out->size();
      out->resize(used + used / 2);
      stream.next_out = out->data() + used;
      stream.avail_out = out->size() - used;
    }
  }
  out->resize(out->size() - stream.avail_out);
  if (out->empty() || out->back() != 0) return Error(ERROR_WRITE_FAULT, "the LZMA2 stream has no end mark");
  return {};
}

// A block being packed on a thread of its own.
struct BlockJob {
  std::vector<unsigned char> in;
  std::vector<unsigned char> out;
  ArchiveError error;
  std::thread thread;  // joined before the job goes
  ~BlockJob() {
    if (thread.joinable()) thread.join();
  }
};

// The folder's data: blocks packed in order, at most `threads` at a time,
// each written to the sink (without its end mark) as soon as it and those
// before it are packed.
class FolderPacker {
 public:
  // `total`: the folder's bytes, all of which Add is given. The coders take
  // `step` bytes at a time and ask `going` between steps.
  FolderPacker(ArchiveSink& sink, std::uint64_t total, std::uint64_t block_size, std::uint32_t dictionary,
               unsigned threads, Going& going, std::size_t step)
      : sink_(sink),
        block_size_(block_size),
        dictionary_(dictionary),
        threads_(threads),
        going_(going),
        step_(step),
        left_(total) {}
  // A packer left before its end (a failure, a stop) stops its coders at
  // their next step; the jobs then join them.
  ~FolderPacker() { going_.Stop(); }
  FolderPacker(const FolderPacker&) = delete;
  FolderPacker& operator=(const FolderPacker&) = delete;

  // Takes the folder's next bytes.
  ArchiveError Add(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      if (!current_) {
        current_ = std::make_unique<BlockJob>();
        current_->in.reserve(static_cast<std::size_t>(std::min(block_size_, left_)));
      }
      const std::size_t room = static_cast<std::size_t>(block_size_) - current_->in.size();
      const std::size_t n = std::min(room, size);
      current_->in.insert(current_->in.end(), data, data + n);
      data += n;
      size -= n;
      left_ -= std::min<std::uint64_t>(left_, n);
      if (current_->in.size() == block_size_) {
        if (auto e = Submit()) return e;
      }
    }
    return {};
  }

  // Packs what is left and writes the stream's end mark.
  ArchiveError Finish() {
    if (current_ && !current_->in.empty()) {
      if (auto e = Submit()) return e;
    }
    while (!running_.empty()) {
      if (auto e = WriteOldest()) return e;
    }
    static const unsigned char kEndMark = 0;
    if (!sink_.Write(&kEndMark, 1, &error_)) return error_;
    ++packed_;
    return {};
  }

  std::uint64_t packed() const { return packed_; }

 private:
  ArchiveError Submit() {
    std::unique_ptr<BlockJob> job = std::move(current_);
    BlockJob* j = job.get();
    const std::uint32_t dictionary = dictionary_;
    Going* going = &going_;
    const std::size_t step = step_;
    if (threads_ > 1) {
      try {
        j->thread = std::thread([j, dictionary, going, step] {
          j->error = PackBlock(j->in.data(), j->in.size(), dictionary, &j->out, going, step);
        });
      } catch (const std::system_error&) {
        // No thread to be had: this one packs the block.
      }
    }
    if (!j->thread.joinable()) j->error = PackBlock(j->in.data(), j->in.size(), dictionary, &j->out, going, step);
    running_.push_back(std::move(job));
    // `threads_` blocks pack while the next one fills; packed here, each is
    // written at once.
    const std::size_t limit = threads_ > 1 ? threads_ : 0;
    while (running_.size() > limit) {
      if (auto e = WriteOldest()) return e;
    }
    return {};
  }

  ArchiveError WriteOldest() {
    std::unique_ptr<BlockJob> job = std::move(running_.front());
    running_.pop_front();
    if (job->thread.joinable()) job->thread.join();
    if (job->error) return job->error;
    // Every block but the stream's last loses its end mark; Finish writes one.
    const std::size_t n = job->out.size() - 1;
    if (!sink_.Write(job->out.data(), n, &error_)) return error_;
    packed_ += n;
    return {};
  }

  ArchiveSink& sink_;
  const std::uint64_t block_size_;
  const std::uint32_t dictionary_;
  const unsigned threads_;
  Going& going_;
  const std::size_t step_;
  std::uint64_t left_;  // bytes still to come
  std::unique_ptr<BlockJob> current_;
  std::deque<std::unique_ptr<BlockJob>> running_;  // in the stream's order
  std::uint64_t packed_ = 0;
  ArchiveError error_;
};

struct Entry {
  std::u16string name;
  bool folder = false;
  bool has_stream = false;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::uint32_t attributes = 0;
  std::uint64_t modified = 0;  // FILETIME ticks
};

std::uint64_t FileTimeTicks(std::int64_t unix_seconds) {
  constexpr std::int64_t kEpochSeconds = 11644473600;  // 1601 to 1970
  if (unix_seconds < -kEpochSeconds) return 0;
  return static_cast<std::uint64_t>(unix_seconds + kEpochSeconds) * 10000000ull;
}

// The one folder's coder: LZMA2 with its dictionary property.
void WriteFolder(HeaderBytes& h, std::uint32_t dictionary) {
  h.Number(1);                  // coders
  h.Byte(0x20 | 1);             // a one-byte id, with properties
  h.Byte(kLzma2MethodId);
  h.Number(1);
  h.Byte(DictionaryProperty(dictionary));
}

// Streams info of one packed stream at `pack_pos` unpacking through one
// LZMA2 folder; `crc` is the folder's, when written.
void WriteStreamsStart(HeaderBytes& h, std::uint64_t pack_pos, std::uint64_t pack_size, std::uint64_t unpack_size,
                       std::uint32_t dictionary, const std::uint32_t* crc) {
  h.Byte(kPackInfo);
  h.Number(pack_pos);
  h.Number(1);
  h.Byte(kSize);
  h.Number(pack_size);
  h.Byte(kEnd);
  h.Byte(kUnpackInfo);
  h.Byte(kFolder);
  h.Number(1);
  h.Byte(0);  // not external
  WriteFolder(h, dictionary);
  h.Byte(kCodersUnpackSize);
  h.Number(unpack_size);
  if (crc != nullptr) {
    h.Byte(kCrc);
    h.Byte(1);  // all defined
    h.Le(*crc, 4);
  }
  h.Byte(kEnd);
}

std::vector<unsigned char> BuildHeader(const std::vector<Entry>& entries, std::uint64_t pack_size,
                                       std::uint64_t unpack_size, std::uint32_t dictionary) {
  HeaderBytes h;
  h.Byte(kHeader);
  std::size_t streams = 0;
  for (const Entry& e : entries) streams += e.has_stream ? 1 : 0;
  if (streams > 0) {
    h.Byte(kMainStreamsInfo);
    WriteStreamsStart(h, 0, pack_size, unpack_size, dictionary, nullptr);
    h.Byte(kSubStreamsInfo);
    h.Byte(kNumUnpackStream);
    h.Number(streams);
    if (streams > 1) {
      h.Byte(kSize);  // every stream's size but the last
      std::size_t written = 0;
      for (const Entry& e : entries) {
        if (!e.has_stream) continue;
        if (++written == streams) break;
        h.Number(e.size);
      }
    }
    h.Byte(kCrc);
    h.Byte(1);
    for (const Entry& e : entries) {
      if (e.has_stream) h.Le(e.crc, 4);
    }
    h.Byte(kEnd);
    h.Byte(kEnd);
  }
  if (!entries.empty()) {
    h.Byte(kFilesInfo);
    h.Number(entries.size());
    std::vector<bool> empty_stream;
    std::vector<bool> empty_file;  // of the entries without a stream: files, not folders
    for (const Entry& e : entries) {
      empty_stream.push_back(!e.has_stream);
      if (!e.has_stream) empty_file.push_back(!e.folder);
    }
    if (streams < entries.size()) {
      h.Byte(kEmptyStream);
      h.Number((empty_stream.size() + 7) / 8);
      h.Bits(empty_stream);
      if (std::find(empty_file.begin(), empty_file.end(), true) != empty_file.end()) {
        h.Byte(kEmptyFile);
        h.Number((empty_file.size() + 7) / 8);
        h.Bits(empty_file);
      }
    }
    std::string names;
    for (const Entry& e : entries) {
      for (char16_t c : e.name) {
        names.push_back(static_cast<char>(c & 0xFF));
        names.push_back(static_cast<char>(c >> 8));
      }
      names.append(2, '\0');
    }
    h.Byte(kName);
    h.Number(1 + names.size());
    h.Byte(0);  // not external
    h.Append(names);
    h.Byte(kMTime);
    h.Number(2 + 8 * entries.size());
    h.Byte(1);  // all defined
    h.Byte(0);  // not external
    for (const Entry& e : entries) h.Le(e.modified, 8);
    h.Byte(kAttributes);
    h.Number(2 + 4 * entries.size());
    h.Byte(1);
    h.Byte(0);
    for (const Entry& e : entries) h.Le(e.attributes, 4);
    h.Byte(kEnd);
  }
  h.Byte(kEnd);
  return h.bytes();
}

void PutLe(unsigned char* at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

ArchiveError WriteArchive(const std::vector<PackItem>& items, ArchiveSink& sink, const PackSettings& settings) {
  std::vector<Entry> entries;
  entries.reserve(items.size());
  std::uint64_t total = 0;
  for (const PackItem& item : items) {
    Entry e;
    e.name = WideToUtf16(Utf8ToWide(item.name));
    if (e.name.empty() || e.name.find(u'\0') != std::u16string::npos) {
      return Error(ERROR_BAD_PATHNAME, fmt::format("cannot pack an item named \"{}\"", item.name));
    }
    e.folder = item.folder;
    e.size = item.folder ? 0 : item.size;
    e.has_stream = e.size > 0;
    e.modified = FileTimeTicks(item.modified);
    const std::uint32_t mode = (item.folder ? S_IFDIR : S_IFREG) | (item.permissions & 07777);
    e.attributes = (item.folder ? kAttributeDirectory : kAttributeArchive) | kAttributeUnixExtension | (mode << 16);
    total += e.size;
    entries.push_back(std::move(e));
  }

  static const unsigned char kPlaceholder[kStartHeaderSize] = {};
  ArchiveError error;
  if (!sink.Write(kPlaceholder, sizeof kPlaceholder, &error)) return error;

  const std::uint64_t block_size = std::max<std::uint64_t>(settings.block_size, 1);
  const std::uint32_t dictionary = DictionaryFor(std::min(total, block_size));
  unsigned threads = settings.threads != 0 ? settings.threads
                                            : std::min(std::max(std::thread::hardware_concurrency(), 1u), kMaxThreads);
  threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, (total + block_size - 1) / block_size));
  Going going(settings.progress);
  FolderPacker packer(sink, total, block_size, dictionary, threads, going, settings.coder_step);
  std::vector<unsigned char> buffer(kReadChunk);
  for (std::size_t i = 0; i < items.size(); ++i) {
    Entry& e = entries[i];
    if (!e.has_stream) continue;
    ArchiveError open_error;
    std::unique_ptr<ItemReader> reader = items[i].open ? items[i].open(&open_error) : nullptr;
    if (!reader) return open_error ? open_error : Error(ERROR_FILE_NOT_FOUND, "cannot open " + items[i].name);
    std::uint64_t left = e.size;
    std::uint32_t crc = 0;
    bool shrank = false;  // the file ended early: the entry ends zero-filled
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      std::size_t got = want;
      if (!shrank) {
        got = 0;
        ArchiveError read_error;
        if (!reader->Read(buffer.data(), want, &got, &read_error)) return read_error;
        if (!going.Ask(std::min(got, want))) return Cancelled();
        shrank = got == 0;
        if (shrank) std::fill(buffer.begin(), buffer.end(), 0);
        got = shrank ? want : std::min(got, want);
      }
      crc = Crc32(crc, buffer.data(), got);
      if (auto add = packer.Add(buffer.data(), got)) return add;
      left -= got;
    }
    e.crc = crc;
  }
  std::uint64_t data_packed = 0;
  if (total > 0) {
    if (auto e = packer.Finish()) return e;
    data_packed = packer.packed();
  }

  unsigned char start[kStartHeaderSize] = {};
  std::memcpy(start, kSignature, sizeof kSignature);
  start[6] = 0;  // format version 0.4
  start[7] = 4;
  if (entries.empty()) {  // an empty archive is its start header, pointing at no header
    PutLe(start + 8, Crc32(0, start + 12, 20), 4);
    if (!sink.WriteAt(0, start, sizeof start, &error)) return error;
    return {};
  }

  // The header, packed as LZMA2 in one block after the data; the record the
  // start header points at says where it lies and how it unpacks.
  const std::vector<unsigned char> header = BuildHeader(entries, data_packed, total, dictionary);
  const std::uint32_t header_dictionary = DictionaryFor(header.size());
  std::vector<unsigned char> packed_header;
  if (auto e = PackBlock(header.data(), header.size(), header_dictionary, &packed_header)) return e;
  if (!sink.Write(packed_header.data(), packed_header.size(), &error)) return error;
  const std::uint32_t header_crc = Crc32(0, header.data(), header.size());
  HeaderBytes record;
  record.Byte(kEncodedHeader);
  WriteStreamsStart(record, data_packed, packed_header.size(), header.size(), header_dictionary, &header_crc);
  record.Byte(kEnd);
  if (!sink.Write(record.bytes().data(), record.bytes().size(), &error)) return error;

  PutLe(start + 12, data_packed + packed_header.size(), 8);  // the record, from the start header's end
  PutLe(start + 20, record.bytes().size(), 8);
  PutLe(start + 28, Crc32(0, record.bytes().data(), record.bytes().size()), 4);
  PutLe(start + 8, Crc32(0, start + 12, 20), 4);
  if (!sink.WriteAt(0, start, sizeof start, &error)) return error;
  return {};
}

}  // namespace platform::seven_zip
