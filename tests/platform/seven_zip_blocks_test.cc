/*
 * Tests the 7z fast path. ReadLzma2Layout parses an archive's start header and header into
 * folders, CutLzma2Folder splits a folder's packed LZMA2 stream into pieces at block starts, and
 * UnpackFolder decodes those pieces on worker threads into files while checking each file's CRC.
 * Layout comes first, cutting needs its folder, and unpacking needs both. Archives are built by
 * the 7z command-line tool from two patterned files and an empty one, so every test is skipped
 * where 7z is missing.
 */
#include "platform/seven_zip_blocks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "platform/win_error.h"
#include "tests/support/archive_test_data.h"
#include "tests/support/host_files.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;
using namespace platform::seven_zip;

namespace {

using testsupport::Have7z;
using testsupport::Pattern;
using testsupport::Slurp;

// Serves a ReadAt from an in-memory archive. The string is captured by reference and must outlive
// the callback. The check subtracts instead of adding, so offset + size cannot overflow. With 100
// bytes, offset 90 and size 20, 20 > 10 refuses the read.
ReadAt Over(const std::string& bytes) {
  return [&bytes](std::uint64_t offset, void* data, std::size_t size) {
    if (offset > bytes.size() || size > bytes.size() - offset) return false;
    std::copy_n(bytes.data() + offset, size, static_cast<char*>(data));
    return true;
  };
}

class SevenZipBlocksTest : public ::testing::Test {
 protected:
  // An archive by 7-Zip of two files in one folder of 4 MiB blocks, and an
  // empty file; `options` adds to 7z's, `method` is the folder's.
  std::string Pack(const std::string& options, const std::string& method = "-m0=lzma2:d=1m -mmt=2") {
    fs::path src = machine_.root() / "src";
    fs::create_directories(src);
    std::ofstream(src / "a.bin", std::ios::binary) << a_;
    std::ofstream(src / "b.bin", std::ios::binary) << b_;
    std::ofstream(src / "empty.txt", std::ios::binary) << "";
    fs::path archive = machine_.root() / "blocks.7z";
    // Removed first because "7z a" adds to an existing archive instead of replacing it.
    fs::remove(archive);
    // Paths are single-quoted for the shell, and 7z's output is discarded.
    std::string cmd = "cd '" + src.string() + "' && 7z a -y -mx=1 " + method + " " + options + " '" +
                      archive.string() + "' a.bin b.bin empty.txt >/dev/null";
    // EXPECT, not ASSERT, because this helper returns a value.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return Slurp(archive);
  }

  void SetUp() override {
    if (!Have7z()) GTEST_SKIP() << "7z is not installed";
  }

