#include "platform/bit7z.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/host_files.h"
#include "tests/support/stand_in.h"
#include "tests/support/archive_test_data.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;

namespace {

using testsupport::Have7z;
using testsupport::Pattern;
using testsupport::Slurp;

constexpr const wchar_t* kEngine = L"C:\\Temp\\install-resources\\7za.dll";

// An entry of an archive written directly with libarchive, for names and
// kinds the kit's own writer never makes.
struct RawEntry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;
  std::string link;  // symlink target
};

void WriteRawArchive(const fs::path& host, const std::vector<RawEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  ASSERT_EQ(archive_write_open_filename(a, host.c_str()), ARCHIVE_OK);
  for (const auto& r : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, r.name.c_str());
    archive_entry_set_filetype(e, r.type);
    archive_entry_set_perm(e, 0644);
    if (r.type == AE_IFLNK) archive_entry_set_symlink(e, r.link.c_str());
    archive_entry_set_size(e, r.type == AE_IFREG ? static_cast<la_int64_t>(r.data.size()) : 0);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << r.name;
    if (!r.data.empty()) archive_write_data(a, r.data.data(), r.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

class Bit7zTest : public ::testing::Test {
 protected:
  Bit7zTest() : machine_(DefaultSpec()) {
    testsupport::PlaceBuiltFile(machine_, kEngine, "engine/seven_zip_engine.so");
  }

  static testsupport::MachineSetup DefaultSpec() {
    testsupport::MachineSetup desc;
    testsupport::DriveSetup full;
    full.letter = 'D';
    full.free_bytes = 64 * 1024;
    testsupport::DriveSetup locked;
    locked.letter = 'E';
    locked.read_only = true;
    testsupport::DriveSetup half;  // room for about half of the pipeline test's files
    half.letter = 'F';
    half.free_bytes = 6u << 20;
    desc.drives.push_back(full);
    desc.drives.push_back(locked);
    desc.drives.push_back(half);
    return desc;
  }

  // Runs `work` and returns the kit's exception (fails the test when none).
  static bit7z::BitException Caught(const std::function<void()>& work) {
    try {
      work();
    } catch (const bit7z::BitException& e) {
      return e;
    }
    ADD_FAILURE() << "no BitException";
    return bit7z::BitException(0, "");
  }

  void Extract(const std::wstring& archive, const std::wstring& folder) {
    bit7z::Bit7zLibrary library(kEngine);
    bit7z::BitExtractor extractor(library, bit7z::BitFormat::SevenZip);
    extractor.extract(archive, folder);
  }

  void Compress(const std::vector<std::wstring>& paths, const std::wstring& archive) {
    bit7z::Bit7zLibrary library(kEngine);
    bit7z::BitCompressor compressor(library, bit7z::BitFormat::SevenZip);
    compressor.compress(paths, archive);
  }

  testsupport::TempMachine machine_;
};

TEST_F(Bit7zTest, CompressesAndExtractsFilesAndFolders) {
  const std::string big = Pattern(1536 * 1024 + 17, 1);
  machine_.WriteFile(L"C:\\src\\app\\Setup.exe", "#!/bin/sh\nexit 0\n");
  fs::permissions(machine_.Host(L"C:\\src\\app\\Setup.exe"), fs::perms::owner_exec, fs::perm_options::add);
  machine_.WriteFile(L"C:\\src\\app\\data\\big.bin", big);
  machine_.WriteFile(L"C:\\src\\app\\data\\empty.txt", "");
  machine_.WriteFile(L"C:\\src\\app\\资源\\图标.txt", "中文");
  fs::create_directories(machine_.Host(L"C:\\src\\app\\empty_folder"));
  machine_.WriteFile(L"C:\\src\\notes.log", "log line\r\n");

  Compress({L"C:\\src\\app", L"C:\\src\\notes.log"}, L"C:\\out\\..\\pack.7z");
  ASSERT_TRUE(fs::exists(machine_.Host(L"C:\\pack.7z")));
  // An existing file in the target is replaced; the target's parents are made.
  machine_.WriteFile(L"C:\\x\\y\\app\\data\\big.bin", "old");
  Extract(L"C:\\pack.7z", L"c:\\X\\y\\");

  EXPECT_EQ(machine_.ReadFile(L"C:\\x\\y\\app\\data\\big.bin"), big);
  EXPECT_EQ(machine_.ReadFile(L"C:\\x\\y\\app\\data\\empty.txt"), "");
  EXPECT_EQ(machine_.ReadFile(L"C:\\x\\y\\app\\资源\\图标.txt"), "中文");
  EXPECT_EQ(machine_.ReadFile(L"C:\\x\\y\\notes.log"), "log line\r\n");
  EXPECT_TRUE(fs::is_directory(machine_.Host(L"C:\\x\\y\\app\\empty_folder")));
  // Programs keep their execute bits, so the layer can start them.
  auto exec = fs::status(machine_.Host(L"C:\\x\\y\\app\\Setup.exe")).permissions();
  EXPECT_NE(exec & fs::perms::owner_exec, fs::perms::none);
  auto plain = fs::status(machine_.Host(L"C:\\x\\y\\notes.log")).permissions();
  EXPECT_EQ(plain & fs::perms::owner_exec, fs::perms::none);

  // 7-Zip reads what the kit wrote.
  if (!Have7z()) GTEST_SKIP() << "7z is not installed";
  fs::path out = machine_.root() / "by7z";
  std::string cmd = "7z x -y -o'" + out.string() + "' '" + machine_.Host(L"C:\\pack.7z").string() + "' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(Slurp(out / "app" / "data" / "big.bin"), big);
  EXPECT_EQ(Slurp(out / "app" / "资源" / "图标.txt"), "中文");
}

TEST_F(Bit7zTest, ExtractsArchivesThat7ZipWrote) {
  if (!Have7z()) GTEST_SKIP() << "7z is not installed";
  fs::path src = machine_.root() / "host_src";
  fs::create_directories(src / "bin");
  const std::string program = Slurp(testsupport::BuiltProgram("engine/seven_zip_engine.so"));
  std::ofstream(src / "bin" / "engine.dll", std::ios::binary) << program;  // gets the x86 filter
  std::ofstream(src / "readme.txt", std::ios::binary) << Pattern(200000, 2);
  std::ofstream(src / "名字.txt", std::ios::binary) << "x";
  fs::path archive = machine_.Host(L"C:\\dl\\comp.7z");
  fs::create_directories(archive.parent_path());
  std::string cmd = "cd '" + src.string() + "' && 7z a -y -mx=5 '" + archive.string() + "' . >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  Extract(L"C:\\dl\\comp.7z", L"C:\\Component\\main");
  EXPECT_EQ(machine_.ReadFile(L"C:\\Component\\main\\bin\\engine.dll"), program);
  EXPECT_EQ(machine_.ReadFile(L"C:\\Component\\main\\readme.txt"), Pattern(200000, 2));
  EXPECT_EQ(machine_.ReadFile(L"C:\\Component\\main\\名字.txt"), "x");
}

// The progress callback hears every byte read; its false cancels the
// packing, and the partly written archive goes.
TEST_F(Bit7zTest, TheProgressCallbackCountsTheInputAndCanCancel) {
  const std::string big = Pattern(1024 * 1024 + 5, 2);
  machine_.WriteFile(L"C:\\src\\big.bin", big);
  machine_.WriteFile(L"C:\\src\\small.log", "small");
  bit7z::Bit7zLibrary library(kEngine);
  bit7z::BitCompressor compressor(library, bit7z::BitFormat::SevenZip);
  std::atomic<std::uint64_t> last{0};
  compressor.setProgressCallback([&](std::uint64_t processed) {
    last = std::max<std::uint64_t>(last, processed);
    return true;
  });
  compressor.compress({L"C:\\src\\big.bin", L"C:\\src\\small.log"}, L"C:\\whole.7z");
  EXPECT_EQ(last.load(), big.size() + 5);
  Extract(L"C:\\whole.7z", L"C:\\whole");
  EXPECT_EQ(machine_.ReadFile(L"C:\\whole\\big.bin"), big);

  std::atomic<int> calls{0};
  compressor.setProgressCallback([&](std::uint64_t) { return ++calls < 2; });
  const auto e = Caught([&] { compressor.compress({L"C:\\src\\big.bin"}, L"C:\\cut.7z"); });
  EXPECT_EQ(e.code(), ERROR_CANCELLED) << e.what();
  EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\cut.7z")));
}

// Once the input is read the coders still pack it for a long while: they
// ask the callback again between steps of a block (64 KiB), one call
// at a time, and a false there ends the compression at once, with the
// kit's cancel code and no archive left. The input fits one block, so it
// is all read before the coder starts.
TEST_F(Bit7zTest, ACancelReachesTheCompressionOfWhatWasRead) {
  const std::string input = Pattern(2 * 1024 * 1024, 7);
  machine_.WriteFile(L"C:\\src\\events.evtx", input);
  bit7z::Bit7zLibrary library(kEngine);
  bit7z::BitCompressor compressor(library, bit7z::BitFormat::SevenZip);
  // The calls that come after the one that told the whole input; from the
  // `cancel_at`-th of them on (0: none) the callback says false.
  struct Calls {
    bool read = false;
    int after_read = 0;
    int after_cancel = 0;
    bool overlapped = false;
  };
  Calls calls;
  int cancel_at = 0;
  std::atomic<int> inside{0};
  compressor.setProgressCallback([&](std::uint64_t processed) {
    if (inside.fetch_add(1) != 0) calls.overlapped = true;
    if (calls.read) ++calls.after_read;
    if (processed == input.size()) calls.read = true;
    if (cancel_at != 0 && calls.after_read > cancel_at) ++calls.after_cancel;
    inside.fetch_sub(1);
    return cancel_at == 0 || calls.after_read < cancel_at;
  });

  compressor.compress({L"C:\\src\\events.evtx"}, L"C:\\whole.7z");
  EXPECT_GE(calls.after_read, 7) << "one call per step of the block but its last";
  EXPECT_FALSE(calls.overlapped);
  Extract(L"C:\\whole.7z", L"C:\\whole");
  EXPECT_TRUE(machine_.ReadFile(L"C:\\whole\\events.evtx") == input);

  for (const int at : {1, 2}) {
    SCOPED_TRACE(at);
    calls = Calls{};
    cancel_at = at;
    const auto e = Caught([&] { compressor.compress({L"C:\\src\\events.evtx"}, L"C:\\cut.7z"); });
    EXPECT_EQ(e.code(), ERROR_CANCELLED) << e.what();
    EXPECT_EQ(calls.after_read, at);
    EXPECT_EQ(calls.after_cancel, 0) << "asked again once cancelled";
    EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\cut.7z")));
  }
}

TEST_F(Bit7zTest, LoadsOnlyTheEngineLibrary) {
  testsupport::PlaceBuiltFile(machine_, L"C:\\Temp\\other.dll", "stand_ins/stand_in_library.so");
  machine_.WriteFile(L"C:\\Temp\\text.dll", "MZ not a library");
  struct Case {
    const wchar_t* path;
    DWORD code;
  };
  for (const Case& c : {Case{L"C:\\Temp\\missing\\7za.dll", ERROR_MOD_NOT_FOUND},
                        Case{L"C:\\Temp\\text.dll", ERROR_BAD_EXE_FORMAT},
                        Case{L"C:\\Temp\\other.dll", ERROR_PROC_NOT_FOUND}}) {
    auto e = Caught([&] { bit7z::Bit7zLibrary library(c.path); });
    EXPECT_EQ(e.code(), c.code) << e.what();
    EXPECT_NE(std::string(e.what()), "");
  }
  EXPECT_NO_THROW(bit7z::Bit7zLibrary library(kEngine));
}

TEST_F(Bit7zTest, RefusesEntriesThatWouldLeaveTheFolder) {
  struct Case {
    RawEntry entry;
    DWORD code;
  };
  const std::vector<Case> cases = {
      {{"../evil.txt", AE_IFREG, "x", ""}, ERROR_BAD_PATHNAME},
      {{"a/../../evil.txt", AE_IFREG, "x", ""}, ERROR_BAD_PATHNAME},
      {{"a\\..\\..\\evil.txt", AE_IFREG, "x", ""}, ERROR_BAD_PATHNAME},
      {{"a/.. /.. /evil.txt", AE_IFREG, "x", ""}, ERROR_BAD_PATHNAME},
      {{"/evil.txt", AE_IFREG, "x", ""}, ERROR_BAD_PATHNAME},
      {{"C:/evil.txt", AE_IFREG, "x", ""}, ERROR_BAD_PATHNAME},
      {{"C:evil.txt", AE_IFREG, "x", ""}, ERROR_BAD_PATHNAME},
      {{"ok.txt:stream", AE_IFREG, "x", ""}, ERROR_BAD_PATHNAME},
      {{"link", AE_IFLNK, "", "../../evil.txt"}, ERROR_NOT_SUPPORTED},
      {{"abs_link", AE_IFLNK, "", "/etc/passwd"}, ERROR_NOT_SUPPORTED},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.name);
    std::wstring name = L"C:\\dl\\bad" + std::to_wstring(n++) + L".7z";
    fs::path host = machine_.Host(name);
    fs::create_directories(host.parent_path());
    WriteRawArchive(host, {{"good.txt", AE_IFREG, "fine", ""}, c.entry});
    auto e = Caught([&] { Extract(name, L"C:\\dl\\target\\inner"); });
    EXPECT_EQ(e.code(), c.code) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.entry.name), std::string::npos) << e.what();
  }
  // Nothing landed beside or above the target; no link was made anywhere.
  for (const auto& entry : fs::recursive_directory_iterator(machine_.root() / "drive_c")) {
    EXPECT_FALSE(fs::is_symlink(entry.symlink_status())) << entry.path();
    EXPECT_NE(entry.path().filename(), "evil.txt") << entry.path();
  }
  EXPECT_FALSE(fs::exists(machine_.root() / "evil.txt"));
  EXPECT_EQ(machine_.ReadFile(L"C:\\dl\\target\\inner\\good.txt"), "fine");
}

