// Digests of files on the machine's drive.
#include <gtest/gtest.h>

#include <string>

#include "downloader/file_hash.h"
#include "downloader/file_utils.h"
#include "platform/files.h"
#include "tests/support/temp_machine.h"

namespace {

using rill::Result;

using PathFn = Result (*)(const std::string&, const rill::Options*, std::string&);
using FileFn = Result (*)(HANDLE, const rill::Options*, std::string&);

// Runs four digest functions over files on the test machine's drive, through both the path form
// and the open-handle form. HashCase pairs the two forms with the lowercase hex digests expected
// for an empty file and for the bytes "abc". Each test runs every case under its own trace name.
// The second test checks that a set stop event or user stop event ends hashing with CANCELED and
// leaves the output string as it was.
struct HashCase {
  const char* name;
  PathFn by_path;
  FileFn by_file;
  const char* empty;
  const char* abc;
};

// The same overloaded name fills both pointers; each member's type picks the path overload or the
// handle overload.
const HashCase kCases[] = {
    {"md5", &rill::FileMd5, &rill::FileMd5, "d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72"},
    {"crc32", &rill::FileCrc32, &rill::FileCrc32, "00000000", "352441c2"},
    {"sha1", &rill::FileSha1, &rill::FileSha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha256", &rill::FileSha256, &rill::FileSha256,
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
};

class RillFileHash : public testsupport::MachineTest {};

TEST_F(RillFileHash, KnownDigestsByPathAndByOpenFile) {
  machine_.WriteFile(L"C:\\h\\empty.bin", "");
  machine_.WriteFile(L"C:\\h\\abc.bin", "abc");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(c.by_path("C:\\h\\empty.bin", nullptr, out), Result::SUCCESSED);
    EXPECT_EQ(out, c.empty);
    EXPECT_EQ(c.by_path("C:\\h\\abc.bin", nullptr, out), Result::SUCCESSED);
    EXPECT_EQ(out, c.abc);

    ScopedHandle f = rill::OpenUtf8File("C:\\h\\abc.bin", "rb");
    ASSERT_TRUE(f.valid());
    char first = 0;
    DWORD got = 0;
    ASSERT_TRUE(platform::ReadFile(f.get(), &first, 1, &got));  // the digest starts at offset 0 whatever the position
    out.clear();
    // out is cleared first, so a match shows that this call wrote the digest rather than the
    // earlier path call.
    EXPECT_EQ(c.by_file(f.get(), nullptr, out), Result::SUCCESSED);
    EXPECT_EQ(out, c.abc);
    ASSERT_TRUE(platform::ReadFile(f.get(), &first, 1, &got));  // left at its end, still open
    EXPECT_EQ(got, 0u);

    EXPECT_EQ(c.by_path("C:\\h\\missing.bin", nullptr, out), Result::CALCULATE_HASH_FAILED);
    EXPECT_EQ(c.by_file(INVALID_HANDLE_VALUE, nullptr, out), Result::CALCULATE_HASH_FAILED);
  }
}

TEST_F(RillFileHash, StopInterruptsWithCanceled) {
  machine_.WriteFile(L"C:\\big.bin", std::string(1 << 20, 'a'));
  rill::Options options;  // stop_event starts set
  rill::Event user_stop;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = "untouched";
    EXPECT_EQ(c.by_path("C:\\big.bin", &options, out), Result::CANCELED);
    EXPECT_EQ(out, "untouched");
  }
  // Clearing the shared stop and adding a separate user stop shows that each event cancels on its
  // own: SHA-256 passes while both are clear, then CRC-32 is canceled by the user stop alone.
  options.stop_event->unset();
  options.user_stop_event = &user_stop;
  std::string out;
  EXPECT_EQ(rill::FileSha256("C:\\big.bin", &options, out), Result::SUCCESSED);
  user_stop.set();
  EXPECT_EQ(rill::FileCrc32("C:\\big.bin", &options, out), Result::CANCELED);
}

}  // namespace
