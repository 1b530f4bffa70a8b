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
  EXPECT_TRUE(RemoveFolderTree(L"C:\\Tree"));  // gone already: nothing happens
  EXPECT_TRUE(RemoveFolderTree(L"C:\\Other\\keep.txt"));  // a file goes as a file
  EXPECT_FALSE(std::filesystem::exists(machine_.Host(L"C:\\Other\\keep.txt")));
  std::filesystem::create_directories(machine_.root() / "drive_d" / "Locked");
  EXPECT_FALSE(RemoveFolderTree(L"D:\\Locked"));  // a read-only drive keeps it
}

// Links planted in a tree, or at its root, that point at a user's folder and
// files: the removal takes the links and leaves what they point at.
class PlantedLinkTest : public FileIoTest {
 protected:
  void SetUp() override {
    FileIoTest::SetUp();
    machine_.WriteFile(L"C:\\Users\\Victim\\keep.txt", "keep");
    machine_.WriteFile(L"C:\\Users\\Victim\\sub\\keep2.txt", "keep2");
    machine_.WriteFile(L"C:\\Users\\Victim\\readonly.txt", "ro");
    ASSERT_TRUE(platform::SetFileAttributesW(L"C:\\Users\\Victim\\readonly.txt", FILE_ATTRIBUTE_READONLY));
  }
  void Link(std::wstring_view at, std::wstring_view to) const {
    std::filesystem::create_directories(machine_.Host(at).parent_path());
    std::filesystem::create_symlink(machine_.Host(to), machine_.Host(at));
  }
  void ExpectVictimWhole() const {
    EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\Victim\\keep.txt"), "keep");
    EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\Victim\\sub\\keep2.txt"), "keep2");
    EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\Victim\\readonly.txt"), "ro");
    EXPECT_NE(platform::GetFileAttributesW(L"C:\\Users\\Victim\\readonly.txt") & FILE_ATTRIBUTE_READONLY, 0u);
  }
};

TEST_F(PlantedLinkTest, TheTreeRemovalNeverEntersALink) {
  const struct {
    const char* what;
    std::wstring link;  // planted under C:\Tree
    std::wstring target;
  } cases[] = {
      {"a link to a folder", L"C:\\Tree\\victim", L"C:\\Users\\Victim"},
      {"a link to a folder, deep down", L"C:\\Tree\\a\\b\\victim", L"C:\\Users\\Victim"},
      {"a link to a file", L"C:\\Tree\\keep.txt", L"C:\\Users\\Victim\\keep.txt"},
      {"a link to a read-only file", L"C:\\Tree\\ro.txt", L"C:\\Users\\Victim\\readonly.txt"},
      {"a link to nothing", L"C:\\Tree\\gone", L"C:\\Users\\Victim\\none"},
      {"the root itself", L"C:\\Tree", L"C:\\Users\\Victim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine_.WriteFile(L"C:\\Tree\\own.txt", "own");
    if (c.link == L"C:\\Tree") std::filesystem::remove_all(machine_.Host(L"C:\\Tree"));
    Link(c.link, c.target);
    EXPECT_TRUE(RemoveFolderTree(L"C:\\Tree"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(machine_.Host(L"C:\\Tree"))));
    ExpectVictimWhole();
  }
}

TEST_F(PlantedLinkTest, FilesWrittenAtALinkReplaceIt) {
  Link(L"C:\\Out\\replace.txt", L"C:\\Users\\Victim\\keep.txt");
  Link(L"C:\\Out\\append.log", L"C:\\Users\\Victim\\keep.txt");
  Link(L"C:\\Out\\whole.json", L"C:\\Users\\Victim\\keep.txt");
  Link(L"C:\\Out\\folder", L"C:\\Users\\Victim");
  EXPECT_TRUE(HasLinkOnPath(L"C:\\Out\\folder"));
  EXPECT_FALSE(HasLinkOnPath(L"C:\\Users\\Victim"));

  OutputFile replace, append;
  ASSERT_EQ(replace.Open(L"C:\\Out\\replace.txt", OutputFile::kReplace), ERROR_SUCCESS);
  ASSERT_EQ(append.Open(L"C:\\Out\\append.log", OutputFile::kAppend), ERROR_SUCCESS);
  EXPECT_EQ(replace.Write("mine"), ERROR_SUCCESS);
  EXPECT_EQ(append.Write("line\n"), ERROR_SUCCESS);
  replace.Close();
  append.Close();
  EXPECT_EQ(WriteWholeFile(L"C:\\Out\\whole.json", "{}"), ERROR_SUCCESS);
  EXPECT_EQ(ClearLinksOnPath(L"C:\\Out\\folder"), ERROR_SUCCESS);
  EXPECT_EQ(ClearLinksOnPath(L"C:\\Out\\replace.txt"), ERROR_SUCCESS);  // a file of its own now: it stays

  EXPECT_EQ(machine_.ReadFile(L"C:\\Out\\replace.txt"), "mine");
  EXPECT_EQ(machine_.ReadFile(L"C:\\Out\\append.log"), "line\n");
  EXPECT_EQ(machine_.ReadFile(L"C:\\Out\\whole.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(machine_.Host(L"C:\\Out\\folder"))));
  ExpectVictimWhole();
}

}  // namespace
