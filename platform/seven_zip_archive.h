// 7z archives over libarchive: the work behind the 7z kit (bit7z.h) and the
// packing tool.
//
// Extraction reads the archive and writes every entry through the layer's
// file calls, so the machine's drive rules hold (a full drive fails with
// ERROR_DISK_FULL, a read-only one with ERROR_WRITE_PROTECT). An archive
// whose folders are LZMA2 streams (the kit's own, 7-Zip's) has its blocks
// decoded side by side while another thread makes the files
// (seven_zip_blocks.h); every other archive is read in one pass, a thread
// of its own writing the entries.
// An entry that would land outside the target folder is refused: a name
// with a ".." component, an absolute name, a drive letter or any ':' (an
// NTFS stream), and every link entry (symbolic or hard) and special file.
//
// Writing takes a list of items, each with its name inside the archive and a
// way to read its bytes, and hands the archive's bytes to a sink
// (seven_zip_writer.cc): one solid LZMA2 folder cut in blocks, packed on
// several threads, that readers can unpack side by side. Items can
// come from the machine (Windows paths, read through the layer) or, for
// tools that work on host files, from anywhere a caller reads.
//
// Every failure is a Win32 code with a message; the codes:
//   the file call's own code   opening, reading or writing a file or folder
//                              (ERROR_FILE_NOT_FOUND, ERROR_DISK_FULL, ...)
//   ERROR_INVALID_DATA         not a 7z archive, a damaged or truncated one,
//                              a data (CRC) error
//   ERROR_BAD_PATHNAME         an entry name that leaves the target folder
//   ERROR_NOT_SUPPORTED        a link or special-file entry, an encrypted one
//   ERROR_WRITE_FAULT          the LZMA2 encoder failed
//   ERROR_NOT_ENOUGH_MEMORY    no memory for the LZMA2 encoder
//   ERROR_CANCELLED            the writer's progress callback asked it to stop
// Names inside archives are UTF-8 (stored as UTF-16 by the 7z format).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

namespace platform::seven_zip {

struct ArchiveError {
  DWORD code = 0;  // 0: success
  std::string message;
  explicit operator bool() const { return code != 0; }
};

// Who wants the archive file's own bytes while it is extracted (to digest
// it, say, without a pass of its own): `take` receives them in file order
// from offset 0, each byte once, on a thread of the kit's; bytes the
// extraction does not read are read for it at the end. `complete` tells
// afterwards whether `take` saw every byte to the file's end, which it does
// also when the extraction failed, unless the file itself could not be
// opened or read.
struct ArchiveBytes {
  std::function<void(const void* data, std::size_t size)> take;
  bool complete = false;
};

// Extracts the archive at a Windows path into a Windows folder (made with
// its parents when missing). Existing files of the same names are replaced.
// On failure the file being written is removed; entries written before it
// stay (unpacked by blocks, every file of the failing folder and of the
// folders after it is removed). `bytes`, when given, gets the
// archive's bytes as said above.
ArchiveError ExtractArchive(std::wstring_view archive_path, std::wstring_view folder, ArchiveBytes* bytes = nullptr);

// The bytes of one item to pack.
class ItemReader {
 public:
  virtual ~ItemReader() = default;
  // Reads up to `capacity` bytes; 0 bytes at the end. False with `error` set
  // on failure.
  virtual bool Read(void* buffer, std::size_t capacity, std::size_t* got, ArchiveError* error) = 0;
};

struct PackItem {
  std::string name;  // inside the archive, '/' between folders, no leading '/'
  bool folder = false;
  std::uint64_t size = 0;
  unsigned permissions = 0644;  // kept as the 7z format's Unix extension
  std::int64_t modified = 0;    // seconds since 1970
  // Opens the item's bytes (files only).
  std::function<std::unique_ptr<ItemReader>(ArchiveError*)> open;
};

// Where an archive's bytes go: written in order, then the first bytes
// written again once the archive's end is known (the start header).
class ArchiveSink {
 public:
  virtual ~ArchiveSink() = default;
  virtual bool Write(const void* data, std::size_t size, ArchiveError* error) = 0;
  // Writes over bytes written before, at `offset` from the first.
  virtual bool WriteAt(std::uint64_t offset, const void* data, std::size_t size, ArchiveError* error) = 0;
};

// How an archive is packed. The defaults are the kit's: LZMA2 at level 6 (a
// dictionary of 8 MiB, less for less data), blocks of four times the
// dictionary (as 7-Zip cuts them), packed on as many threads as there are
// processors, at most 4 (each encoder holds about 94 MiB).
struct PackSettings {
  std::uint64_t block_size = 32u << 20;
  unsigned threads = 0;  // 0: the processors', at most 4
  // The coders take a block's bytes in steps of this many and look between
  // two steps whether to stop, so that a stop reaches a block being packed
  // within one step (a fraction of a second at level 6).
  std::size_t coder_step = 64u << 10;
  // When set: told the bytes of the items read so far after every read (on
  // the calling thread) and again after every coder step (on the coders'
  // threads), one call at a time, the count never going down; false stops
  // the writing, which then returns ERROR_CANCELLED. Once stopped, the
  // writer asks no more and its coders end at their next step.
  std::function<bool(std::uint64_t read_bytes)> progress;
};

// Writes a 7z archive of the items, in their order, to the sink: every
// file's data in one LZMA2 stream, in blocks that each decode on their own.
// Names must be non-empty and hold no NUL (ERROR_BAD_PATHNAME).
ArchiveError WriteArchive(const std::vector<PackItem>& items, ArchiveSink& sink, const PackSettings& settings = {});

// Items for Windows paths of the machine: a file is packed under its own
// name at the archive's root; a folder under its name with everything below
// it. Sizes and times come from the layer; bytes are read through it when the
// archive is written.
ArchiveError CollectMachineItems(const std::vector<std::wstring>& paths, std::vector<PackItem>* items);

// Writes the archive to a Windows path through the layer (replacing a file
// there). A partly written archive is removed, a stopped one too.
ArchiveError WriteArchiveToMachineFile(const std::vector<PackItem>& items, std::wstring_view archive_path,
                                       const PackSettings& settings = {});

}  // namespace platform::seven_zip
