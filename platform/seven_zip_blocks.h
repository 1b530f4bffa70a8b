// 7z folders unpacked on several threads.
//
// An LZMA2 stream is a run of chunks; a chunk that resets the dictionary
// and sets new properties starts a block that decodes on its own. 7-Zip
// packs large data in such blocks (four times its dictionary each), so a
// folder of one LZMA2 coder can be cut at those chunks and its parts
// decoded side by side, while one more thread makes the files and writes
// the decoded bytes into them. The archive library decodes a folder in
// order, on one thread, and copies what it decodes once more.
//
// This header holds the three steps: reading an archive's layout (its
// folders and which files have data), cutting a folder at its blocks, and
// unpacking a folder into its files. Reading the layout accepts only
// archives whose every folder is one LZMA2 coder over one packed stream;
// for anything else, or anything it cannot follow, it says no and the
// archive goes the archive library's way (which also reports the damage of
// a damaged one). Nothing here trusts the archive: every count, size and
// offset is checked against the file and the header before use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/seven_zip_archive.h"

namespace platform::seven_zip {

// Reads `size` bytes of the archive at `offset` from its start; false when
// they cannot all be read.
using ReadAt = std::function<bool(std::uint64_t offset, void* data, std::size_t size)>;

// One folder: an LZMA2 coder over one packed stream, unpacking to the data
// of one or more files, one after the other.
struct FolderLayout {
  std::uint64_t pack_offset = 0;  // from the file's start
  std::uint64_t pack_size = 0;
  std::uint64_t unpack_size = 0;
  std::uint32_t dictionary = 0;            // the coder's dictionary size
  std::vector<std::uint64_t> streams;      // each file's size, in order; they add up to unpack_size
  std::vector<std::optional<std::uint32_t>> crcs;  // each file's CRC-32, when the archive keeps one
};

struct ArchiveLayout {
  std::vector<FolderLayout> folders;
  // One per file of the archive, in its order: whether the file has data
  // (the next stream of the folders, in order) or is empty or a folder.
  std::vector<bool> has_stream;
};

// The layout of an archive of `file_size` bytes whose every folder is one
// LZMA2 coder over one packed stream. False, with the reason, for any
// other archive and for anything that does not add up.
bool ReadLzma2Layout(std::uint64_t file_size, const ReadAt& read, ArchiveLayout* layout, std::string* why);

// A run of whole blocks of a folder's stream.
struct Piece {
  std::uint64_t pack_offset = 0;  // from the file's start
  std::uint64_t pack_size = 0;    // the last piece's ends with the stream's end mark
  std::uint64_t unpack_offset = 0;  // in the folder's data
  std::uint64_t unpack_size = 0;
  bool last = false;
};

// Cuts a folder's stream into pieces of whole blocks, each at least
// `min_piece` unpacked bytes where the blocks allow, by reading the chunks'
// headers only. False when the chunks do not add up to the folder's sizes.
bool CutLzma2Folder(const FolderLayout& folder, const ReadAt& read, std::uint64_t min_piece, std::vector<Piece>* pieces,
                    std::string* why);

// Where a folder's files go, one of each per stream of the folder. A file
// that lies in one piece is made by the writing thread when the piece's
// bytes reach it; a file across pieces' bounds, or one of no bytes, is
// made beforehand (at its size, with its execute bits) and written into at
// offsets. Every path is the only one of its name.
struct FolderTargets {
  std::vector<std::wstring> paths;
  std::vector<std::string> names;  // the entries' names, for messages
  std::vector<bool> made;          // made beforehand
  std::vector<bool> executable;    // given execute bits when made here
};

// Whether a folder's stream lies across the bound of two pieces.
bool AcrossPieces(const FolderLayout& folder, const std::vector<Piece>& pieces, std::size_t stream);
// The same for the run of `size` bytes at `start` in the folder's data (a
// walk over the streams keeps their starts).
bool AcrossPieces(const std::vector<Piece>& pieces, std::uint64_t start, std::uint64_t size);

// Decodes the pieces on up to `threads` threads, each reading the archive
// through a handle of its own (the archive at `archive_path`) into buffers
// of a bounded pool (two of 1 MiB per thread), which the calling thread
// takes in turn to create, write and close the files, handing each buffer
// back without a copy; then checks every file's CRC-32. `read_bytes`, when
// given, is told of every byte of the archive read (from the decoding
// threads, one call at a time). The first failure, on either side, stops
// both; its code is the file call's own, or ERROR_INVALID_DATA for damaged
// data or a CRC error. Every thread has ended when this returns.
ArchiveError UnpackFolder(const std::wstring& archive_path, const FolderLayout& folder, const std::vector<Piece>& pieces,
                          const FolderTargets& targets, unsigned threads,
                          const std::function<void(std::uint64_t offset, const void* data, std::size_t size)>& read_bytes);

// The CRC-32 of 7z (and zip): exposed for the tests' archives.
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace platform::seven_zip
