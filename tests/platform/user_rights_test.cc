// Rights as Windows decides them: a profile and a folder staged as another
// user's admit that user, SYSTEM and Administrators only; renaming or
// removing needs delete on the entry or delete-child on its folder (which a
// folder's owner may always grant itself); rights of an entry's own go with
// it through renames and copies of the machine folder; and the predicate
// "users could move or change it" answers as those checks do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/token.h"
#include "platform/win_error.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;
using platform::ChildElevation;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

testsupport::MachineSetup TwoUsers() {
  testsupport::MachineSetup desc;
  testsupport::DriveSetup d;
  d.letter = 'D';
  desc.drives.push_back(d);
  desc.extra["windows"]["user_name"] = "Ada";
  desc.extra["personal_folders"] = {{"D:\\Redirect\\Other\\Desktop", "Other"}};
  return desc;
}

class UserRightsTest : public ::testing::Test {
 protected:
  UserRightsTest() : machine_(TwoUsers()) {
    testsupport::PlaceBuiltFile(machine_, L"C:\\Tools\\file_call.exe", "stand_ins/file_call");
  }

  DWORD Child(ChildElevation elevation, const std::vector<std::wstring>& args) {
    return testsupport::RunChildProgram(elevation, L"C:\\Tools\\file_call.exe", args);
  }
  DWORD User(const std::vector<std::wstring>& args) { return Child(ChildElevation::kNotElevated, args); }
  DWORD Admin(const std::vector<std::wstring>& args) { return Child(ChildElevation::kInherit, args); }

  // What a case works on, made afresh in `folder` as the host makes it.
  void Reset(const std::wstring& folder) {
    const fs::path host = machine_.Host(folder);
    fs::create_directories(host);
    for (const auto& entry : fs::directory_iterator(host)) fs::remove_all(entry.path());
    machine_.WriteFile(folder + L"\\file.txt", "theirs");
    fs::create_directories(host / "empty");
    for (const std::wstring free : {L"C:\\Free", L"D:\\Free"}) {
      machine_.WriteFile(free + L"\\src.txt", "source");
      fs::remove_all(machine_.Host(free + L"\\moved"));
    }
  }

  // Makes a folder as this (elevated) process or as the machine's user.
  void MakeFolder(const std::wstring& path, bool admin_only = false) {
    ASSERT_TRUE(platform::CreateDirectoryW(path.c_str(), admin_only ? platform::AdminOnlyFolderSecurity() : nullptr))
        << platform::WideToUtf8(path) << ": " << platform::GetLastError();
  }
  void MakeUsersFolder(const std::wstring& path) { ASSERT_EQ(User({L"mkdir", path}), ERROR_SUCCESS); }

  testsupport::TempMachine machine_;
};

std::vector<std::wstring> In(const std::wstring& folder, const std::vector<std::wstring>& args) {
  std::vector<std::wstring> out;
  for (std::wstring a : args) {
    if (auto at = a.find(L"{F}"); at != std::wstring::npos) a.replace(at, 3, folder);
    if (auto at = a.find(L"{D}"); at != std::wstring::npos) a.replace(at, 3, folder.substr(0, 2));
    out.push_back(a);
  }
  return out;
}