  testsupport::TempMachine machine_;
  std::string a_ = Pattern(5000000, 1);
  // 5000000 + 6000000 = 11000000 bytes in the folder, about 10.5 MiB.
  std::string b_ = Pattern(6000000, 2);
};

TEST_F(SevenZipBlocksTest, ReadsTheLayoutAndCutsTheFolderAtItsBlocks) {
  // -mhc=off turns off 7z's header compression.
  for (const char* options : {"", "-mhc=off"}) {  // a packed header, a plain one
    SCOPED_TRACE(options);
    const std::string archive = Pack(options);
    ArchiveLayout layout;
    std::string why;
    ASSERT_TRUE(ReadLzma2Layout(archive.size(), Over(archive), &layout, &why)) << why;
    ASSERT_EQ(layout.folders.size(), 1u);
    const FolderLayout& folder = layout.folders[0];
    EXPECT_EQ(folder.streams, (std::vector<std::uint64_t>{a_.size(), b_.size()}));
    EXPECT_EQ(folder.unpack_size, a_.size() + b_.size());
    ASSERT_EQ(folder.crcs.size(), 2u);
    EXPECT_EQ(folder.crcs[0], Crc32(0, a_.data(), a_.size()));
    EXPECT_EQ(folder.crcs[1], Crc32(0, b_.data(), b_.size()));
    // 1 MiB, from d=1m in the method.
    EXPECT_EQ(folder.dictionary, 1u << 20);
    // Packed data starts right after the 32-byte start header.
    EXPECT_EQ(folder.pack_offset, 32u);
    EXPECT_EQ(layout.has_stream, (std::vector<bool>{false, true, true}));  // 7-Zip puts empty files first

    std::vector<Piece> pieces;
    // Minimum piece size 4 MiB. 11000000 bytes split as 4194304 + 4194304 + 2611392.
    ASSERT_TRUE(CutLzma2Folder(folder, Over(archive), 4u << 20, &pieces, &why)) << why;
    ASSERT_EQ(pieces.size(), 3u);  // 4 + 4 + 2.5 MiB
    std::uint64_t pack = folder.pack_offset;
    std::uint64_t unpack = 0;
    // Pieces must be contiguous in both packed and unpacked offsets, and only the final piece is
    // marked last.
    for (const Piece& p : pieces) {
      EXPECT_EQ(p.pack_offset, pack);
      EXPECT_EQ(p.unpack_offset, unpack);
      EXPECT_EQ(p.last, &p == &pieces.back());
      // A control byte with its top three bits set is an LZMA2 chunk that resets the dictionary,
      // as a block's first chunk must.
      EXPECT_EQ(static_cast<unsigned char>(archive[p.pack_offset]) & 0xE0, 0xE0) << "a block's first chunk";
      pack += p.pack_size;
      unpack += p.unpack_size;
    }
    EXPECT_EQ(pack, folder.pack_offset + folder.pack_size);
    EXPECT_EQ(unpack, folder.unpack_size);
    // Pieces of at least 8 MiB: the first two blocks go together.
    ASSERT_TRUE(CutLzma2Folder(folder, Over(archive), 8u << 20, &pieces, &why)) << why;
    // 4 + 4 MiB reaches 8 MiB in one piece, and the 2.5 MiB remainder forms the last piece even
    // though it is smaller.
    EXPECT_EQ(pieces.size(), 2u);
  }
}

TEST_F(SevenZipBlocksTest, ArchivesItDoesNotFollowGoTheGeneralWay) {
  const std::string good = Pack("-mhc=off");
  ArchiveLayout layout;
  std::string why;
  ASSERT_TRUE(ReadLzma2Layout(good.size(), Over(good), &layout, &why)) << why;
  // Every cut of the archive, and the archive with each byte of its start
  // and header changed in turn: a layout that is read adds up, or none is.
  auto check = [&](const std::string& bytes) {
    ArchiveLayout l;
    std::string w;
    if (!ReadLzma2Layout(bytes.size(), Over(bytes), &l, &w)) return;
    for (const FolderLayout& f : l.folders) {
      EXPECT_LE(f.pack_offset + f.pack_size, bytes.size());
      EXPECT_EQ(std::accumulate(f.streams.begin(), f.streams.end(), std::uint64_t{0}), f.unpack_size);
      std::vector<Piece> pieces;
      // Minimum size 1, so each block becomes its own piece.
      if (CutLzma2Folder(f, Over(bytes), 1, &pieces, &w)) {
        EXPECT_EQ(pieces.back().pack_offset + pieces.back().pack_size, f.pack_offset + f.pack_size);
      }
    }
  };
  // Cut off at 0, inside the 32-byte start header, right after it, halfway and one byte short:
  // each must be refused.
  for (std::size_t cut : {std::size_t{0}, std::size_t{31}, std::size_t{32}, good.size() / 2, good.size() - 1}) {
    const std::string part = good.substr(0, cut);
    EXPECT_FALSE(ReadLzma2Layout(part.size(), Over(part), &layout, &why)) << cut;
  }
  const std::size_t header = good.size() - 200;  // the plain header is small
  for (std::size_t i = header; i < good.size(); ++i) {
    std::string bytes = good;
    // Flips every bit of one byte in the last 200, one byte per pass.
    bytes[i] = static_cast<char>(bytes[i] ^ 0xFF);
    check(bytes);
  }
  // Other methods: the archive library's (a BCJ filter in front, a copy).
  for (const char* method : {"-m0=lzma2:d=1m -mmt=2 -mf=BCJ", "-m0=Copy"}) {
    SCOPED_TRACE(method);
    std::string other = Pack("-mhc=off", method);
    // A filter in front of LZMA2, or no compression, is refused here.
    EXPECT_FALSE(ReadLzma2Layout(other.size(), Over(other), &layout, &why));
  }
}

TEST_F(SevenZipBlocksTest, UnpacksOnSeveralThreadsAndChecksEveryFilesCrc) {
  const std::string archive = Pack("");
  machine_.WriteFile(L"C:\\dl\\blocks.7z", archive);
  ArchiveLayout layout;
  std::string why;
  ASSERT_TRUE(ReadLzma2Layout(archive.size(), Over(archive), &layout, &why)) << why;
  std::vector<Piece> pieces;
  // Minimum size 1 gives one piece per block, so both files cross piece bounds.
  ASSERT_TRUE(CutLzma2Folder(layout.folders[0], Over(archive), 1, &pieces, &why)) << why;
  // Both files lie across a block's bound: they are made beforehand.
  ASSERT_TRUE(AcrossPieces(layout.folders[0], pieces, 0));
  ASSERT_TRUE(AcrossPieces(layout.folders[0], pieces, 1));
  // Output paths, and the names used in error messages.
  FolderTargets targets{{L"C:\\out\\a.bin", L"C:\\out\\b.bin"}, {"a.bin", "b.bin"}, {true, true}, {false, false}};
  // One flag per archive byte, set for each range the callback reports. Worker threads call it
  // concurrently, hence the mutex.
  std::vector<bool> read(archive.size(), false);
  std::mutex mu;
  auto told = [&](std::uint64_t offset, const void*, std::size_t size) {
    std::lock_guard<std::mutex> lock(mu);
    for (std::size_t i = 0; i < size; ++i) read[offset + i] = true;
  };
  for (unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    // The outputs are reset to empty before each run; they must exist, as the ERROR_FILE_NOT_FOUND
    // case below shows.
    machine_.WriteFile(L"C:\\out\\a.bin", "");
    machine_.WriteFile(L"C:\\out\\b.bin", "");
    ArchiveError e = UnpackFolder(L"C:\\dl\\blocks.7z", layout.folders[0], pieces, targets, threads, told);
    EXPECT_FALSE(e) << e.message;
    EXPECT_TRUE(machine_.ReadFile(L"C:\\out\\a.bin") == a_);
    EXPECT_TRUE(machine_.ReadFile(L"C:\\out\\b.bin") == b_);
  }
  const auto& f = layout.folders[0];
  // Across the runs, every packed byte of the folder was reported at least once.
  for (std::uint64_t i = f.pack_offset; i < f.pack_offset + f.pack_size; ++i) ASSERT_TRUE(read[i]) << i;

  // A stored CRC that differs: a data error naming the file.
  FolderLayout wrong = layout.folders[0];
  // Flips the low bit of the stored CRC for b.bin.
  wrong.crcs[1] = *wrong.crcs[1] ^ 1u;
  // A null callback is allowed.
  ArchiveError e = UnpackFolder(L"C:\\dl\\blocks.7z", wrong, pieces, targets, 4, nullptr);
  EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_NE(e.message.find("CRC error in b.bin"), std::string::npos) << e.message;
  // A file that cannot be opened: its own code.
  std::filesystem::remove(machine_.Host(L"C:\\out\\b.bin"));
  e = UnpackFolder(L"C:\\dl\\blocks.7z", layout.folders[0], pieces, targets, 4, nullptr);
  EXPECT_EQ(e.code, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << e.message;
}

}  // namespace