TEST_F(Bit7zTest, RefusesLinksThat7ZipStored) {
  if (!Have7z()) GTEST_SKIP() << "7z is not installed";
  fs::path src = machine_.root() / "host_links";
  fs::create_directories(src);
  std::ofstream(src / "a.txt") << "a";
  fs::create_symlink("/etc/hostname", src / "outside");
  fs::path archive = machine_.Host(L"C:\\dl\\links.7z");
  fs::create_directories(archive.parent_path());
  std::string cmd = "cd '" + src.string() + "' && 7z a -snl -y '" + archive.string() + "' a.txt outside >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto e = Caught([&] { Extract(L"C:\\dl\\links.7z", L"C:\\dl\\t"); });
  EXPECT_EQ(e.code(), ERROR_NOT_SUPPORTED) << e.what();
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(machine_.Host(L"C:\\dl\\t\\outside"))));
}

TEST_F(Bit7zTest, DamagedArchivesFailWithADataError) {
  machine_.WriteFile(L"C:\\src\\data.bin", Pattern(400000, 3));
  machine_.WriteFile(L"C:\\src\\small.txt", "small");
  Compress({L"C:\\src\\data.bin", L"C:\\src\\small.txt"}, L"C:\\good.7z");
  const std::string good = machine_.ReadFile(L"C:\\good.7z");
  std::string flipped = good;
  flipped[good.size() / 3] = static_cast<char>(flipped[good.size() / 3] ^ 0x5A);
  std::string bad_header = good;
  bad_header[good.size() - 10] = static_cast<char>(bad_header[good.size() - 10] ^ 0x5A);
  struct Case {
    const char* what;
    std::string bytes;
  };
  for (const Case& c : {Case{"truncated", good.substr(0, good.size() / 2)}, Case{"header only", good.substr(0, 32)},
                        Case{"empty", ""}, Case{"not an archive", "PK\x03\x04 this is something else"},
                        Case{"data changed", flipped}, Case{"header changed", bad_header}}) {
    SCOPED_TRACE(c.what);
    machine_.WriteFile(L"C:\\dl\\bad.7z", c.bytes);
    auto e = Caught([&] { Extract(L"C:\\dl\\bad.7z", L"C:\\dl\\out"); });
    EXPECT_EQ(e.code(), ERROR_INVALID_DATA) << e.what();
    EXPECT_NE(std::string(e.what()).find("bad.7z"), std::string::npos) << e.what();
  }
  auto missing = Caught([&] { Extract(L"C:\\dl\\none.7z", L"C:\\dl\\out"); });
  EXPECT_EQ(missing.code(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Bit7zTest, FullAndReadOnlyDrivesFailWithTheirWindowsCodes) {
  machine_.WriteFile(L"C:\\src\\big.bin", Pattern(512 * 1024, 4));
  Compress({L"C:\\src\\big.bin"}, L"C:\\big.7z");

  auto full = Caught([&] { Extract(L"C:\\big.7z", L"D:\\out"); });
  EXPECT_EQ(full.code(), ERROR_DISK_FULL) << full.what();
  EXPECT_FALSE(fs::exists(machine_.Host(L"D:\\out\\big.bin")));  // no partial file left

  auto locked = Caught([&] { Extract(L"C:\\big.7z", L"E:\\out"); });
  EXPECT_EQ(locked.code(), ERROR_WRITE_PROTECT) << locked.what();

  // The compressor too: nothing half-written stays behind.
  auto full_archive = Caught([&] { Compress({L"C:\\src\\big.bin"}, L"D:\\big.7z"); });
  EXPECT_EQ(full_archive.code(), ERROR_DISK_FULL) << full_archive.what();
  EXPECT_FALSE(fs::exists(machine_.Host(L"D:\\big.7z")));
  EXPECT_EQ(Caught([&] { Compress({L"C:\\src\\big.bin"}, L"E:\\big.7z"); }).code(), ERROR_WRITE_PROTECT);
  EXPECT_EQ(Caught([&] { Compress({L"C:\\src\\none.bin"}, L"C:\\x.7z"); }).code(), ERROR_FILE_NOT_FOUND);
}

// What the archive-bytes callback saw of one extraction.
struct SeenBytes {
  std::string bytes;
  bool complete = false;
  DWORD error = 0;  // the kit's code, 0 when it unpacked
};

TEST_F(Bit7zTest, TheArchivesOwnBytesReachTheCallbackInOrderOnceEachWhateverTheOutcome) {
  // Several reads of the file (entries past the read block, a header at the
  // end), folders, an empty file; then the same archive damaged in ways that
  // stop the extraction at different points, and one unpacked onto a full
  // drive.
  machine_.WriteFile(L"C:\\src\\app\\big.bin", Pattern(3 * 1024 * 1024 + 5, 5));
  for (int i = 0; i < 40; ++i) {
    machine_.WriteFile(L"C:\\src\\app\\d" + std::to_wstring(i % 4) + L"\\f" + std::to_wstring(i) + L".txt",
                       Pattern(100 + 997 * i, 10 + i));
  }
  machine_.WriteFile(L"C:\\src\\app\\empty.txt", "");
  Compress({L"C:\\src\\app"}, L"C:\\good.7z");
  const std::string good = machine_.ReadFile(L"C:\\good.7z");
  ASSERT_GT(good.size(), 1536u * 1024) << "more than one read of the file";
  std::string flipped = good;
  flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x5A);
  std::string bad_header = good;
  bad_header[good.size() - 10] = static_cast<char>(bad_header[good.size() - 10] ^ 0x5A);

  auto extract = [&](const std::wstring& folder) {
    SeenBytes seen;
    bit7z::Bit7zLibrary library(kEngine);
    bit7z::BitExtractor extractor(library, bit7z::BitFormat::SevenZip);
    extractor.setArchiveBytesCallback(
        [&seen](const void* data, std::size_t size) { seen.bytes.append(static_cast<const char*>(data), size); });
    try {
      extractor.extract(L"C:\\dl\\a.7z", folder);
    } catch (const bit7z::BitException& e) {
      seen.error = e.code();
    }
    seen.complete = extractor.archiveBytesComplete();
    return seen;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const wchar_t* folder;
    DWORD error;
  };
  for (const Case& c : {Case{"sound", good, L"C:\\out", ERROR_SUCCESS},
                        Case{"data changed", flipped, L"C:\\out", ERROR_INVALID_DATA},
                        Case{"header changed", bad_header, L"C:\\out", ERROR_INVALID_DATA},
                        Case{"truncated", good.substr(0, good.size() / 3), L"C:\\out", ERROR_INVALID_DATA},
                        Case{"not an archive", "PK\x03\x04 this is something else", L"C:\\out", ERROR_INVALID_DATA},
                        Case{"empty", "", L"C:\\out", ERROR_INVALID_DATA},
                        Case{"onto a full drive", good, L"D:\\out", ERROR_DISK_FULL}}) {
    SCOPED_TRACE(c.what);
    machine_.WriteFile(L"C:\\dl\\a.7z", c.bytes);
    SeenBytes seen = extract(c.folder);
    EXPECT_EQ(seen.error, c.error);
    EXPECT_TRUE(seen.complete);
    EXPECT_TRUE(seen.bytes == c.bytes) << seen.bytes.size() << " bytes seen of " << c.bytes.size();
    if (c.error == ERROR_SUCCESS) {
      EXPECT_TRUE(machine_.ReadFile(L"C:\\out\\app\\big.bin") == Pattern(3 * 1024 * 1024 + 5, 5));
    }
  }

  std::filesystem::remove(machine_.Host(L"C:\\dl\\a.7z"));
  SeenBytes missing = extract(L"C:\\out2");
  EXPECT_EQ(missing.error, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(missing.complete);
  EXPECT_TRUE(missing.bytes.empty());
}

TEST_F(Bit7zTest, ArchivesThat7ZipWroteReachTheCallbackWhole) {
  if (!Have7z()) GTEST_SKIP() << "7z is not installed";
  fs::path src = machine_.root() / "host_src";
  for (int i = 0; i < 300; ++i) {
    fs::create_directories(src / ("d" + std::to_string(i % 7)));
    std::ofstream(src / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".txt"), std::ios::binary)
        << Pattern(50 + 131 * i, 50 + i);
  }
  fs::path archive = machine_.Host(L"C:\\dl\\by7z.7z");
  fs::create_directories(archive.parent_path());
  std::string cmd = "cd '" + src.string() + "' && 7z a -y '" + archive.string() + "' . >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string seen;
  bit7z::Bit7zLibrary library(kEngine);
  bit7z::BitExtractor extractor(library, bit7z::BitFormat::SevenZip);
  extractor.setArchiveBytesCallback(
      [&seen](const void* data, std::size_t size) { seen.append(static_cast<const char*>(data), size); });
  extractor.extract(L"C:\\dl\\by7z.7z", L"C:\\out");
  EXPECT_TRUE(extractor.archiveBytesComplete());
  EXPECT_TRUE(seen == Slurp(archive)) << seen.size() << " bytes seen";
  EXPECT_EQ(machine_.ReadFile(L"C:\\out\\d3\\f10.txt"), Pattern(50 + 131 * 10, 60));
}

// Where the n-th LZMA2 block of a 7z archive's one folder (packed right
// after the signature header) starts: a chunk that resets the dictionary and
// sets new properties.
std::size_t LzmaBlockStart(const std::string& archive, int n) {
  std::size_t at = 32;
  int seen = 0;
  while (at < archive.size()) {
    const auto control = static_cast<unsigned char>(archive[at]);
    auto byte = [&](std::size_t k) { return static_cast<std::size_t>(static_cast<unsigned char>(archive[at + k])); };
    if (control >= 0xE0 && seen++ == n) return at;
    if (control == 0x01 || control == 0x02) {
      at += 3 + ((byte(1) << 8) | byte(2)) + 1;
    } else if (control >= 0x80) {
      at += (((control >> 5) & 3) >= 2 ? 6 : 5) + ((byte(3) << 8) | byte(4)) + 1;
    } else {
      break;
    }
  }
  ADD_FAILURE() << "no block " << n;
  return archive.size() / 2;
}

// A folder that 7-Zip packed in several LZMA2 blocks (a small dictionary,
// two threads: a block of 4 MiB each) unpacks on several threads: files
// across the blocks' bounds, small files within one, an empty file, an
// empty folder, a program.
class Bit7zBlocksTest : public Bit7zTest {
 protected:
  void SetUp() override {
    if (!Have7z()) GTEST_SKIP() << "7z is not installed";
    fs::path src = machine_.root() / "host_src";
    fs::create_directories(src / "sub" / "empty_dir");
    std::ofstream(src / "a.bin", std::ios::binary) << a_;
    std::ofstream(src / "sub" / "b.bin", std::ios::binary) << b_;
    std::ofstream(src / "empty.txt", std::ios::binary) << "";
    std::ofstream(src / "Setup.exe", std::ios::binary) << "#!/bin/sh\nexit 0\n";
    fs::permissions(src / "Setup.exe", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_directories(src / "sub" / "many");
    for (int i = 0; i < 60; ++i) {
      std::ofstream(src / "sub" / "many" / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << Small(i);
    }
    fs::path archive = machine_.Host(L"C:\\dl\\blocks.7z");
    fs::create_directories(archive.parent_path());
    std::string cmd = "cd '" + src.string() + "' && 7z a -y -mx=1 -m0=lzma2:d=1m -mmt=2 '" + archive.string() +
                      "' a.bin sub empty.txt Setup.exe >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    good_ = Slurp(archive);
  }

  void ExpectUnpacked(const std::wstring& folder) {
    EXPECT_TRUE(machine_.ReadFile(folder + L"\\a.bin") == a_);
    EXPECT_TRUE(machine_.ReadFile(folder + L"\\sub\\b.bin") == b_);
    EXPECT_EQ(machine_.ReadFile(folder + L"\\empty.txt"), "");
    EXPECT_EQ(machine_.ReadFile(folder + L"\\Setup.exe"), "#!/bin/sh\nexit 0\n");
    EXPECT_TRUE(fs::is_directory(machine_.Host(folder + L"\\sub\\empty_dir")));
    for (int i = 0; i < 60; ++i) {
      EXPECT_EQ(machine_.ReadFile(folder + L"\\sub\\many\\f" + std::to_wstring(i) + L".txt"), Small(i)) << i;
    }
    auto exec = fs::status(machine_.Host(folder + L"\\Setup.exe")).permissions();
    EXPECT_NE(exec & fs::perms::owner_exec, fs::perms::none);
    auto plain = fs::status(machine_.Host(folder + L"\\a.bin")).permissions();
    EXPECT_EQ(plain & fs::perms::owner_exec, fs::perms::none);
  }

  std::size_t BlockStart(int n) const { return LzmaBlockStart(good_, n); }

  static std::string Small(int i) { return Pattern(100 + 1013 * i, 100 + i); }

  std::string a_ = Pattern(5000000, 21);
  std::string b_ = Pattern(6000000, 22);
  std::string good_;
};

TEST_F(Bit7zBlocksTest, UnpacksAFolderOfSeveralBlocks) {
  // Files of the same names are replaced, also a longer one.
  machine_.WriteFile(L"C:\\out\\a.bin", std::string(6000000, 'x'));
  Extract(L"C:\\dl\\blocks.7z", L"C:\\out");
  ExpectUnpacked(L"C:\\out");
}

TEST_F(Bit7zBlocksTest, DamageFailsWithADataErrorAndLeavesNoFileOfTheFolder) {
  std::string second_block = good_;
  const std::size_t second = BlockStart(1);
  second_block[second + 4000] = static_cast<char>(second_block[second + 4000] ^ 0x5A);
  std::string bad_chunk = good_;  // the second block's first chunk made a bad one
  bad_chunk[BlockStart(1)] = 0x05;
  std::string third_block = good_;
  const std::size_t third = BlockStart(2);
  third_block[third + 100] = static_cast<char>(third_block[third + 100] ^ 0x01);
  struct Case {
    const char* what;
    std::string bytes;
  };
  for (const Case& c : {Case{"second block changed", second_block}, Case{"third block changed", third_block},
                        Case{"a chunk changed", bad_chunk}, Case{"truncated", good_.substr(0, good_.size() * 2 / 3)},
                        Case{"header changed", good_.substr(0, good_.size() - 30) + std::string(30, '\x11')}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(machine_.Host(L"C:\\out"));
    machine_.WriteFile(L"C:\\dl\\bad.7z", c.bytes);
    SeenBytes seen;
    bit7z::Bit7zLibrary library(kEngine);
    bit7z::BitExtractor extractor(library, bit7z::BitFormat::SevenZip);
    extractor.setArchiveBytesCallback(
        [&seen](const void* data, std::size_t size) { seen.bytes.append(static_cast<const char*>(data), size); });
    auto e = Caught([&] { extractor.extract(L"C:\\dl\\bad.7z", L"C:\\out"); });
    EXPECT_EQ(e.code(), ERROR_INVALID_DATA) << e.what();
    EXPECT_NE(std::string(e.what()).find("bad.7z"), std::string::npos) << e.what();
    // The folder's files are not left half-written (the archive holds one
    // folder: every file with data is in it).
    EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\out\\sub\\b.bin")));
    EXPECT_TRUE(extractor.archiveBytesComplete());
    EXPECT_TRUE(seen.bytes == c.bytes) << seen.bytes.size() << " bytes seen of " << c.bytes.size();
  }
}

TEST_F(Bit7zBlocksTest, TheArchivesBytesReachTheCallbackWholeAndFullDrivesFail) {
  std::string seen;
  bit7z::Bit7zLibrary library(kEngine);
  bit7z::BitExtractor extractor(library, bit7z::BitFormat::SevenZip);
  extractor.setArchiveBytesCallback(
      [&seen](const void* data, std::size_t size) { seen.append(static_cast<const char*>(data), size); });
  extractor.extract(L"C:\\dl\\blocks.7z", L"C:\\out");
  EXPECT_TRUE(extractor.archiveBytesComplete());
  EXPECT_TRUE(seen == good_) << seen.size() << " bytes seen of " << good_.size();
  ExpectUnpacked(L"C:\\out");

  auto full = Caught([&] { Extract(L"C:\\dl\\blocks.7z", L"D:\\out"); });
  EXPECT_EQ(full.code(), ERROR_DISK_FULL) << full.what();
  EXPECT_FALSE(fs::exists(machine_.Host(L"D:\\out\\a.bin")));
  EXPECT_FALSE(fs::exists(machine_.Host(L"D:\\out\\sub\\b.bin")));
  auto locked = Caught([&] { Extract(L"C:\\dl\\blocks.7z", L"E:\\out"); });
  EXPECT_EQ(locked.code(), ERROR_WRITE_PROTECT) << locked.what();
}

// Many small files in one folder, packed by 7-Zip in blocks of 4 MiB (three
// blocks, each decoded on a thread of its own while one more thread makes
// the files), and by the kit (one block: one decoding thread and the
// writing one). The decoded bytes reach the writer in buffers of 1 MiB, so
// files lie across buffers' bounds and the decoders outrun the writer
// until the pool of buffers runs dry.
class Bit7zPipelineTest : public Bit7zTest {
 protected:
  static constexpr int kFiles = 1500;

  void SetUp() override {
    if (!Have7z()) GTEST_SKIP() << "7z is not installed";
    fs::path src = machine_.root() / "host_src" / "many";
    fs::create_directories(src);
    std::mt19937 gen(7);
    for (int i = 0; i < kFiles; ++i) {
      sizes_.push_back(512 + gen() % (16 * 1024));
      std::ofstream(src / Name(i), std::ios::binary) << Content(i);
    }
    fs::path archive = machine_.Host(L"C:\\dl\\by7z.7z");
    fs::create_directories(archive.parent_path());
    std::string cmd = "cd '" + src.parent_path().string() + "' && 7z a -y -mx=1 -m0=lzma2:d=1m -mmt=2 '" +
                      archive.string() + "' many >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    by7z_ = Slurp(archive);
  }

  static std::string Name(int i) { return "f" + std::to_string(i) + ".txt"; }
  std::string Content(int i) const { return Pattern(sizes_[static_cast<std::size_t>(i)], 1000 + i); }

  // The regular files under a host folder.
  static std::vector<fs::path> FilesUnder(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(it->path());
    }
    return out;
  }

  std::vector<std::size_t> sizes_;
  std::string by7z_;
};

TEST_F(Bit7zPipelineTest, UnpacksEveryFileWhole) {
  // The kit's own archive of the first 300 files (packing costs the kit
  // more than 7-Zip at its lowest level): still across several buffers.
  constexpr int kKitFiles = 300;
  fs::create_directories(machine_.Host(L"C:\\src\\many"));
  for (int i = 0; i < kKitFiles; ++i) {
    fs::copy_file(machine_.root() / "host_src" / "many" / Name(i), machine_.Host(L"C:\\src\\many") / Name(i));
  }
  Compress({L"C:\\src\\many"}, L"C:\\dl\\bykit.7z");
  struct Case {
    const wchar_t* archive;
    int files;
  };
  for (const Case& c : {Case{L"C:\\dl\\by7z.7z", kFiles}, Case{L"C:\\dl\\bykit.7z", kKitFiles}}) {
    SCOPED_TRACE(platform::WideToUtf8(c.archive));
    fs::remove_all(machine_.Host(L"C:\\out"));
    Extract(c.archive, L"C:\\out");
    for (int i = 0; i < c.files; ++i) {
      ASSERT_TRUE(machine_.ReadFile(L"C:\\out\\many\\" + platform::Utf8ToWide(Name(i))) == Content(i)) << Name(i);
    }
    EXPECT_EQ(FilesUnder(machine_.Host(L"C:\\out")).size(), static_cast<std::size_t>(c.files));
  }
}

// A failure in the middle, on the writing side or the decoding side, stops
// both: the extraction ends with the failure's code, every file of the
// folder is removed (nothing half-written stays as if whole), and the
// callback still gets the whole archive. Each case runs a few times, the
// threads meeting at other points.
TEST_F(Bit7zPipelineTest, AFailureInTheMiddleStopsBothSidesAndLeavesNoFile) {
  // The second block's data changed a little way in.
  const std::size_t second = LzmaBlockStart(by7z_, 1);
  std::string damaged = by7z_;
  damaged[second + 20000] = static_cast<char>(damaged[second + 20000] ^ 0x21);
  struct Case {
    const char* what;
    const std::string* bytes;
    const wchar_t* folder;
    const wchar_t* blocker;  // a folder made beforehand where a file of the archive goes
    DWORD error;
  };
  const Case cases[] = {
      {"the drive fills up half way", &by7z_, L"F:\\out", nullptr, ERROR_DISK_FULL},
      {"a file cannot be made half way", &by7z_, L"C:\\out", L"C:\\out\\many\\f700.txt", ERROR_ACCESS_DENIED},
      {"a block damaged", &damaged, L"C:\\out", nullptr, ERROR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      fs::remove_all(machine_.Host(std::wstring(c.folder)));
      if (c.blocker != nullptr) fs::create_directories(machine_.Host(c.blocker));
      machine_.WriteFile(L"C:\\dl\\a.7z", *c.bytes);
      std::string seen;
      bit7z::Bit7zLibrary library(kEngine);
      bit7z::BitExtractor extractor(library, bit7z::BitFormat::SevenZip);
      extractor.setArchiveBytesCallback(
          [&seen](const void* data, std::size_t size) { seen.append(static_cast<const char*>(data), size); });
      auto e = Caught([&] { extractor.extract(L"C:\\dl\\a.7z", c.folder); });
      EXPECT_EQ(e.code(), c.error) << e.what();
      EXPECT_TRUE(FilesUnder(machine_.Host(std::wstring(c.folder))).empty());
      if (c.blocker != nullptr) EXPECT_TRUE(fs::is_directory(machine_.Host(c.blocker)));  // not the kit's to remove
      EXPECT_TRUE(extractor.archiveBytesComplete());
      EXPECT_TRUE(seen == *c.bytes) << seen.size() << " bytes seen of " << c.bytes->size();
    }
  }
}

}  // namespace

// The program starts without the archive library; the first archive call
// loads it, and every call reaches the library's own function.
TEST(ArchiveLibraryTest, LoadedOnTheFirstCallAndForwardedWhole) {
  testsupport::TempMachine machine;
  std::string out;
  EXPECT_EQ(testsupport::RunPlatformProbe("archive-load", &out), 0) << out;
  EXPECT_EQ(out, "before=0 dir/a.txt:hello error 7 of seven after=1");
}