// A program of the machine's user (Ada) is refused every change in another
// user's profile and in a folder staged as another user's, at any depth; an
// administrator is allowed; Ada's own profile is hers.
TEST_F(UserRightsTest, AnotherUsersFoldersRefuseTheUsersPrograms) {
  struct Call {
    const char* what;
    std::vector<std::wstring> args;
  };
  fs::create_directories(machine_.Host(L"D:\\Redirect"));
  MakeUsersFolder(L"D:\\Redirect\\Mine");
  const std::vector<Call> calls = {
      {"create a file", {L"create", L"{F}\\new.txt"}},
      {"open a file for writing", {L"write", L"{F}\\file.txt"}},
      {"truncate a file", {L"truncate", L"{F}\\file.txt"}},
      {"make a folder", {L"mkdir", L"{F}\\sub"}},
      {"remove a folder", {L"rmdir", L"{F}\\empty"}},
      {"delete a file", {L"delete", L"{F}\\file.txt"}},
      {"move a file out", {L"move", L"{F}\\file.txt", L"{D}\\Free\\moved"}},
      {"move a file in", {L"move", L"{D}\\Free\\src.txt", L"{F}\\in.txt"}},
      {"rename a folder", {L"move", L"{F}\\empty", L"{F}\\renamed"}},
      {"make a file read-only", {L"readonly", L"{F}\\file.txt"}},
      {"make a link", {L"link", L"{F}\\lnk", L"D:\\Free"}},
      {"change a folder's rights", {L"unmark", L"{F}\\empty"}},
  };
  struct Place {
    std::wstring folder;
    bool others;
  };
  const std::vector<Place> places = {
      {L"C:\\Users\\Other", true},
      {L"C:\\Users\\Other\\AppData\\Roaming\\Maker", true},
      {L"D:\\Redirect\\Other\\Desktop", true},
      {L"D:\\Redirect\\Other\\Desktop\\Deeper", true},
      {L"C:\\Users\\Ada\\Documents", false},  // control: her own profile
      {L"D:\\Redirect\\Mine", false},         // control: a folder the user made
  };
  for (const Place& place : places) {
    for (const Call& call : calls) {
      SCOPED_TRACE(platform::WideToUtf8(place.folder) + ": " + call.what);
      Reset(place.folder);
      EXPECT_EQ(User(In(place.folder, call.args)), place.others ? ERROR_ACCESS_DENIED : ERROR_SUCCESS);
      if (place.others) {
        EXPECT_EQ(machine_.ReadFile(place.folder + L"\\file.txt"), "theirs");
        Reset(place.folder);
        EXPECT_EQ(Admin(In(place.folder, call.args)), ERROR_SUCCESS) << "elevated";
      }
    }
  }
  // The staged folder is the other user's: its owner, and what the host
  // made below it.
  std::wstring owner;
  ASSERT_TRUE(platform::GetFileOwner(L"D:\\Redirect\\Other\\Desktop\\Deeper\\file.txt", &owner));
  EXPECT_EQ(owner, platform::UserAccount(L"Other"));
  EXPECT_FALSE(platform::IsFolderAdminOnly(L"D:\\Redirect\\Other\\Desktop"));
}

