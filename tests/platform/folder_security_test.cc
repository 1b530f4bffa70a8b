// Admin-only folders: a process that is not elevated is refused every change
// in them, wherever the folder's kind comes from; an elevated one is not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/kernel_objects.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/host_files.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;
using platform::ChildElevation;

namespace {

// Stages one extra admin-only folder and one user-writable folder inside Program Files. The tests
// below expect C:\Staged Admin and its subfolders to refuse a non-elevated child, and C:\Program
// Files\Open and its subfolders to stay open despite their parent.
testsupport::MachineSetup StagedFolders() {
  testsupport::MachineSetup desc;
  desc.extra["admin_only_folders"] = {"C:\\Staged Admin"};
  desc.extra["user_writable_folders"] = {"C:\\Program Files\\Open"};
  return desc;
}

// Each test gets a fresh machine built from StagedFolders, with file_call in place for Child.
// machine_.Host turns machine paths into host paths when a test sets up or checks entries
// directly.
class FolderSecurityTest : public ::testing::Test {
 protected:
  FolderSecurityTest() : machine_(StagedFolders()) {
    testsupport::PlaceBuiltFile(machine_, L"C:\\Tools\\file_call.exe", "stand_ins/file_call");
  }

  // Runs one file call in a child started through the layer; its error.
  DWORD Child(ChildElevation elevation, const std::vector<std::wstring>& args) {
    // The DWORD is the error the child reports for its one call. kInherit gives the child this
    // process's own elevation, which the tests treat as elevated.
    return testsupport::RunChildProgram(elevation, L"C:\\Tools\\file_call.exe", args);
  }

  // The entries each case works on, made afresh in `folder` (host level).
  void Reset(const std::wstring& folder) {
    fs::path host = machine_.Host(folder);
    // Also creates a folder nothing else made, such as C:\Free or C:\Program Files\Open in the
    // first test.
    fs::create_directories(host);
    for (const auto& entry : fs::directory_iterator(host)) {
      std::error_code ec;
      // Adds owner rights first, ignoring errors through ec, so a file an earlier "readonly" call
      // left read-only can still be removed by remove_all, which throws on failure.
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
      fs::remove_all(entry.path());
    }
    std::ofstream(host / "file.txt") << "contents";
    fs::create_directories(host / "empty");
    fs::create_directories(machine_.Host(L"C:\\Free"));
    // src.txt is the source for moving or copying into the folder under test. moved.txt is cleared
    // so a move out never meets an existing target. When the folder under test is C:\Free itself,
    // its entries were cleared above and src.txt is written again here.
    std::ofstream(machine_.Host(L"C:\\Free\\src.txt")) << "source";
    fs::remove_all(machine_.Host(L"C:\\Free\\moved.txt"));
  }

