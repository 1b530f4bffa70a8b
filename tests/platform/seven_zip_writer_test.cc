/*
 * Tests the 7z writer by packing PackItem lists, built with File and Folder, through WriteArchive
 * into a MemorySink. The resulting bytes are checked three ways: by reading back the LZMA2 layout
 * and cutting it into pieces, by unpacking with ExtractArchive on a TempMachine, and, when 7z is
 * installed, by running `7z x` on the same archive. StringReader feeds item contents in short
 * reads and can stop early or fail. MemorySink can refuse writes past a byte budget. Together they
 * drive the error-code and progress-callback tests from the same fixtures.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/seven_zip_archive.h"
#include "platform/seven_zip_blocks.h"
#include "platform/win_error.h"
#include "tests/support/archive_test_data.h"
#include "tests/support/host_files.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;
using namespace platform::seven_zip;

// Named apart from the other archive tests' names (the tests build as one unit).
namespace writer_test {
namespace {

using testsupport::Have7z;
using testsupport::Pattern;
using testsupport::Slurp;

// An archive in memory; `fail_after` bytes are taken before a write fails.
class MemorySink final : public ArchiveSink {
 public:
  // A write either lands whole or not at all: one that would take the sink past fail_after appends
  // nothing and reports ERROR_DISK_FULL. With fail_after 100 and 90 bytes held, a 20-byte write
  // fails and bytes stays at 90. A 10-byte write still fits, since the test is strictly greater.
  bool Write(const void* data, std::size_t size, ArchiveError* error) override {
    if (bytes.size() + size > fail_after) {
      *error = ArchiveError{ERROR_DISK_FULL, "the sink is full"};
      return false;
    }
    bytes.append(static_cast<const char*>(data), size);
    return true;
  }
  // Only overwrites bytes already appended and never grows the string. With 100 bytes held, offset
  // 96 and size 4 are replaced, while offset 97 and size 4 fail with ERROR_WRITE_FAULT.
  bool WriteAt(std::uint64_t offset, const void* data, std::size_t size, ArchiveError* error) override {
    if (offset + size > bytes.size()) {
      *error = ArchiveError{ERROR_WRITE_FAULT, "past the end"};
      return false;
    }
    bytes.replace(offset, size, static_cast<const char*>(data), size);
    return true;
  }
  std::string bytes;
  std::size_t fail_after = std::string::npos;
};

// Hands out `content` in reads of at most 1000 bytes; stops early after
// `stop_at` bytes (a file that shrank), or fails there when `fail` is set.
class StringReader final : public ItemReader {
 public:
  StringReader(std::string content, std::size_t stop_at, bool fail)
      : content_(std::move(content)), stop_at_(stop_at), fail_(fail) {}
  // The readable end is the smaller of the content size and stop_at. Once at_ reaches it, a
  // failing reader returns ERROR_READ_FAULT, while any other returns true with *got 0, which marks
  // the end of data. With 5000 bytes and stop_at 3000, three reads give 1000 bytes each and the
  // fourth gives 0, although the item was listed at 5000.
  bool Read(void* buffer, std::size_t capacity, std::size_t* got, ArchiveError* error) override {
    const std::size_t end = std::min(content_.size(), stop_at_);
    if (at_ >= end && fail_) {
      *error = ArchiveError{ERROR_READ_FAULT, "cannot read the item"};
      return false;
    }
    // Capping each read at 1000 bytes makes the writer loop over many short reads; the progress
    // test counts reads with the same 1000.
    const std::size_t n = std::min({capacity, end - at_, std::size_t{1000}});
    std::copy_n(content_.data() + at_, n, static_cast<char*>(buffer));
    at_ += n;
    *got = n;
    return true;
  }

 private:
  std::string content_;
  std::size_t stop_at_;
  bool fail_;
  std::size_t at_ = 0;
};

// The item's size comes from the whole content, so a stop_at below it makes the reader deliver
// fewer bytes than listed. The open lambda copies content and builds a new reader on each call, so
// every open starts at offset 0 and one items list can be packed again.
PackItem File(std::string name, std::string content, unsigned permissions = 0644,
              std::size_t stop_at = std::string::npos, bool fail = false) {
  PackItem item;
  item.name = std::move(name);
  item.size = content.size();
  item.permissions = permissions;
  // A fixed modification time keeps archives of the same items byte-identical between WriteArchive
  // calls. The thread-count comparison and the size taken from a reference archive rely on this.
  item.modified = 1700000000;
  item.open = [content, stop_at, fail](ArchiveError*) -> std::unique_ptr<ItemReader> {
    return std::make_unique<StringReader>(content, stop_at, fail);
  };
  return item;
}

PackItem Folder(std::string name) {
  PackItem item;
  item.name = std::move(name);
  item.folder = true;
  item.permissions = 0755;
  return item;
}

class SevenZipWriterTest : public ::testing::Test {
 protected:
  // Writes the archive to C:\a.7z and unpacks it into C:\out with the kit,
  // and, when 7-Zip is there, into <root>/by7z with `7z x`.
  void Unpack(const std::string& archive) {
    machine_.WriteFile(L"C:\\a.7z", archive);
    // Clearing the output first keeps a previous case's entries out of the count the edge test
    // takes.
    fs::remove_all(machine_.Host(L"C:\\out"));
    ArchiveError e = ExtractArchive(L"C:\\a.7z", L"C:\\out");
    ASSERT_FALSE(e) << e.message;
    if (!Have7z()) return;
    fs::remove_all(by7z());
    // Paths are single-quoted for the shell and 7z's output is discarded; only its exit status is
    // checked.
    std::string cmd = "7z x -y -o'" + by7z().string() + "' '" + machine_.Host(L"C:\\a.7z").string() + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  fs::path by7z() const { return machine_.root() / "by7z"; }

  testsupport::TempMachine machine_;
};

TEST_F(SevenZipWriterTest, CutsTheDataInBlocksThatEveryReaderUnpacks) {
  const std::string a = Pattern(300000, 1);
  const std::string b = Pattern(200001, 2);
  const std::vector<PackItem> items = {
      Folder("app"),          File("app/a.bin", a), File("app/empty.txt", ""), Folder("app/sub"),
      File("app/sub/b.bin", b), File("app/Setup.exe", "#!/bin/sh\nexit 0\n", 0755), Folder("app/empty_folder"),
      File("资源/图标.txt", "中文")};
  PackSettings settings;
  settings.block_size = 64 << 10;
  settings.threads = 3;
  MemorySink sink;
  ArchiveError e = WriteArchive(items, sink, settings);
  ASSERT_FALSE(e) << e.message;

  // One folder in blocks of 64 KiB, each one starting afresh.
  ArchiveLayout layout;
  std::string why;
  const std::string& bytes = sink.bytes;
  // Bounds are checked as size > bytes.size() - offset once offset <= bytes.size() holds, so
  // offset + size is never formed and cannot wrap around.
  ReadAt read = [&bytes](std::uint64_t offset, void* data, std::size_t size) {
    if (offset > bytes.size() || size > bytes.size() - offset) return false;
    std::copy_n(bytes.data() + offset, size, static_cast<char*>(data));
    return true;
  };
  ASSERT_TRUE(ReadLzma2Layout(bytes.size(), read, &layout, &why)) << why;
  ASSERT_EQ(layout.folders.size(), 1u);
  // Only items with data count: 300000 and 200001 pattern bytes, 17 for the script text and 6 for
  // the two three-byte UTF-8 characters, 500024 in all. The empty file and the folders add no
  // stream, hence four stream sizes in item order.
  const std::uint64_t total = a.size() + b.size() + 17 + 6;
  EXPECT_EQ(layout.folders[0].unpack_size, total);
  EXPECT_EQ(layout.folders[0].streams, (std::vector<std::uint64_t>{a.size(), b.size(), 17, 6}));
  ASSERT_TRUE(layout.folders[0].crcs[1].has_value());
  EXPECT_EQ(*layout.folders[0].crcs[1], Crc32(0, b.data(), b.size()));
  std::vector<Piece> pieces;
  ASSERT_TRUE(CutLzma2Folder(layout.folders[0], read, 1, &pieces, &why)) << why;
  // Every block starts afresh, so there is one piece per started block: 500024 bytes in 65536-byte
  // blocks is 7 full blocks plus 41272 bytes, giving 8 pieces.
  EXPECT_EQ(pieces.size(), (total + settings.block_size - 1) / settings.block_size);

  // The blocks are the same whatever the number of threads packing them.
  MemorySink one_thread;
  settings.threads = 1;
  ASSERT_FALSE(WriteArchive(items, one_thread, settings));
  // Byte-for-byte equality with the three-thread output shows that the cutting does not depend on
  // how the work was spread over threads.
  EXPECT_TRUE(one_thread.bytes == bytes);

  Unpack(bytes);
  EXPECT_TRUE(machine_.ReadFile(L"C:\\out\\app\\a.bin") == a);
  EXPECT_TRUE(machine_.ReadFile(L"C:\\out\\app\\sub\\b.bin") == b);
  EXPECT_EQ(machine_.ReadFile(L"C:\\out\\app\\empty.txt"), "");
  EXPECT_EQ(machine_.ReadFile(L"C:\\out\\资源\\图标.txt"), "中文");
  EXPECT_TRUE(fs::is_directory(machine_.Host(L"C:\\out\\app\\empty_folder")));
  // Setup.exe was listed with 0755 and a.bin with 0644, so only the first may come out with owner
  // execute set.
  auto exec = fs::status(machine_.Host(L"C:\\out\\app\\Setup.exe")).permissions();
  EXPECT_NE(exec & fs::perms::owner_exec, fs::perms::none);
  auto plain = fs::status(machine_.Host(L"C:\\out\\app\\a.bin")).permissions();
  EXPECT_EQ(plain & fs::perms::owner_exec, fs::perms::none);
  // The skip comes after every kit check, so those still count on hosts without 7z.
  if (!Have7z()) GTEST_SKIP() << "7z is not installed";
  EXPECT_TRUE(Slurp(by7z() / "app" / "a.bin") == a);
  EXPECT_TRUE(Slurp(by7z() / "app" / "sub" / "b.bin") == b);
  EXPECT_EQ(Slurp(by7z() / "资源" / "图标.txt"), "中文");
  EXPECT_TRUE(fs::is_directory(by7z() / "app" / "empty_folder"));
  EXPECT_TRUE(fs::exists(by7z() / "app" / "empty.txt"));
  exec = fs::status(by7z() / "app" / "Setup.exe").permissions();
  EXPECT_NE(exec & fs::perms::owner_exec, fs::perms::none);
}

// Archives at the edges: no data at all, data of one byte, data that ends
// exactly at a block's end, and a file that shrank while it was packed
// (its entry ends zero-filled, at the size it was listed with).
TEST_F(SevenZipWriterTest, ArchivesAtTheEdgesUnpackAsListed) {
  struct Case {
    const char* what;
    std::vector<PackItem> items;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    std::vector<std::string> folders;
  };
  // The block string and settings.block_size are both 4096 bytes. In "two whole blocks", p takes
  // 1000 bytes and q takes 3096 + 4096, so the data ends exactly at 8192, the end of the second
  // block.
  const std::string block = Pattern(4096, 3);
  // In "a file that shrank", s is listed at 5000 bytes but its reader stops at 3000, so 2000 zero
  // bytes are expected. "after" in t shows the next item's data is not shifted.
  const std::string shrank = Pattern(5000, 4);
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}},
      {"folders only", {Folder("x"), Folder("x/y")}, {}, {"x", "x/y"}},
      {"empty files only", {File("e1", ""), Folder("d"), File("d/e2", "")}, {{"e1", ""}, {"d/e2", ""}}, {"d"}},
      {"one byte", {File("one", "1")}, {{"one", "1"}}, {}},
      {"two whole blocks", {File("p", block.substr(0, 1000)), File("q", block.substr(1000) + block)},
       {{"p", block.substr(0, 1000)}, {"q", block.substr(1000) + block}}, {}},
      {"a file that shrank", {File("s", shrank, 0644, 3000), File("t", "after")},
       {{"s", shrank.substr(0, 3000) + std::string(2000, '\0')}, {"t", "after"}}, {}},
  };
  PackSettings settings;
  settings.block_size = 4096;
  settings.threads = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySink sink;
    ArchiveError e = WriteArchive(c.items, sink, settings);
    ASSERT_FALSE(e) << e.message;
    Unpack(sink.bytes);
    // Every entry under the output is counted, folders included, so nothing beyond the listed
    // names may appear. In "empty files only", d is among the folders and d/e2 among the files,
    // which makes the two entries found.
    std::size_t found = 0;
    for (const auto& entry : fs::recursive_directory_iterator(machine_.Host(L"C:\\out"))) {
      (void)entry;
      ++found;
    }
    EXPECT_EQ(found, c.files.size() + c.folders.size());
    for (const auto& [name, content] : c.files) {
      EXPECT_TRUE(Slurp(machine_.Host(L"C:\\out") / name) == content) << name;
      if (Have7z()) {
        EXPECT_TRUE(Slurp(by7z() / name) == content) << name;
      }
    }
    for (const auto& name : c.folders) {
      EXPECT_TRUE(fs::is_directory(machine_.Host(L"C:\\out") / name)) << name;
      if (Have7z()) {
        EXPECT_TRUE(fs::is_directory(by7z() / name)) << name;
      }
    }
  }
}

TEST_F(SevenZipWriterTest, FailuresCarryTheirOwnCodes) {
  const std::string data = Pattern(20000, 5);
  // Keeps the listed name and size of a real item but swaps open for one that reports
  // ERROR_FILE_NOT_FOUND and gives no reader.
  PackItem missing = File("missing", "x");
  missing.open = [](ArchiveError* error) -> std::unique_ptr<ItemReader> {
    *error = ArchiveError{ERROR_FILE_NOT_FOUND, "cannot open missing"};
    return nullptr;
  };
  struct Case {
    const char* what;
    std::vector<PackItem> items;
    std::size_t sink_room;
    DWORD code;
  };
  const std::vector<Case> cases = {
      {"an item that cannot be opened", {File("a", data), missing}, std::string::npos, ERROR_FILE_NOT_FOUND},
      {"an item that cannot be read", {File("a", data, 0644, 7000, true)}, std::string::npos, ERROR_READ_FAULT},
      {"a full sink, at the data", {File("a", data)}, 100, ERROR_DISK_FULL},
      {"a full sink, at the header", {File("a", data)}, 0, ERROR_DISK_FULL},  // 0: room for all but the end
      {"an empty name", {File("", "x")}, std::string::npos, ERROR_BAD_PATHNAME},
  };
  PackSettings settings;
  settings.block_size = 4096;
  settings.threads = 3;
  MemorySink whole;
  // The reference archive of the same single item supplies the complete size that the header case
  // takes its room from.
  ASSERT_FALSE(WriteArchive({File("a", data)}, whole, settings));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySink sink;
    // A room of 0 becomes the reference size minus 10, so the write fails only within the last 10
    // bytes. This holds because the same item and settings give the same bytes as whole.
    sink.fail_after = c.sink_room == 0 ? whole.bytes.size() - 10 : c.sink_room;
    ArchiveError e = WriteArchive(c.items, sink, settings);
    EXPECT_EQ(e.code, c.code) << e.message;
    EXPECT_FALSE(e.message.empty());
  }
}

// Several coders pack at once: the progress callback is still called one
// call at a time with a count that never goes down, also by the coders
// between their steps; a false from it, wherever it comes, stops the
// writing with ERROR_CANCELLED, and nothing is asked after it.
TEST_F(SevenZipWriterTest, TheProgressCallbackIsAskedOneCallAtATimeAndStopsEveryCoder) {
  // 1 MiB in 128 KiB blocks gives 8 blocks, each coded in 8 KiB steps, spread over three threads.
  const std::string data = Pattern(1 << 20, 6);
  PackSettings settings;
  settings.block_size = 128 << 10;
  settings.threads = 3;
  settings.coder_step = 8 << 10;
  struct Calls {
    int count = 0;
    int after_stop = 0;
    std::uint64_t last = 0;
    bool went_down = false;
    bool overlapped = false;
  };
  Calls calls;
  int stop_at = 0;  // 0: never
  std::atomic<int> inside{0};
  // Calls is plain data shared with every coder. inside counts callers currently in the callback,
  // so a fetch_add that returns nonzero shows two calls overlapped.
  settings.progress = [&](std::uint64_t read) {
    if (inside.fetch_add(1) != 0) calls.overlapped = true;
    if (read < calls.last) calls.went_down = true;
    calls.last = read;
    ++calls.count;
    if (stop_at != 0 && calls.count > stop_at) ++calls.after_stop;
    inside.fetch_sub(1);
    // Returns false on call number stop_at and on every later one, so stop_at 1 cancels at the
    // very first call; after_stop counts any call made past that point.
    return stop_at == 0 || calls.count < stop_at;
  };
  MemorySink whole;
  ASSERT_FALSE(WriteArchive({File("a", data)}, whole, settings));
  EXPECT_EQ(calls.last, data.size());
  EXPECT_FALSE(calls.went_down);
  EXPECT_FALSE(calls.overlapped);
  // With 1000-byte reads, 1048576 bytes take 1049 reads, and 1048576 / 8192 gives 128 coder steps.
  // Taking off one last step for each of the 8 blocks leaves at least 1169 calls.
  const int reads = static_cast<int>((data.size() + 999) / 1000);
  const int steps = static_cast<int>(data.size() / settings.coder_step);
  EXPECT_GE(calls.count, reads + steps - 8) << "every step but a block's last asks";

  const int total_calls = calls.count;
  // Cancels at the first call, near the middle, and at the next-to-last call of the uncancelled
  // run.
  for (const int at : {1, total_calls / 2, total_calls - 1}) {
    SCOPED_TRACE(at);
    calls = Calls{};
    stop_at = at;
    MemorySink sink;
    ArchiveError e = WriteArchive({File("a", data)}, sink, settings);
    EXPECT_EQ(e.code, ERROR_CANCELLED) << e.message;
    // Exactly `at` calls were made, so no coder asked again after the false.
    EXPECT_EQ(calls.count, at);
    EXPECT_EQ(calls.after_stop, 0);
    EXPECT_LT(sink.bytes.size(), whole.bytes.size());
  }
}

}  // namespace
}  // namespace writer_test