// A thread of the elevated process that impersonates the user's token meets
// the same refusal, and its own again once it reverts.
TEST_F(UserRightsTest, AnImpersonatingThreadIsTheUser) {
  Reset(L"C:\\Users\\Other");
  HANDLE token = nullptr;
  HANDLE restricted = nullptr;
  ASSERT_TRUE(platform::OpenProcessToken(platform::GetCurrentProcess(), platform::TOKEN_ALL_ACCESS, &token));
  ASSERT_TRUE(platform::CreateRestrictedToken(token, platform::LUA_TOKEN, 0, nullptr, 0, nullptr, 0, nullptr,
                                              &restricted));
  ASSERT_TRUE(platform::ImpersonateLoggedOnUser(restricted));
  HANDLE h = platform::CreateFileW(L"C:\\Users\\Other\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  const DWORD as_user = platform::GetLastError();
  const BOOL deleted_as_user = platform::DeleteFileW(L"C:\\Users\\Other\\file.txt");
  platform::RevertToSelf();
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(as_user, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(deleted_as_user);
  EXPECT_TRUE(platform::DeleteFileW(L"C:\\Users\\Other\\file.txt")) << platform::GetLastError();
  platform::CloseHandle(restricted);
  platform::CloseHandle(token);
}

// Renaming and removing as Windows decides them, for the user's program:
// delete on the entry (rights users may change, or the user's ownership) or
// delete-child on its folder (the folder's owner, a folder that is the
// user's alone); adding at the new name needs the folder's add right.
TEST_F(UserRightsTest, RenamingAndRemovingNeedDeleteOnTheEntryOrDeleteChildOnItsFolder) {
  MakeFolder(L"D:\\Plain");                          // inherits users' Modify from D:'s root
  MakeFolder(L"D:\\Protected", true);                // admin-only of its own at a drive's root
  MakeUsersFolder(L"D:\\Mine");                      // the user's
  MakeFolder(L"D:\\Mine\\Admin", true);              // an administrator's in the user's folder
  MakeFolder(L"D:\\Mine\\Admin2", true);
  MakeFolder(L"D:\\Program Files", true);            // as Windows makes Program Files
  for (const wchar_t* open : {L"D:\\Program Files\\Open", L"D:\\Program Files\\Leaving"}) {
    MakeFolder(open);
    ASSERT_TRUE(platform::SetFolderUsersCanWrite(open));
  }
  fs::create_directories(machine_.Host(L"C:\\Users\\Ada"));
  MakeFolder(L"C:\\Users\\Ada\\AdminMade", true);    // in her profile: her full control
  MakeFolder(L"D:\\Closed");
  MakeFolder(L"D:\\Closed\\Sub");
  ASSERT_TRUE(platform::CloseFolderToUsers(L"D:\\Closed"));
  MakeUsersFolder(L"D:\\Given");                     // closed over a user's: an administrator owns it now
  ASSERT_TRUE(platform::CloseFolderToUsers(L"D:\\Given"));
  struct Case {
    const char* what;
    std::vector<std::wstring> args;
    DWORD user;  // the user's program; the administrator's succeeds
  };
  const std::vector<Case> cases = {
      {"a folder inheriting users' rights at a drive's root", {L"move", L"D:\\Plain", L"D:\\Plain2"}, 0},
      {"a protected folder at a drive's root", {L"move", L"D:\\Protected", L"D:\\Protected2"}, 5},
      {"removing it", {L"rmdir", L"D:\\Protected"}, 5},
      {"giving it to users", {L"unmark", L"D:\\Protected"}, 5},
      {"taking it over", {L"take", L"D:\\Protected", L"Ada"}, 5},
      {"an administrator's folder in the user's own", {L"move", L"D:\\Mine\\Admin", L"D:\\Mine\\Gone"}, 0},
      {"removing one", {L"rmdir", L"D:\\Mine\\Admin2"}, 0},
      {"the user's own folder", {L"move", L"D:\\Mine", L"D:\\Mine2"}, 0},
      {"Program Files on D:", {L"move", L"D:\\Program Files", L"D:\\PF.old"}, 5},
      {"removing it", {L"rmdir", L"D:\\Program Files"}, 5},
      {"a users' folder in it, renamed in place", {L"move", L"D:\\Program Files\\Open", L"D:\\Program Files\\O2"}, 5},
      {"one moved out (delete on itself)", {L"move", L"D:\\Program Files\\Leaving", L"D:\\Out"}, 0},
      {"an administrator's folder in the user's profile", {L"move", L"C:\\Users\\Ada\\AdminMade", L"C:\\Users\\Ada\\X"}, 0},
      {"a closed folder", {L"move", L"D:\\Closed", L"D:\\Closed2"}, 5},
      {"removing it", {L"rmdir", L"D:\\Closed"}, 5},
      {"giving it to users", {L"unmark", L"D:\\Closed"}, 5},
      {"a folder made in it", {L"mkdir", L"D:\\Closed\\New"}, 0},
      {"a users' folder in it, renamed", {L"move", L"D:\\Closed\\Sub", L"D:\\Closed\\Sub2"}, 0},
      {"a closed folder the user made", {L"move", L"D:\\Given", L"D:\\Given2"}, 5},
      {"opening it again", {L"unmark", L"D:\\Given"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + std::string(": ") + platform::WideToUtf8(c.args[1]));
    EXPECT_EQ(User(c.args), c.user);
  }
  // An administrator may do what the user could not (a rename is undone
  // for the cases after it).
  for (const Case& c : cases) {
    if (c.user == ERROR_SUCCESS || c.args[0] == L"rmdir") continue;
    SCOPED_TRACE(c.what + std::string(", elevated: ") + platform::WideToUtf8(c.args[1]));
    EXPECT_EQ(Admin(c.args), ERROR_SUCCESS);
    if (c.args[0] == L"move") EXPECT_TRUE(platform::MoveFileExW(c.args[2].c_str(), c.args[1].c_str(), 0));
  }
}

// "Could a user's program move or change it", for the entry itself.
TEST_F(UserRightsTest, WhetherUsersCouldMoveOrChangeAnEntry) {
  MakeFolder(L"D:\\Plain");
  MakeFolder(L"D:\\Protected", true);
  MakeUsersFolder(L"D:\\Mine");
  MakeFolder(L"D:\\Mine\\Admin", true);
  MakeFolder(L"D:\\Program Files", true);
  MakeFolder(L"D:\\Program Files\\Maker", true);
  MakeFolder(L"D:\\Users Folder");
  MakeFolder(L"D:\\Users Folder\\Protected", true);
  MakeFolder(L"D:\\Closed");
  MakeFolder(L"D:\\Closed\\Sub");
  ASSERT_TRUE(platform::CloseFolderToUsers(L"D:\\Closed"));
  MakeFolder(L"C:\\Program Files\\App", true);
  machine_.WriteFile(L"C:\\Users\\Other\\x.txt", "x");
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"D:\\Link", L"C:\\Program Files\\App", SYMBOLIC_LINK_FLAG_DIRECTORY));
  struct Case {
    const wchar_t* path;
    BOOL could;
  };
  const std::vector<Case> cases = {
      {L"D:\\", FALSE},
      {L"D:\\Plain", TRUE},                       // users' delete on itself
      {L"D:\\Protected", FALSE},
      {L"D:\\Mine", TRUE},                        // a user owns it
      {L"D:\\Mine\\Admin", TRUE},                 // its folder's owner is a user
      {L"D:\\Program Files", FALSE},
      {L"D:\\Program Files\\Maker", FALSE},
      {L"D:\\Users Folder\\Protected", FALSE},    // users' Modify holds no delete-child
      {L"D:\\Closed", FALSE},
      {L"D:\\Closed\\Sub", TRUE},
      {L"C:\\Program Files", FALSE},
      {L"C:\\Program Files\\App", FALSE},
      {L"C:\\Users\\Other\\x.txt", TRUE},         // one user's alone
      {L"D:\\Link", TRUE},                        // the link itself, in users' D:\ root
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.path));
    EXPECT_EQ(platform::UsersCouldMoveOrChange(c.path), c.could);
    EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
  }
  // What the folders' rights are, as a caller reads them.
  struct RightsCase {
    const wchar_t* folder;
    std::wstring who;
    BOOL closed;
  };
  const std::vector<RightsCase> rights = {
      {L"D:\\Closed", L"users", TRUE},
      {L"D:\\Closed\\Sub", L"users", FALSE},
      {L"D:\\Protected", L"", FALSE},
      {L"C:\\Users\\Other", platform::UserAccount(L"Other"), FALSE},
      {L"D:\\Link", L"", FALSE},  // the folder it leads to
  };
  for (const RightsCase& c : rights) {
    SCOPED_TRACE(platform::WideToUtf8(c.folder));
    std::wstring who = L"(none)";
    BOOL closed = FALSE;
    ASSERT_TRUE(platform::GetFolderRights(c.folder, &who, &closed)) << platform::GetLastError();
    EXPECT_EQ(who, c.who);
    EXPECT_EQ(closed, c.closed);
  }
  EXPECT_FALSE(platform::UsersCouldMoveOrChange(L"D:\\Missing"));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  // Closing needs an administrator.
  EXPECT_EQ(User({L"close", L"D:\\Plain"}), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(platform::UsersCouldMoveOrChange(L"D:\\Plain"));
}

