// Whole-file reads and writes, appending files and tree removal over the
// machine's file calls: a drive's rules (read-only, full) hold for them.
#include "base/file_io.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/security.h"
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
// files. C:\Tree and C:\Out are registered as the installer's own (as the
// install job registers its install root): there a link is removed as a
// link and what it points at stays. Where users can write above the own
// names, a link on the way refuses the operation and stays.
class PlantedLinkTest : public FileIoTest {
 protected:
  void SetUp() override {
    FileIoTest::SetUp();
    AddOwnFolder(L"C:\\Tree");
    AddOwnFolder(L"C:\\Out");
    machine_.WriteFile(L"C:\\Users\\Victim\\keep.txt", "keep");
    machine_.WriteFile(L"C:\\Users\\Victim\\sub\\keep2.txt", "keep2");
    machine_.WriteFile(L"C:\\Users\\Victim\\readonly.txt", "ro");
    ASSERT_TRUE(platform::SetFileAttributesW(L"C:\\Users\\Victim\\readonly.txt", FILE_ATTRIBUTE_READONLY));
  }
  void Link(std::wstring_view at, std::wstring_view to) const {
    std::filesystem::create_directories(machine_.Host(at).parent_path());
    std::filesystem::create_symlink(machine_.Host(to), machine_.Host(at));
  }
  void TearDown() override { ClearOwnFolders(); }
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

  // The same tree where no own name holds it: a link at its root is a
  // user's, above the own names; the removal is refused and the link stays.
  Link(L"C:\\Trees\\Tree", L"C:\\Users\\Victim");
  EXPECT_FALSE(RemoveFolderTree(L"C:\\Trees\\Tree"));
  EXPECT_TRUE(std::filesystem::is_symlink(machine_.Host(L"C:\\Trees\\Tree")));
  ExpectVictimWhole();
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

// The same links in a folder users can write that is none of the
// installer's own: every write is refused, each link stays and leads where
// it led.
TEST_F(PlantedLinkTest, FilesWrittenAtAUsersLinkAboveTheOwnNamesAreRefused) {
  Link(L"C:\\Users\\Other\\replace.txt", L"C:\\Users\\Victim\\keep.txt");
  Link(L"C:\\Users\\Other\\folder", L"C:\\Users\\Victim");
  OutputFile replace, append;
  EXPECT_EQ(replace.Open(L"C:\\Users\\Other\\replace.txt", OutputFile::kReplace), ERROR_STOPPED_ON_SYMLINK);
  EXPECT_EQ(append.Open(L"C:\\Users\\Other\\replace.txt", OutputFile::kAppend), ERROR_STOPPED_ON_SYMLINK);
  EXPECT_EQ(WriteWholeFile(L"C:\\Users\\Other\\folder\\keep.txt", "{}"), ERROR_STOPPED_ON_SYMLINK);
  EXPECT_EQ(CreateFolderTree(L"C:\\Users\\Other\\folder\\new"), ERROR_STOPPED_ON_SYMLINK);
  EXPECT_EQ(DeleteOwnFile(L"C:\\Users\\Other\\folder\\keep.txt"), ERROR_STOPPED_ON_SYMLINK);
  EXPECT_EQ(ClearLinksOnPath(L"C:\\Users\\Other\\folder"), ERROR_STOPPED_ON_SYMLINK);
  EXPECT_TRUE(std::filesystem::is_symlink(machine_.Host(L"C:\\Users\\Other\\replace.txt")));
  EXPECT_TRUE(std::filesystem::is_symlink(machine_.Host(L"C:\\Users\\Other\\folder")));
  EXPECT_FALSE(std::filesystem::exists(machine_.Host(L"C:\\Users\\Victim\\new")));
  ExpectVictimWhole();
}

// An administrator's link in an admin-only folder (a product moved with a
// link) to a place only administrators can change, along a way only they can
// change (here "C:\Users" made so, as Windows keeps it), is followed by every
// write and stays.
TEST_F(PlantedLinkTest, FilesWrittenAtAnAdministratorsLinkGoWhereItLeads) {
  std::filesystem::create_directories(machine_.Host(L"C:\\Program Files\\Morvane"));
  ASSERT_TRUE(platform::SetFileOwner(L"C:\\Users", platform::kOwnerAdministrators));
  ASSERT_TRUE(platform::SetFolderAdminOnly(L"C:\\Users"));
  ASSERT_TRUE(platform::SetFileOwner(L"C:\\Users\\Victim", platform::kOwnerAdministrators));
  ASSERT_TRUE(platform::SetFolderAdminOnly(L"C:\\Users\\Victim"));
  Link(L"C:\\Program Files\\Morvane\\lib.dll", L"C:\\Users\\Victim\\keep.txt");
  Link(L"C:\\Program Files\\Morvane\\Moved", L"C:\\Users\\Victim\\sub");
  EXPECT_EQ(WriteWholeFile(L"C:\\Program Files\\Morvane\\lib.dll", "new"), ERROR_SUCCESS);
  EXPECT_EQ(WriteWholeFile(L"C:\\Program Files\\Morvane\\Moved\\more.txt", "more"), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_symlink(machine_.Host(L"C:\\Program Files\\Morvane\\lib.dll")));
  EXPECT_TRUE(std::filesystem::is_symlink(machine_.Host(L"C:\\Program Files\\Morvane\\Moved")));
  EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\Victim\\keep.txt"), "new");
  EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\Victim\\sub\\more.txt"), "more");
}

// The same links to a folder a user can change are not followed: every write
// is refused, each link stays and the victim keeps its bytes.
TEST_F(PlantedLinkTest, FilesWrittenAtAnAdministratorsLinkToAUsersFolderAreRefused) {
  std::filesystem::create_directories(machine_.Host(L"C:\\Program Files\\Morvane"));
  Link(L"C:\\Program Files\\Morvane\\lib.dll", L"C:\\Users\\Victim\\keep.txt");
  Link(L"C:\\Program Files\\Morvane\\Moved", L"C:\\Users\\Victim");
  OutputFile replace;
  EXPECT_EQ(replace.Open(L"C:\\Program Files\\Morvane\\lib.dll", OutputFile::kReplace), ERROR_STOPPED_ON_SYMLINK);
  EXPECT_EQ(WriteWholeFile(L"C:\\Program Files\\Morvane\\lib.dll", "new"), ERROR_STOPPED_ON_SYMLINK);
  EXPECT_EQ(WriteWholeFile(L"C:\\Program Files\\Morvane\\Moved\\keep.txt", "{}"), ERROR_STOPPED_ON_SYMLINK);
  EXPECT_EQ(CreateFolderTree(L"C:\\Program Files\\Morvane\\Moved\\new"), ERROR_STOPPED_ON_SYMLINK);
  EXPECT_EQ(DeleteOwnFile(L"C:\\Program Files\\Morvane\\Moved\\keep.txt"), ERROR_STOPPED_ON_SYMLINK);
  EXPECT_TRUE(std::filesystem::is_symlink(machine_.Host(L"C:\\Program Files\\Morvane\\lib.dll")));
  EXPECT_TRUE(std::filesystem::is_symlink(machine_.Host(L"C:\\Program Files\\Morvane\\Moved")));
  EXPECT_FALSE(std::filesystem::exists(machine_.Host(L"C:\\Users\\Victim\\new")));
  ExpectVictimWhole();
}

}  // namespace
