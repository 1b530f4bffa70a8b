// Downloads onto the machine's staged drives: a drive without room for the
// file and a read-only drive fail with the drive's Win32 code and the
// downloader's result, and start no transfer.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "downloader/rill.h"
#include "platform/text.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_machine.h"

namespace {

using rill::Result;
using testsupport::DriveSetup;

// From the cases: D takes the 40000-byte file but not the 100000-byte one, and E is the read-only
// drive.
testsupport::MachineSetup TwoStagedDrives() {
  testsupport::MachineSetup desc;
  desc.drives.push_back(DriveSetup{'D', "fixed", "NTFS", true, "sata", 1u << 30, 50000, false});
  desc.drives.push_back(DriveSetup{'E', "removable", "FAT32", false, "usb", std::nullopt, std::nullopt, true});
  return desc;
}

// Each test gets a fresh staged machine and its own script server.
class RillStagedDrives : public ::testing::Test {
 protected:
  testsupport::TempMachine machine_{TwoStagedDrives()};
  rilltest::ScriptServer server_;
};

TEST_F(RillStagedDrives, FullAndReadOnlyDrivesFailWithTheDrivesCode) {
  rilltest::Route big;
  big.pattern_size = 100000;
  server_.Set("/big", big);
  rilltest::Route small;
  small.pattern_size = 40000;
  server_.Set("/small", small);
  // A default route serves an empty file, and creating even that fails on the read-only drive.
  server_.Set("/empty", rilltest::Route{});
  struct Case {
    const char* name;
    const char* path;
    const char* target;
    Result expected;
    const char* line;  // a diagnostic line the run must write
  } cases[] = {
      {"full", "/big", "D:\\dl\\big.bin", Result::CREATE_TARGET_FILE_FAILED, "Create target file failed, GLE: 112.\n"},
      {"fits on the same drive", "/small", "D:\\dl\\small.bin", Result::SUCCESSED, "All success!\n"},
      {"read-only", "/small", "E:\\dl\\small.bin", Result::CREATE_TARGET_FILE_FAILED,
       "Create target file failed, GLE: 19.\n"},
      {"read-only, empty file", "/empty", "E:\\empty.bin", Result::CREATE_TARGET_FILE_FAILED, "File size: 0.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The verbose callback can run off the test thread, so lines is guarded by mu.
    std::mutex mu;
    std::string lines;
    rill::Rill downloader;
    downloader.options().verbose_callback = [&](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      lines += line;
    };
    // Counted before start so that the check at the end looks only at this case's requests.
    size_t requests = server_.Log().size();
    Result seen = Result::UNKNOWN_ERROR;
    auto f = downloader.start(server_.Url(c.path), c.target, [&](Result r) { seen = r; }, nullptr, nullptr);
    ASSERT_EQ(f.get(), c.expected);
    EXPECT_EQ(seen, c.expected);
    {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    }
    std::wstring target = platform::Utf8ToWide(c.target);
    // A failed creation leaves no target file behind, and a success leaves one.
    EXPECT_EQ(std::filesystem::exists(machine_.Host(target)), c.expected == Result::SUCCESSED);
    if (c.expected != Result::SUCCESSED) {
      // A failing case may have sent only HEAD requests, so no body was fetched.
      for (size_t i = requests; i < server_.Log().size(); ++i) EXPECT_EQ(server_.Log()[i].method, "HEAD");
    }
  }
  // Checked after every case has run, so the failed attempts on E left the file on D intact.
  EXPECT_EQ(machine_.ReadFile(L"D:\\dl\\small.bin"), rilltest::PatternBytes(0, 40000));
}

}  // namespace