// Rights of a folder's own are kept with it: through a rename, and through a
// copy of the machine folder that keeps extended attributes.
TEST_F(UserRightsTest, RightsGoWithTheFolderThroughARenameAndACopyOfTheMachine) {
  MakeFolder(L"D:\\Kept", true);
  MakeFolder(L"D:\\Kept\\Open");
  ASSERT_TRUE(platform::SetFolderUsersCanWrite(L"D:\\Kept\\Open"));
  MakeFolder(L"D:\\Closed");
  ASSERT_TRUE(platform::CloseFolderToUsers(L"D:\\Closed"));
  ASSERT_TRUE(platform::MoveFileExW(L"D:\\Kept", L"D:\\Renamed", 0));
  struct Case {
    const wchar_t* folder;
    DWORD make_inside;  // the user's mkdir in it
    DWORD rename;       // the user's rename of it
  };
  const std::vector<Case> cases = {
      {L"D:\\Renamed", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {L"D:\\Renamed\\Open", ERROR_SUCCESS, ERROR_ACCESS_DENIED},  // delete on itself, but no add in Renamed
      {L"D:\\Closed", ERROR_SUCCESS, ERROR_ACCESS_DENIED},
      {L"D:\\Plain", ERROR_SUCCESS, ERROR_SUCCESS},                // control
  };
  MakeFolder(L"D:\\Plain");
  auto check = [&](const char* where) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(where) + ": " + platform::WideToUtf8(c.folder));
      const std::wstring folder = c.folder;
      EXPECT_EQ(User({L"mkdir", folder + L"\\made"}), c.make_inside);
      EXPECT_EQ(User({L"move", folder, folder + L" moved"}), c.rename);
      if (c.rename == ERROR_SUCCESS) {
        ASSERT_TRUE(platform::MoveFileExW((folder + L" moved").c_str(), c.folder, 0));
      }
      if (c.make_inside == ERROR_SUCCESS) {
        ASSERT_TRUE(platform::RemoveDirectoryW((folder + L"\\made").c_str()));
      }
    }
  };
  check("renamed");

  const fs::path copy = machine_.root().string() + ".copy";
  ASSERT_EQ(std::system(("cp -a '" + machine_.root().string() + "' '" + copy.string() + "'").c_str()), 0);
  platform::SetMachineRoot(copy);
  check("copied");
  platform::SetMachineRoot(machine_.root());
  fs::remove_all(copy);
}