  testsupport::TempMachine machine_;
};

// One file_call command line and what is expected of it. A call with changes set is refused to a
// non-elevated child in an admin-only folder. One without it must succeed everywhere.
struct Call {
  const char* what;
  std::vector<std::wstring> args;  // {F} stands for the folder under test
  bool changes;                    // else allowed to everyone
};

// Works on copies and replaces only the first {F} in each argument. For example, C:\Later with
// {move, {F}\file.txt, C:\Free\moved.txt} gives {move, C:\Later\file.txt, C:\Free\moved.txt}.
std::vector<std::wstring> In(const std::wstring& folder, const std::vector<std::wstring>& args) {
  std::vector<std::wstring> out;
  for (std::wstring a : args) {
    if (auto at = a.find(L"{F}"); at != std::wstring::npos) a.replace(at, 3, folder);
    out.push_back(a);
  }
  return out;
}

TEST_F(FolderSecurityTest, UsersAreRefusedEveryChangeInAnAdminOnlyFolder) {
  // Folders of every origin: a default, a staged one, one made admin-only,
  // one marked afterwards, one reached through a link.
  fs::create_directories(machine_.Host(L"C:\\Program Files\\App"));
  fs::create_directories(machine_.Host(L"C:\\Staged Admin"));
  fs::create_directories(machine_.Host(L"C:\\Users\\Public"));
  // C:\Users\Public itself stays open, as the kinds test expects, so Made is admin-only only
  // through the security it was created with.
  ASSERT_TRUE(platform::CreateDirectoryW(L"C:\\Users\\Public\\Made", platform::AdminOnlyFolderSecurity()));
  fs::create_directories(machine_.Host(L"C:\\Later"));
  ASSERT_TRUE(platform::SetFolderAdminOnly(L"C:\\Later"));
  // Changes made through this link are expected to be refused, like changes in its target
  // C:\Program Files\App.
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\Link", L"C:\\Program Files\\App", SYMBOLIC_LINK_FLAG_DIRECTORY));

  const std::vector<Call> calls = {
      {"create a file", {L"create", L"{F}\\new.txt"}, true},
      {"open a file for writing", {L"write", L"{F}\\file.txt"}, true},
      {"truncate a file", {L"truncate", L"{F}\\file.txt"}, true},
      {"make a folder", {L"mkdir", L"{F}\\sub"}, true},
      {"make folders", {L"mkdirs", L"{F}\\a\\b"}, true},
      {"remove a folder", {L"rmdir", L"{F}\\empty"}, true},
      {"delete a file", {L"delete", L"{F}\\file.txt"}, true},
      {"move a file out", {L"move", L"{F}\\file.txt", L"C:\\Free\\moved.txt"}, true},
      {"move a file in", {L"move", L"C:\\Free\\src.txt", L"{F}\\in.txt"}, true},
      {"copy over a file", {L"copy", L"C:\\Free\\src.txt", L"{F}\\file.txt"}, true},
      {"make a file read-only", {L"readonly", L"{F}\\file.txt"}, true},
      {"make a link", {L"link", L"{F}\\lnk", L"C:\\Free"}, true},
      {"read a file", {L"read", L"{F}\\file.txt"}, false},
  };
  struct Folder {
    std::wstring path;
    bool admin_only;
  };
  // C:\Free and C:\Program Files\Open are the controls where every call must succeed.
  const std::vector<Folder> folders = {
      {L"C:\\Program Files\\App", true}, {L"C:\\Staged Admin", true}, {L"C:\\Users\\Public\\Made", true},
      {L"C:\\Later", true},              {L"C:\\Link", true},         {L"C:\\Free", false},
      {L"C:\\Program Files\\Open", false}};
  // 7 folders times 13 calls give 91 non-elevated runs. The 5 admin-only folders times 12 changing
  // calls add 60 elevated runs.
  for (const auto& folder : folders) {
    for (const auto& call : calls) {
      SCOPED_TRACE(platform::WideToUtf8(folder.path) + ": " + call.what);
      // Every run starts from the same entries, so a delete or move in one run cannot make the
      // next fail for a missing file.
      Reset(folder.path);
      // For example, delete a file in C:\Later expects ERROR_ACCESS_DENIED and the same in C:\Free
      // expects ERROR_SUCCESS, while read a file expects ERROR_SUCCESS everywhere.
      DWORD expected = folder.admin_only && call.changes ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
      EXPECT_EQ(Child(ChildElevation::kNotElevated, In(folder.path, call.args)), expected);
      if (folder.admin_only && call.changes) {
        Reset(folder.path);
        EXPECT_EQ(Child(ChildElevation::kInherit, In(folder.path, call.args)), ERROR_SUCCESS) << "elevated";
      }
    }
  }
}

// A mark belongs to the real folder: a user may neither remove nor move it,
// an elevated removal drops it, and a new folder of the same name starts
// without it.
TEST_F(FolderSecurityTest, AMarkFollowsItsFolderUntilAnElevatedProcessRemovesIt) {
  fs::create_directories(machine_.Host(L"C:\\Free"));
  // Makes Kept and Inner in one call. Both take the admin-only security, while the existing parent
  // C:\Free stays unmarked.
  ASSERT_TRUE(platform::SHCreateDirectoryExW(nullptr, L"C:\\Free\\Kept\\Inner", platform::AdminOnlyFolderSecurity()) ==
              ERROR_SUCCESS);
  EXPECT_TRUE(platform::IsFolderAdminOnly(L"C:\\Free\\Kept"));
  EXPECT_TRUE(platform::IsFolderAdminOnly(L"C:\\Free\\Kept\\Inner"));
  EXPECT_FALSE(platform::IsFolderAdminOnly(L"C:\\Free"));
  // A false answer for an existing folder is no error. Only a failed lookup sets one, as the kinds
  // test shows.
  EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(Child(ChildElevation::kNotElevated, {L"rmdir", L"C:\\Free\\Kept\\Inner"}), ERROR_ACCESS_DENIED);
  // Moving the marked folder is refused even though its parent C:\Free is open to users.
  EXPECT_EQ(Child(ChildElevation::kNotElevated, {L"move", L"C:\\Free\\Kept", L"C:\\Free\\Gone"}),
            ERROR_ACCESS_DENIED);
  // A user may neither mark a folder nor create one already marked, and the refused creation
  // leaves nothing behind.
  EXPECT_EQ(Child(ChildElevation::kNotElevated, {L"mark", L"C:\\Free"}), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Child(ChildElevation::kNotElevated, {L"mkdir-admin", L"C:\\Free\\Mine"}), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\Free\\Mine")));

  // Renamed by an elevated process, it stays admin-only under its new name.
  ASSERT_TRUE(platform::MoveFileExW(L"C:\\Free\\Kept", L"C:\\Free\\Renamed", 0));
  EXPECT_TRUE(platform::IsFolderAdminOnly(L"C:\\Free\\Renamed\\Inner"));
  ASSERT_TRUE(platform::RemoveDirectoryW(L"C:\\Free\\Renamed\\Inner"));
  ASSERT_TRUE(platform::RemoveDirectoryW(L"C:\\Free\\Renamed"));
  // After both elevated removals, nothing is left in the .admin-only-folders record under the
  // machine root.
  EXPECT_EQ(testsupport::Slurp(machine_.root() / ".admin-only-folders"), "");
  // With nullptr security the recreated folder has no mark, so a user may create inside it again.
  ASSERT_TRUE(platform::CreateDirectoryW(L"C:\\Free\\Renamed", nullptr));
  EXPECT_FALSE(platform::IsFolderAdminOnly(L"C:\\Free\\Renamed"));
  EXPECT_EQ(Child(ChildElevation::kNotElevated, {L"mkdir", L"C:\\Free\\Renamed\\x"}), ERROR_SUCCESS);
}

TEST_F(FolderSecurityTest, KindsOfTheDefaultAndStagedFolders) {
  fs::create_directories(machine_.root() / "drive_d" / "Program Files");
  for (const wchar_t* p : {L"C:\\Windows\\System32", L"C:\\Program Files\\Open\\Deeper", L"C:\\Program Files (x86)",
                           L"C:\\Staged Admin\\x", L"C:\\Users\\Public", L"D:\\Program Files"}) {
    fs::create_directories(machine_.Host(p));
  }
  machine_.WriteFile(L"C:\\Users\\Public\\file.txt", "x");
  struct Case {
    const wchar_t* folder;
    BOOL admin_only;
    DWORD error;
  };
  // Paths match regardless of case, and a staged kind also covers the staged folder's subfolders.
  // A missing last part gives ERROR_FILE_NOT_FOUND, while a missing parent gives
  // ERROR_PATH_NOT_FOUND.
  const std::vector<Case> cases = {
      {L"c:\\windows\\system32", TRUE, ERROR_SUCCESS},
      {L"C:\\PROGRAM FILES (X86)", TRUE, ERROR_SUCCESS},
      {L"C:\\Program Files\\Open", FALSE, ERROR_SUCCESS},
      {L"C:\\Program Files\\Open\\Deeper", FALSE, ERROR_SUCCESS},
      {L"C:\\Staged Admin\\x", TRUE, ERROR_SUCCESS},
      {L"C:\\", FALSE, ERROR_SUCCESS},
      {L"C:\\Users\\Public", FALSE, ERROR_SUCCESS},
      {L"D:\\Program Files", FALSE, ERROR_SUCCESS},  // only the system drive's
      {L"C:\\Missing", FALSE, ERROR_FILE_NOT_FOUND},
      {L"C:\\Missing\\Deeper", FALSE, ERROR_PATH_NOT_FOUND},
      {L"C:\\Users\\Public\\file.txt", FALSE, ERROR_DIRECTORY},
  };
  // Both the answer and the last error are checked each time, so a successful query must leave
  // ERROR_SUCCESS rather than an error from an earlier case.
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.folder));
    EXPECT_EQ(platform::IsFolderAdminOnly(c.folder), c.admin_only);
    EXPECT_EQ(platform::GetLastError(), c.error);
  }
  EXPECT_FALSE(platform::SetFolderAdminOnly(L"C:\\Missing"));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(platform::SetFolderAdminOnly(L"C:\\Users\\Public\\file.txt"));
  EXPECT_EQ(platform::GetLastError(), ERROR_DIRECTORY);
}

}  // namespace
