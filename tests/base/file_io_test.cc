// Whole-file reads and writes, appending files and tree removal over the
// machine's file calls: a drive's rules (read-only, full) hold for them.
#include "base/file_io.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

class FileIoTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    machine_.Update([](nlohmann::json& j) {
      j["drives"] = nlohmann::json::array({{{"letter", "C"}},
                                           {{"letter", "D"}, {"read_only", true}},
                                           {{"letter", "E"}, {"free_bytes", 1000}, {"total_bytes", 100000}}});
    });
    std::filesystem::create_directories(machine_.root() / "drive_d");
  }
};

TEST_F(FileIoTest, WholeFilesFollowTheDrivesRules) {
  EXPECT_EQ(WriteWholeFile(L"C:\\a.txt", "hello"), ERROR_SUCCESS);
  std::string text;
  EXPECT_EQ(ReadWholeFile(L"C:\\a.txt", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(WriteWholeFile(L"C:\\a.txt", ""), ERROR_SUCCESS);  // replaced
  EXPECT_EQ(ReadWholeFile(L"C:\\a.txt", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, "");

  EXPECT_EQ(ReadWholeFile(L"C:\\none.txt", &text), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(WriteWholeFile(L"C:\\no\\such\\a.txt", "x"), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(WriteWholeFile(L"D:\\a.txt", "x"), ERROR_WRITE_PROTECT);
  EXPECT_EQ(WriteWholeFile(L"E:\\a.txt", std::string(5000, 'x')), ERROR_DISK_FULL);
  EXPECT_FALSE(std::filesystem::exists(machine_.Host(L"E:\\a.txt")));  // nothing half-written stays
  EXPECT_EQ(WriteWholeFile(L"E:\\small.txt", "fits"), ERROR_SUCCESS);
}

TEST_F(FileIoTest, AppendingWritersKeepEachOthersLines) {
  OutputFile first, second;
  ASSERT_EQ(first.Open(L"C:\\log.txt", OutputFile::kAppend), ERROR_SUCCESS);
  ASSERT_EQ(second.Open(L"C:\\log.txt", OutputFile::kAppend), ERROR_SUCCESS);
  EXPECT_EQ(first.Write("one\n"), ERROR_SUCCESS);
  EXPECT_EQ(second.Write("two\n"), ERROR_SUCCESS);
  EXPECT_EQ(first.Write("three\n"), ERROR_SUCCESS);
  EXPECT_EQ(first.Size(), 14u);
  EXPECT_EQ(first.Close(), ERROR_SUCCESS);
  EXPECT_EQ(second.Close(), ERROR_SUCCESS);
  EXPECT_EQ(machine_.ReadFile(L"C:\\log.txt"), "one\ntwo\nthree\n");
  OutputFile replace;
  ASSERT_EQ(replace.Open(L"C:\\log.txt", OutputFile::kReplace), ERROR_SUCCESS);
  EXPECT_EQ(replace.Size(), 0u);
  EXPECT_EQ(replace.Write(std::string(2000, 'x')), ERROR_SUCCESS);
  OutputFile closed;
  EXPECT_EQ(closed.Write("x"), ERROR_INVALID_HANDLE);

  OutputFile full;
  ASSERT_EQ(full.Open(L"E:\\log.txt", OutputFile::kAppend), ERROR_SUCCESS);
  EXPECT_EQ(full.Write(std::string(5000, 'x')), ERROR_DISK_FULL);
  OutputFile locked;
  EXPECT_EQ(locked.Open(L"D:\\log.txt", OutputFile::kAppend), ERROR_WRITE_PROTECT);
}

TEST_F(FileIoTest, RemovingATreeTakesEverythingInIt) {
  machine_.WriteFile(L"C:\\Tree\\a.txt", "a");
  machine_.WriteFile(L"C:\\Tree\\Sub\\Deeper\\b.txt", "b");
  machine_.WriteFile(L"C:\\Tree\\Sub\\c.txt", "c");
  ASSERT_TRUE(platform::SetFileAttributesW(L"C:\\Tree\\Sub\\c.txt", FILE_ATTRIBUTE_READONLY));
  std::filesystem::create_directories(machine_.Host(L"C:\\Tree\\Empty"));
  machine_.WriteFile(L"C:\\Other\\keep.txt", "k");
  RemoveFolderTree(L"c:\\tree\\");
  EXPECT_EQ(platform::GetFileAttributesW(L"C:\\Tree"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(machine_.ReadFile(L"C:\\Other\\keep.txt"), "k");
  RemoveFolderTree(L"C:\\Tree");                 // gone already: nothing happens
  RemoveFolderTree(L"C:\\Other\\keep.txt");      // a file is not a tree
  EXPECT_EQ(machine_.ReadFile(L"C:\\Other\\keep.txt"), "k");
}

}  // namespace