// A machine made by an earlier build keeps its folders' rights in a store by
// host inode: they are still read, and rights of the folder's own come first.
TEST_F(UserRightsTest, AnEarlierBuildsStoreOfRightsIsStillRead) {
  MakeFolder(L"D:\\Marked");
  MakeFolder(L"D:\\Given");
  std::ofstream store(machine_.root() / ".admin-only-folders");
  for (const wchar_t* folder : {L"D:\\Marked", L"D:\\Given"}) {
    const fs::path host = machine_.Host(folder);
    struct stat st {};
    struct statx sx {};
    ASSERT_EQ(::lstat(host.c_str(), &st), 0);
    ASSERT_EQ(::statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx), 0);
    const bool birth = (sx.stx_mask & STATX_BTIME) != 0;
    store << st.st_dev << ' ' << st.st_ino << ' ' << (birth ? sx.stx_btime.tv_sec : 0) << ' '
          << (birth ? sx.stx_btime.tv_nsec : 0) << '\n';
  }
  store.close();
  ASSERT_TRUE(platform::SetFolderUsersCanWrite(L"D:\\Given"));
  EXPECT_TRUE(platform::IsFolderAdminOnly(L"D:\\Marked"));
  EXPECT_EQ(User({L"mkdir", L"D:\\Marked\\x"}), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(platform::IsFolderAdminOnly(L"D:\\Given"));
  EXPECT_EQ(User({L"mkdir", L"D:\\Given\\x"}), ERROR_SUCCESS);
}

}  // namespace
