// The trusted roots and the walk that keeps links off the way below them,
// and the file operations of base/file_io that go through it.
#include "base/own_roots.h"
#include "base/path_walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "base/file_io.h"
#include "base/sqlite_database.h"
#include "base/windows_path.h"
#include "platform/files.h"
#include "platform/security.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/planted_link.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kTemp[] = L"C:\\Users\\User\\AppData\\Local\\Temp";

TEST(TrustedRootTest, TheLongestKnownFolderElseTheDrive) {
  testsupport::TempMachine machine;
  const struct {
    const wchar_t* path;
    const wchar_t* root;
  } cases[] = {
      {L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\veltris_install.log", kTemp},
      {L"c:\\users\\user\\appdata\\local\\temp\\Morvane", kTemp},
      {L"C:\\Users\\User\\AppData\\Local\\Temp", kTemp},
      {L"\\\\?\\C:\\Users\\User\\AppData\\Local\\Temp\\a", kTemp},
      {L"C:/Users/User/AppData/Local/Temp/a/", kTemp},
      {L"C:\\Users\\User\\AppData\\Local\\TempX\\a", L"C:\\Users\\User\\AppData\\Local"},
      {L"C:\\Users\\User\\AppData\\Local\\Temp\\..\\..\\Roaming\\Morvane\\lumvar", L"C:\\Users\\User\\AppData\\Roaming"},
      {L"C:\\Users\\User\\Desktop\\Veltris.lnk", L"C:\\Users\\User\\Desktop"},
      {L"C:\\Users\\Public\\Desktop\\Veltris.lnk", L"C:\\Users\\Public\\Desktop"},
      {L"C:\\Users\\User\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Veltris\\a.lnk",
       L"C:\\Users\\User\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu"},
      {L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\a.lnk",
       L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu"},
      {L"C:\\Users\\User\\Downloads\\VeltrisInstaller.exe", L"C:\\Users\\User\\Downloads"},
      // Not known folders: trusted from the drive's root down.
      {L"C:\\Program Files\\Morvane\\VeltrisData\\Component", L"C:\\"},
      {L"C:\\ProgramData\\Morvane", L"C:\\"},
      {L"C:\\Users\\User\\Documents\\a", L"C:\\"},
      {L"D:\\Program Files\\Morvane\\VeltrisData", L"D:\\"},
      {L"D:\\", L"D:\\"},
      // No trusted root at all.
      {L"\\\\server\\share\\a", L""},
      {L"Morvane\\Veltris", L""},
      {L"C:Morvane", L""},
      {L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TrustedRootOf(c.path), c.root);
  }
}

// A folder of a user's files that a planted link points at: nothing the
// installer does may change it.
class PathLinksTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    machine_.Update([](nlohmann::json& j) {
      j["drives"] = nlohmann::json::array({{{"letter", "C"}}, {{"letter", "D"}}, {{"letter", "R"}, {"read_only", true}}});
    });
    fs::create_directories(machine_.root() / "drive_d");
    fs::create_directories(machine_.root() / "drive_r");
    // The install roots the installer takes over on the second drives.
    AddOwnFolder(L"D:\\Program Files\\Morvane");
    AddOwnFolder(L"R:\\Program Files\\Morvane");
  }
  void TearDown() override { ClearOwnFolders(); }

  // Links `at` to the victim's folder, which holds what the installer's
  // path below `at` would name, each file a canary.
  void PlantLink(const std::wstring& at, const std::vector<std::wstring>& canaries) const {
    for (const std::wstring& name : canaries) machine_.WriteFile(L"C:\\Victim\\" + name, "canary");
    fs::create_directories(machine_.Host(at).parent_path());
    fs::create_directory_symlink(machine_.Host(L"C:\\Victim"), machine_.Host(at));
  }

  void ExpectCanariesWhole(const std::vector<std::wstring>& canaries) const {
    for (const std::wstring& name : canaries) {
      EXPECT_EQ(machine_.ReadFile(L"C:\\Victim\\" + name), "canary") << fs::path(name).string();
    }
    EXPECT_EQ(fs::symlink_status(machine_.Host(L"C:\\Victim")).type(), fs::file_type::directory);
  }

  bool IsRealFolder(const std::wstring& path) const {
    return fs::symlink_status(machine_.Host(path)).type() == fs::file_type::directory;
  }
};

TEST_F(PathLinksTest, OnlyComponentsBelowTheRootCount) {
  const std::wstring log = std::wstring(kTemp) + L"\\Morvane\\Veltris\\veltris_install.log";
  EXPECT_FALSE(HasLinkOnPath(log));
  PlantLink(std::wstring(kTemp) + L"\\Morvane", {L"Veltris\\veltris_install.log"});
  EXPECT_TRUE(HasLinkOnPath(log));
  EXPECT_TRUE(HasLinkOnPath(std::wstring(kTemp) + L"\\Morvane"));
  EXPECT_FALSE(HasLinkOnPath(std::wstring(kTemp) + L"\\Other\\a.txt"));
  EXPECT_TRUE(HasLinkOnPath(L"Morvane\\Veltris"));  // no root: nothing below can be trusted

  // A known folder a user's program made a link (in a folder users can
  // change) is neither followed nor removed: what goes there is refused.
  fs::create_directories(machine_.Host(L"C:\\Elsewhere\\Desktop"));
  fs::remove_all(machine_.Host(L"C:\\Users\\User\\Desktop"));
  fs::create_directory_symlink(machine_.Host(L"C:\\Elsewhere\\Desktop"), machine_.Host(L"C:\\Users\\User\\Desktop"));
  EXPECT_TRUE(HasLinkOnPath(L"C:\\Users\\User\\Desktop\\Veltris.lnk"));
  EXPECT_EQ(ClearLinksOnPath(L"C:\\Users\\User\\Desktop\\Veltris.lnk"), ERROR_STOPPED_ON_SYMLINK);
  EXPECT_EQ(fs::symlink_status(machine_.Host(L"C:\\Users\\User\\Desktop")).type(), fs::file_type::symlink);
}

// Every write, removal, copy and move of base/file_io, with a user's link
// planted one, two and three folders above the name it acts on, at the
// installer's own names where users can write (below the temporary folder;
// below the install root registered on a second drive, and at it): the link
// goes, a folder of the installer's own stands in its place, the operation
// acts there, and the canary in the target keeps its bytes.
TEST_F(PathLinksTest, EveryOperationReplacesALinkAboveItsName) {
  const struct {
    const char* what;
    std::function<DWORD(const std::wstring& path)> run;
    bool leaves_file;  // the operation leaves a file of its own at the path
  } operations[] = {
      {"WriteWholeFile", [](const std::wstring& p) { return WriteWholeFile(p, "mine"); }, true},
      {"OutputFile, appending",
       [](const std::wstring& p) {
         OutputFile file;
         DWORD error = file.Open(p, OutputFile::kAppend);
         if (error == ERROR_SUCCESS) error = file.Write("mine");
         return error;
       },
       true},
      {"CreateFolderTree", [](const std::wstring& p) { return CreateFolderTree(p); }, false},
      {"RemoveFolderTree", [](const std::wstring& p) { return RemoveFolderTree(p) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED; },
       false},
      {"DeleteOwnFile", [](const std::wstring& p) { return DeleteOwnFile(p); }, false},
      {"CopyOwnFile",
       [](const std::wstring& p) {
         CreateFolderTree(L"C:\\Source");
         WriteWholeFile(L"C:\\Source\\a.bin", "mine");
         return CopyOwnFile(L"C:\\Source\\a.bin", p);
       },
       true},
      {"MoveOwnFile",
       [](const std::wstring& p) {
         CreateFolderTree(L"C:\\Source");
         WriteWholeFile(L"C:\\Source\\a.bin", "mine");
         return MoveOwnFile(L"C:\\Source\\a.bin", p, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED);
       },
       true},
      {"an SQLite store",
       [](const std::wstring& p) {
         std::shared_ptr<SQLite::Database> db;
         OpenSqliteDatabase(db, p, "CREATE TABLE IF NOT EXISTS t(k TEXT)", 1000);
         return db ? ERROR_SUCCESS : ERROR_INVALID_DATA;
       },
       true},
  };
  const struct {
    std::wstring path;
    std::wstring link;      // an ancestor of the path
    std::wstring below;     // the path's part below the link
  } places[] = {
      {std::wstring(kTemp) + L"\\Morvane\\Veltris\\install-resources\\7za.dll",
       std::wstring(kTemp) + L"\\Morvane\\Veltris\\install-resources", L"7za.dll"},
      {std::wstring(kTemp) + L"\\Morvane\\Veltris\\install-resources\\7za.dll", std::wstring(kTemp) + L"\\Morvane\\Veltris",
       L"install-resources\\7za.dll"},
      {L"D:\\Program Files\\Morvane\\VeltrisData\\Component\\main.7z",
       L"D:\\Program Files\\Morvane\\VeltrisData\\Component", L"main.7z"},
      {L"D:\\Program Files\\Morvane\\VeltrisData\\Component\\main.7z", L"D:\\Program Files\\Morvane\\VeltrisData",
       L"Component\\main.7z"},
      {L"D:\\Program Files\\Morvane\\VeltrisData\\Component\\main.7z", L"D:\\Program Files\\Morvane",
       L"VeltrisData\\Component\\main.7z"},
  };
  for (const auto& op : operations) {
    for (const auto& place : places) {
      SCOPED_TRACE(std::string(op.what) + " with a link at " + fs::path(place.link).string());
      const std::vector<std::wstring> canaries = {place.below, place.below + L"-wal", place.below + L"-journal"};
      PlantLink(place.link, canaries);
      EXPECT_EQ(op.run(place.path), ERROR_SUCCESS);
      ExpectCanariesWhole(canaries);
      EXPECT_TRUE(IsRealFolder(place.link));
      EXPECT_FALSE(HasLinkOnPath(place.path));
      if (op.leaves_file) {
        EXPECT_EQ(fs::symlink_status(machine_.Host(place.path)).type(), fs::file_type::regular);
      }
      for (const std::wstring& made : {std::wstring(L"C:\\Victim"), std::wstring(L"D:\\Program Files"),
                                       std::wstring(kTemp) + L"\\Morvane"}) {
        fs::remove_all(machine_.Host(made));
      }
    }
  }
}

// A user's link above the installer's own names is the user's arrangement
// (their "D:\Program Files" leading to other programs, a "D:\Apps" above a
// folder they picked): every operation through it is refused with
// ERROR_STOPPED_ON_SYMLINK, the link stays, and nothing behind it changes.
TEST_F(PathLinksTest, AUserLinkAboveTheOwnNamesIsKeptAndRefused) {
  const struct {
    const char* what;
    std::function<DWORD(const std::wstring& path)> run;
  } operations[] = {
      {"ClearLinksOnPath", [](const std::wstring& p) { return ClearLinksOnPath(p); }},
      {"WriteWholeFile", [](const std::wstring& p) { return WriteWholeFile(p, "mine"); }},
      {"CreateFolderTree", [](const std::wstring& p) { return CreateFolderTree(PathParent(p)); }},
      {"RemoveFolderTree",
       [](const std::wstring& p) {
         return RemoveFolderTree(PathParent(p)) ? ERROR_SUCCESS : ERROR_STOPPED_ON_SYMLINK;
       }},
      {"DeleteOwnFile", [](const std::wstring& p) { return DeleteOwnFile(p); }},
      {"HoldPath", [](const std::wstring& p) { return HoldPath(p).error(); }},
      {"HoldOwnRoot", [](const std::wstring& p) { return HoldOwnRoot(PathParent(p)).error(); }},
  };
  const struct {
    std::wstring path;
    std::wstring link;
    std::wstring below;
  } places[] = {
      {L"D:\\Program Files\\Morvane\\Veltris\\a.dll", L"D:\\Program Files", L"Morvane\\Veltris\\a.dll"},
      {L"D:\\Apps\\Veltris\\a.dll", L"D:\\Apps", L"Veltris\\a.dll"},
      {L"C:\\Users\\User\\Documents\\Veltris\\a.dll", L"C:\\Users\\User\\Documents", L"Veltris\\a.dll"},
  };
  AddOwnFolder(L"D:\\Apps\\Veltris");
  for (const auto& place : places) {
    for (const auto& op : operations) {
      SCOPED_TRACE(std::string(op.what) + " with a link at " + fs::path(place.link).string());
      PlantLink(place.link, {place.below});
      EXPECT_EQ(op.run(place.path), ERROR_STOPPED_ON_SYMLINK);
      EXPECT_EQ(fs::symlink_status(machine_.Host(place.link)).type(), fs::file_type::symlink);
      ExpectCanariesWhole({place.below});
      EXPECT_TRUE(HasLinkOnPath(place.path));
      EXPECT_EQ(UserLinkAboveOwnNames(place.path), place.link);
      fs::remove(machine_.Host(place.link));
      fs::remove_all(machine_.Host(L"C:\\Victim"));
    }
  }
}

// A link in a folder only administrators can change was made by one: it is
// never removed, and every operation follows it to a place only
// administrators can change, so a product moved with a link at
// "C:\Program Files\Morvane" keeps working.
TEST_F(PathLinksTest, AnAdministratorsLinkIsFollowed) {
  ASSERT_TRUE(platform::CreateDirectoryW(L"D:\\Secure", platform::AdminOnlyFolderSecurity()));
  ASSERT_TRUE(platform::CreateDirectoryW(L"D:\\Moved", platform::AdminOnlyFolderSecurity()));
  const struct {
    std::wstring link;
    std::wstring target;
  } places[] = {
      {L"C:\\Program Files\\Morvane", L"D:\\Moved\\Morvane"},
      {L"C:\\Program Files\\Morvane\\Veltris", L"D:\\Moved\\Veltris"},
      {L"D:\\Secure\\Morvane", L"D:\\Moved\\Morvane"},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(fs::path(place.link).string());
    machine_.WriteFile(place.target + L"\\kept.txt", "the product");
    fs::create_directories(machine_.Host(PathParent(place.link)));
    fs::create_directory_symlink(machine_.Host(place.target), machine_.Host(place.link));
    const std::wstring file = place.link + L"\\new.txt";
    EXPECT_FALSE(HasLinkOnPath(file));
    EXPECT_TRUE(UserLinkAboveOwnNames(file).empty());
    EXPECT_EQ(ClearLinksOnPath(file), ERROR_SUCCESS);
    EXPECT_TRUE(HoldPath(file, true).ok());
    EXPECT_EQ(WriteWholeFile(file, "written"), ERROR_SUCCESS);
    EXPECT_EQ(CreateFolderTree(place.link + L"\\a\\b"), ERROR_SUCCESS);
    EXPECT_EQ(fs::symlink_status(machine_.Host(place.link)).type(), fs::file_type::symlink);
    EXPECT_EQ(machine_.ReadFile(place.target + L"\\new.txt"), "written");
    EXPECT_EQ(machine_.ReadFile(place.target + L"\\kept.txt"), "the product");
    EXPECT_TRUE(fs::is_directory(machine_.Host(place.target + L"\\a\\b")));
    fs::remove(machine_.Host(place.link));
    fs::remove_all(machine_.Host(L"D:\\Moved\\Morvane"));
    fs::remove_all(machine_.Host(L"D:\\Moved\\Veltris"));
  }
}

// An administrator's link to a place someone else could change (a folder
// users can write, a target gone) is not followed by any operation, and
// nothing there changes: no file written, no folder made, the link kept.
TEST_F(PathLinksTest, AnAdministratorsLinkToWhatUsersCanChangeIsNotFollowed) {
  machine_.WriteFile(L"D:\\Open\\kept.txt", "the user's");
  const struct {
    std::wstring link;
    std::wstring target;
  } places[] = {
      {L"C:\\Program Files\\Morvane", L"D:\\Open"},
      {L"C:\\Program Files\\Morvane", L"D:\\Gone"},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(fs::path(place.target).string());
    fs::create_directories(machine_.Host(L"C:\\Program Files"));
    fs::create_directory_symlink(machine_.Host(place.target), machine_.Host(place.link));
    const std::wstring file = place.link + L"\\new.txt";
    EXPECT_TRUE(HasLinkOnPath(file));
    EXPECT_EQ(ClearLinksOnPath(file), ERROR_STOPPED_ON_SYMLINK);
    EXPECT_FALSE(HoldPath(file, true).ok());
    EXPECT_NE(WriteWholeFile(file, "written"), ERROR_SUCCESS);
    EXPECT_NE(CreateFolderTree(place.link + L"\\a\\b"), ERROR_SUCCESS);
    EXPECT_EQ(fs::symlink_status(machine_.Host(place.link)).type(), fs::file_type::symlink);
    EXPECT_FALSE(fs::exists(machine_.Host(L"D:\\Open\\new.txt")));
    EXPECT_FALSE(fs::exists(machine_.Host(L"D:\\Open\\a")));
    EXPECT_FALSE(fs::exists(machine_.Host(L"D:\\Gone")));
    EXPECT_EQ(machine_.ReadFile(L"D:\\Open\\kept.txt"), "the user's");
    EXPECT_FALSE(platform::IsFolderAdminOnly(L"D:\\Open"));
    fs::remove(machine_.Host(place.link));
  }
}

// While a hold lives, the folders on its way stay what the walk found:
// none can be renamed away (for a link to take its place) or removed, not
// even by the holder; the hold's end lets them go.
TEST_F(PathLinksTest, AHoldKeepsTheFoldersOnItsWay) {
  const std::wstring folder = std::wstring(kTemp) + L"\\Morvane\\Veltris\\install-resources";
  ASSERT_EQ(CreateFolderTree(folder), ERROR_SUCCESS);
  {
    PathHold hold = HoldPath(folder, true);
    ASSERT_TRUE(hold.ok());
    const std::wstring morvane = std::wstring(kTemp) + L"\\Morvane";
    for (const std::wstring& held : {morvane, morvane + L"\\Veltris", folder}) {
      SCOPED_TRACE(fs::path(held).string());
      EXPECT_FALSE(platform::MoveFileExW(held.c_str(), (held + L"-away").c_str(), 0));
      EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    EXPECT_FALSE(platform::RemoveDirectoryW(folder.c_str()));
  }
  EXPECT_TRUE(platform::MoveFileExW(folder.c_str(), (folder + L"-away").c_str(), 0));
}


// An own root: a missing one is made admin-only; one only administrators can
// change is used as it is; one anyone else could change (a folder a user's
// program made, with its programs and links in it; a user's link at the
// name) is moved aside whole beside itself, every planted byte and link kept
// there as it was, and made afresh. Nothing is taken over: no folder a user
// made is given admin-only rights.
TEST_F(PathLinksTest, AnOwnRootIsMadeUsedAsItIsOrMovedAsideWhole) {
  const std::wstring fresh = L"D:\\Program Files\\Morvane";
  {
    PathHold hold = HoldOwnRoot(fresh);
    ASSERT_TRUE(hold.whole());
    EXPECT_TRUE(platform::OnlyAdministratorsCanChange(fresh.c_str()));
    EXPECT_FALSE(platform::OnlyAdministratorsCanChange(L"D:\\Program Files"));
    // Held with the folders above it that users can write.
    EXPECT_FALSE(platform::MoveFileExW(L"D:\\Program Files", L"D:\\Program Files.away", 0));
  }
  machine_.WriteFile(fresh + L"\\Veltris\\kept.txt", "the product");
  std::wstring moved;
  EXPECT_TRUE(HoldOwnRoot(fresh, &moved).whole());
  EXPECT_TRUE(moved.empty()) << "an admin-only root is used as it is";
  EXPECT_EQ(machine_.ReadFile(fresh + L"\\Veltris\\kept.txt"), "the product");
  EXPECT_TRUE(HoldOwnRoot(L"C:\\Program Files\\Morvane", &moved).whole());
  EXPECT_TRUE(moved.empty());

  const struct {
    const char* what;
    std::wstring root;
    std::function<void(testsupport::TempMachine&, const std::wstring&)> plant;
  } users[] = {
      {"a folder a user's program made, its programs and a link in it", L"D:\\Games\\Veltris",
       [](testsupport::TempMachine& m, const std::wstring& root) {
         m.WriteFile(root + L"\\Application\\5.2.0.17\\opengl_checker.exe", "the user's checker");
         m.WriteFile(root + L"\\7za.dll", "the user's library");
         m.WriteFile(L"C:\\Victim\\a.dll", "canary");
         fs::create_directory_symlink(m.Host(L"C:\\Victim"), m.Host(root + L"\\Plugins"));
       }},
      {"the default root on a second drive, made by a user's program", L"D:\\Other\\Morvane",
       [](testsupport::TempMachine& m, const std::wstring& root) {
         m.WriteFile(root + L"\\Veltris\\Application\\9.9.9.9\\VeltrisStore.exe", "the user's store");
       }},
      {"a folder of the user's own that the user made admin-only", L"D:\\Mine\\Morvane",
       [](testsupport::TempMachine& m, const std::wstring& root) {
         m.WriteFile(root + L"\\Veltris\\Application\\5.2.0.17\\opengl_checker.exe", "the user's checker");
         // The user's, with what lies in it (staged owners go by path: the
         // folder keeps its owner when it is moved aside within it).
         m.Update([&](nlohmann::json& j) { j["owners"][platform::WideToUtf8(PathParent(root))] = "User"; });
         ASSERT_TRUE(platform::SetFolderAdminOnly(root.c_str()));
         ASSERT_TRUE(platform::IsFolderAdminOnly(root.c_str()));
       }},
      {"a user's link at the root's name", L"D:\\Linked\\Morvane",
       [](testsupport::TempMachine& m, const std::wstring& root) {
         m.WriteFile(L"C:\\Victim\\a.dll", "canary");
         fs::create_directories(m.Host(PathParent(root)));
         fs::create_directory_symlink(m.Host(L"C:\\Victim"), m.Host(root));
       }},
  };
  for (const auto& c : users) {
    SCOPED_TRACE(c.what);
    c.plant(machine_, c.root);
    if (HasFatalFailure()) return;
    const auto planted = testsupport::TreeOf(machine_.Host(c.root));
    const auto victim = testsupport::TreeOf(machine_.Host(L"C:\\Victim"));
    ASSERT_FALSE(planted.empty());
    std::wstring aside;
    std::wstring told;
    std::optional<EntryIdentity> moved;
    {
      PathHold hold = HoldOwnRoot(c.root, &aside, [&](const std::wstring& name, const EntryIdentity& identity) {
        told = name;
        moved = identity;
        return true;
      });
      ASSERT_TRUE(hold.whole()) << hold.error();
      EXPECT_TRUE(IsRealFolder(c.root));
      EXPECT_TRUE(platform::OnlyAdministratorsCanChange(c.root.c_str()));
      EXPECT_TRUE(testsupport::TreeOf(machine_.Host(c.root)).empty()) << "made afresh";
    }
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(PathParent(aside), PathParent(c.root));
    EXPECT_EQ(aside.rfind(c.root + L".moved-", 0), 0u) << fs::path(aside);
    EXPECT_EQ(testsupport::TreeOf(machine_.Host(aside)), planted) << "moved whole, nothing in it changed";
    // Told before the move, with the identity of the entry that was moved:
    // the one now at the new name, as itself (a link as the link).
    EXPECT_EQ(told, aside);
    {
      ScopedHandle at_aside(platform::CreateFileW(aside.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS |
                                                                     FILE_FLAG_OPEN_REPARSE_POINT,
                                                  nullptr));
      ASSERT_TRUE(at_aside);
      ASSERT_TRUE(moved.has_value());
      EXPECT_EQ(IdentityOf(at_aside.get()), moved);
      ScopedHandle fresh(platform::CreateFileW(c.root.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      EXPECT_NE(IdentityOf(fresh.get()), moved) << "the folder made afresh is another";
    }
    EXPECT_FALSE(platform::OnlyAdministratorsCanChange(aside.c_str())) << "its rights and owner are not changed";
    EXPECT_EQ(testsupport::TreeOf(machine_.Host(L"C:\\Victim")), victim);
    fs::remove_all(machine_.Host(L"C:\\Victim"));
  }

  // An administrator's link at the root: held where it leads, nothing
  // changed there; whether it may be used is the link rule's.
  machine_.WriteFile(L"D:\\Moved\\Morvane\\Veltris\\kept.txt", "the product");
  fs::create_directories(machine_.Host(L"C:\\Program Files\\Elsewhere"));
  fs::create_directory_symlink(machine_.Host(L"D:\\Moved\\Morvane"),
                               machine_.Host(L"C:\\Program Files\\Elsewhere\\Morvane"));
  EXPECT_TRUE(HoldOwnRoot(L"C:\\Program Files\\Elsewhere\\Morvane", &moved).whole());
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(fs::is_symlink(machine_.Host(L"C:\\Program Files\\Elsewhere\\Morvane")));
  EXPECT_FALSE(platform::IsFolderAdminOnly(L"D:\\Moved\\Morvane"));
  EXPECT_EQ(machine_.ReadFile(L"D:\\Moved\\Morvane\\Veltris\\kept.txt"), "the product");

  PlantLink(L"D:\\Apps", {L"other.exe"});
  EXPECT_EQ(HoldOwnRoot(L"D:\\Apps\\Veltris").error(), ERROR_STOPPED_ON_SYMLINK);
  ExpectCanariesWhole({L"other.exe"});
  EXPECT_EQ(RealFolderPath(L"D:\\Apps"), L"C:\\Victim");
}

// Where a root cannot be moved aside (a drive that refuses writes) or must
// never be (a drive's root, a profile, a known folder of the user's wherever
// the machine keeps it, the system's folders themselves), the hold fails and
// nothing there changes: no rights, no link removed, nothing moved or made.
TEST_F(PathLinksTest, ARootThatCannotOrMayNotBeMovedIsRefusedAsItIs) {
  machine_.Update([](nlohmann::json& j) { j["windows"]["shell_folders"]["40"] = "D:\\Profiles\\User"; });
  const struct {
    const char* what;
    std::wstring root;
    DWORD error;
  } cases[] = {
      {"on a drive that refuses writes", L"R:\\Program Files\\Morvane", ERROR_WRITE_PROTECT},
      {"another user's profile", L"C:\\Users\\Other", ERROR_ACCESS_DENIED},
      {"another user's Documents", L"C:\\Users\\Other\\Documents", ERROR_ACCESS_DENIED},
      {"the user's Documents", L"C:\\Users\\User\\Documents", ERROR_ACCESS_DENIED},
      {"a folder in the user's application data", L"C:\\Users\\User\\AppData\\Local\\Keep", ERROR_ACCESS_DENIED},
      {"the user's profile moved to a second drive", L"D:\\Profiles\\User", ERROR_ACCESS_DENIED},
      {"a folder that holds it", L"D:\\Profiles", ERROR_ACCESS_DENIED},
      {"ProgramData", L"C:\\ProgramData", ERROR_ACCESS_DENIED},
  };
  EXPECT_EQ(HoldOwnRoot(L"D:\\").error(), static_cast<DWORD>(ERROR_BAD_PATHNAME)) << "a drive's root";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine_.WriteFile(c.root + L"\\keep.txt", "the user's");
    machine_.WriteFile(L"C:\\Victim\\a.dll", "canary");
    fs::create_directory_symlink(machine_.Host(L"C:\\Victim"), machine_.Host(c.root + L"\\Linked"));
    const auto before = testsupport::TreeOf(machine_.Host(c.root));
    const auto beside = testsupport::TreeOf(machine_.Host(PathParent(c.root)));
    std::wstring moved;
    EXPECT_EQ(HoldOwnRoot(c.root, &moved).error(), c.error);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(testsupport::TreeOf(machine_.Host(c.root)), before);
    EXPECT_EQ(testsupport::TreeOf(machine_.Host(PathParent(c.root))), beside) << "nothing moved or made beside it";
    EXPECT_FALSE(platform::IsFolderAdminOnly(c.root.c_str()));
    fs::remove(machine_.Host(c.root + L"\\Linked"));
    fs::remove_all(machine_.Host(L"C:\\Victim"));
  }
}

// An administrator's link at or below an own root is followed only when
// where it really leads only administrators can change too: that place is
// held with the folders above it that users can write, and looked through
// for further links. Any other target refuses the job with the link and the
// target named; nothing there changes (no rights, no link removed, nothing
// written).
TEST_F(PathLinksTest, AnAdministratorsLinkIsFollowedOnlyToWhereOnlyAdministratorsCanChange) {
  const std::wstring root = L"C:\\Program Files\\Morvane";
  ASSERT_TRUE(platform::CreateDirectoryW(L"D:\\Secure", platform::AdminOnlyFolderSecurity()));
  const struct {
    const char* what;
    std::vector<std::pair<std::wstring, std::wstring>> links;  // link, target
    std::wstring held;  // a folder above the target that the hold keeps from being renamed
  } followed[] = {
      {"the install folder linked to an admin-only folder on a second drive",
       {{root + L"\\Veltris", L"D:\\Secure\\Veltris"}},
       L"D:\\Secure"},
      {"the root itself linked to an admin-only folder, an administrator's link deeper down",
       {{root, L"D:\\Secure\\Morvane"}, {L"D:\\Secure\\Morvane\\VeltrisData", L"D:\\Secure\\Data"}},
       L"D:\\Secure"},
  };
  for (const auto& c : followed) {
    SCOPED_TRACE(c.what);
    for (const auto& [link, target] : c.links) {
      ASSERT_EQ(CreateFolderTree(target), ERROR_SUCCESS);
      fs::create_directories(machine_.Host(PathParent(link)));
      fs::create_directory_symlink(machine_.Host(target), machine_.Host(link));
    }
    {
      std::vector<PathHold> holds;
      holds.push_back(HoldOwnRoot(root));
      ASSERT_TRUE(holds.back().ok());
      const LinkRefusal refused = HoldLinkTargets(root, {}, &holds);
      EXPECT_EQ(refused.error, ERROR_SUCCESS);
      EXPECT_TRUE(refused.link.empty());
      EXPECT_FALSE(platform::MoveFileExW(c.held.c_str(), (c.held + L".away").c_str(), 0));
      EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
      const std::wstring setup = c.links.back().first + L"\\Component\\Engine\\Setup.exe";
      ASSERT_EQ(CreateFolderTree(PathParent(setup)), ERROR_SUCCESS);
      EXPECT_EQ(WriteWholeFile(setup, "the component's"), ERROR_SUCCESS);
      EXPECT_EQ(machine_.ReadFile(c.links.back().second + L"\\Component\\Engine\\Setup.exe"), "the component's");
    }
    EXPECT_TRUE(platform::MoveFileExW(c.held.c_str(), (c.held + L".away").c_str(), 0)) << "the hold ended";
    EXPECT_TRUE(platform::MoveFileExW((c.held + L".away").c_str(), c.held.c_str(), 0));
    for (const auto& [link, target] : c.links) fs::remove(machine_.Host(link));
    fs::remove_all(machine_.Host(root));
    for (const wchar_t* gone : {L"D:\\Secure\\Veltris", L"D:\\Secure\\Morvane", L"D:\\Secure\\Data"}) {
      fs::remove_all(machine_.Host(gone));
    }
  }

  const struct {
    const char* what;
    std::wstring at;      // the administrator's link
    std::wstring target;  // empty: a link to a file where users can write
    DWORD error;
  } refused[] = {
      {"a folder users can write", root + L"\\VeltrisData", L"C:\\Keep", ERROR_STOPPED_ON_SYMLINK},
      {"the install folder to a second drive", root + L"\\Veltris", L"D:\\VeltrisReal", ERROR_STOPPED_ON_SYMLINK},
      {"a deeper folder", root + L"\\Veltris\\Application", L"D:\\Apps\\Application", ERROR_STOPPED_ON_SYMLINK},
      {"another user's Documents", root + L"\\VeltrisData", L"C:\\Users\\Other\\Documents", ERROR_STOPPED_ON_SYMLINK},
      {"another user's profile", root + L"\\VeltrisData", L"C:\\Users\\Other", ERROR_STOPPED_ON_SYMLINK},
      {"the user's own Documents", root + L"\\VeltrisData", L"C:\\Users\\User\\Documents", ERROR_STOPPED_ON_SYMLINK},
      {"ProgramData", root + L"\\VeltrisData", L"C:\\ProgramData", ERROR_STOPPED_ON_SYMLINK},
      {"a drive's root", root + L"\\VeltrisData", L"D:\\", ERROR_STOPPED_ON_SYMLINK},
      {"nothing", root + L"\\VeltrisData", L"D:\\Gone", ERROR_FILE_NOT_FOUND},
      {"a file where users can write", root + L"\\VeltrisData", L"", ERROR_STOPPED_ON_SYMLINK},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    fs::create_directories(machine_.Host(PathParent(c.at)));
    const std::wstring victim = c.target.empty() ? L"C:\\Victim" : c.target;
    const std::wstring in_target = c.target.size() == 3 ? c.target : c.target + L"\\";
    if (c.target.empty()) {
      machine_.WriteFile(L"C:\\Victim\\Setup.exe", "canary");
      fs::create_symlink(machine_.Host(L"C:\\Victim\\Setup.exe"), machine_.Host(c.at));
    } else if (c.target != L"D:\\Gone") {
      machine_.WriteFile(in_target + L"keep.txt", "the user's");
      machine_.WriteFile(L"C:\\Victim\\a.dll", "canary");
      fs::create_directory_symlink(machine_.Host(L"C:\\Victim"), machine_.Host(in_target + L"Component"));
      fs::create_directory_symlink(machine_.Host(c.target), machine_.Host(c.at));
    } else {
      fs::create_directory_symlink(machine_.Host(c.target), machine_.Host(c.at));
    }
    const auto before = testsupport::TreeOf(machine_.Host(victim));
    std::vector<PathHold> holds;
    holds.push_back(HoldOwnRoot(root));
    ASSERT_TRUE(holds.back().ok());
    const LinkRefusal refused = HoldLinkTargets(root, {}, &holds);
    const DWORD error = refused.error;
    EXPECT_TRUE(error == c.error || (c.error == ERROR_FILE_NOT_FOUND && error == ERROR_PATH_NOT_FOUND)) << error;
    EXPECT_EQ(refused.link, c.at);
    if (c.target != L"D:\\Gone") {
      EXPECT_EQ(refused.entry, c.target.empty() ? L"C:\\Victim\\Setup.exe" : c.target);
    }
    EXPECT_TRUE(fs::is_symlink(machine_.Host(c.at)));
    EXPECT_EQ(testsupport::TreeOf(machine_.Host(victim)), before) << "nothing there changed";
    if (c.target != L"D:\\Gone") {
      EXPECT_FALSE(platform::IsFolderAdminOnly(victim.c_str()));
    }
    holds.clear();
    fs::remove_all(machine_.Host(root));
    fs::remove_all(machine_.Host(L"C:\\Victim"));
    if (!c.target.empty() && c.target.size() > 3 && c.target != L"C:\\ProgramData") {
      fs::remove_all(machine_.Host(c.target));
    } else if (!c.target.empty()) {
      fs::remove(machine_.Host(in_target + L"keep.txt"));
      fs::remove(machine_.Host(in_target + L"Component"));
    }
  }
}

// The folders a failed run made go where they are empty, bottom up; a folder
// with a file or a link in it stays with the folders above it, and what a
// link leads to is never entered. A user's link on the way leaves it all.
TEST_F(PathLinksTest, EmptyFoldersAreRemovedNeverThroughALink) {
  const std::wstring top = L"D:\\Program Files";
  for (const std::wstring& folder : {top + L"\\Morvane\\Veltris", top + L"\\Morvane\\VeltrisData\\Component\\Engine"}) {
    ASSERT_EQ(CreateFolderTree(folder), ERROR_SUCCESS);
  }
  RemoveEmptyFolders(top);
  EXPECT_FALSE(fs::exists(machine_.Host(top)));

  machine_.WriteFile(top + L"\\Morvane\\VeltrisData\\Component\\Engine.7z", "an archive");
  ASSERT_EQ(CreateFolderTree(top + L"\\Morvane\\Veltris\\Application"), ERROR_SUCCESS);
  ASSERT_EQ(CreateFolderTree(L"C:\\Victim\\Empty"), ERROR_SUCCESS);
  fs::create_directory_symlink(machine_.Host(L"C:\\Victim"), machine_.Host(top + L"\\Morvane\\Linked"));
  RemoveEmptyFolders(top);
  EXPECT_FALSE(fs::exists(machine_.Host(top + L"\\Morvane\\Veltris")));
  EXPECT_EQ(machine_.ReadFile(top + L"\\Morvane\\VeltrisData\\Component\\Engine.7z"), "an archive");
  EXPECT_TRUE(fs::is_symlink(machine_.Host(top + L"\\Morvane\\Linked")));
  EXPECT_TRUE(fs::is_directory(machine_.Host(L"C:\\Victim\\Empty")));

  // Through a user's link above the folder: nothing is removed.
  fs::remove_all(machine_.Host(top));
  ASSERT_EQ(CreateFolderTree(L"D:\\Apps\\Morvane\\Veltris"), ERROR_SUCCESS);
  fs::create_directory_symlink(machine_.Host(L"D:\\Apps"), machine_.Host(top));
  RemoveEmptyFolders(top + L"\\Morvane");
  EXPECT_TRUE(fs::is_directory(machine_.Host(L"D:\\Apps\\Morvane\\Veltris")));
}

// A file with a second name where users can write (a hard link the user
// made at the log's or a store's name to a file elsewhere) is never written
// through: a new file of the installer's own takes the name.
TEST_F(PathLinksTest, AFileWithASecondNameIsReplacedNotWrittenThrough) {
  const std::wstring folder = std::wstring(kTemp) + L"\\Morvane\\Veltris";
  ASSERT_EQ(CreateFolderTree(folder), ERROR_SUCCESS);
  const struct {
    const char* what;
    std::wstring name;
    std::function<void(const std::wstring&)> run;
  } writers[] = {
      {"an appended log", folder + L"\\veltris_install.log",
       [](const std::wstring& p) {
         OutputFile file;
         ASSERT_EQ(file.Open(p, OutputFile::kAppend), ERROR_SUCCESS);
         EXPECT_TRUE(file.replaced_shared());
         ASSERT_EQ(file.Write("a line\n"), ERROR_SUCCESS);
       }},
      {"a replaced file", folder + L"\\state.json",
       [](const std::wstring& p) { ASSERT_EQ(WriteWholeFile(p, "{}"), ERROR_SUCCESS); }},
      {"an SQLite store", folder + L"\\store.db",
       [](const std::wstring& p) {
         std::shared_ptr<SQLite::Database> db;
         OpenSqliteDatabase(db, p, "CREATE TABLE IF NOT EXISTS t(k TEXT)", 1000);
         ASSERT_TRUE(db);
       }},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.what);
    machine_.WriteFile(L"C:\\Victim\\secret.txt", "canary");
    fs::create_hard_link(machine_.Host(L"C:\\Victim\\secret.txt"), machine_.Host(writer.name));
    writer.run(writer.name);
    EXPECT_EQ(machine_.ReadFile(L"C:\\Victim\\secret.txt"), "canary");
    EXPECT_EQ(fs::hard_link_count(machine_.Host(L"C:\\Victim\\secret.txt")), 1u);
    EXPECT_EQ(fs::hard_link_count(machine_.Host(writer.name)), 1u);
    fs::remove_all(machine_.Host(L"C:\\Victim"));
  }
}

// An SQLite store holds the folders on its way and its files (the database
// and the names SQLite opens beside it by name) for as long as it is open:
// none can be renamed, removed or replaced; links and second names found at
// those names before the open are replaced, not used, and an empty database
// file (which SQLite would take for a new one, removing the files beside it)
// is made anew. When it closes, everything is let go and the journal files
// stay (SQLite removes none by name).
TEST_F(PathLinksTest, AnOpenStoreHoldsItsFoldersAndItsFiles) {
  const std::wstring morvane = L"C:\\Users\\User\\AppData\\Roaming\\Morvane";
  const std::wstring folder = morvane + L"\\Veltris\\db";
  const std::wstring store = folder + L"\\store.db";
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"nothing there", [] {}},
      {"links at the journal's names",
       [&] {
         for (const wchar_t* suffix : {L"-wal", L"-shm", L"-journal"}) {
           fs::create_symlink(machine_.Host(L"C:\\Victim\\secret.txt"), machine_.Host(store + suffix));
         }
       }},
      {"second names at the journal's names",
       [&] {
         for (const wchar_t* suffix : {L"-wal", L"-shm", L"-journal"}) {
           fs::create_hard_link(machine_.Host(L"C:\\Victim\\secret.txt"), machine_.Host(store + suffix));
         }
       }},
      {"an empty database file", [&] { machine_.WriteFile(store, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine_.WriteFile(L"C:\\Victim\\secret.txt", "canary");
    ASSERT_EQ(CreateFolderTree(folder), ERROR_SUCCESS);
    c.plant();
    {
      std::shared_ptr<SQLite::Database> db;
      OpenSqliteDatabase(db, store, "CREATE TABLE IF NOT EXISTS t(k TEXT)", 1000);
      ASSERT_TRUE(db);
      db->exec("INSERT INTO t VALUES('row')");
      for (const std::wstring& held : {morvane, morvane + L"\\Veltris", folder, store, store + L"-wal",
                                       store + L"-shm", store + L"-journal"}) {
        SCOPED_TRACE(fs::path(held).string());
        EXPECT_FALSE(platform::MoveFileExW(held.c_str(), (held + L"-away").c_str(), 0));
        EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_EQ(fs::symlink_status(machine_.Host(held)).type(),
                  held.size() > folder.size() ? fs::file_type::regular : fs::file_type::directory);
        if (held.size() > folder.size()) {
          EXPECT_EQ(fs::hard_link_count(machine_.Host(held)), 1u);
        }
      }
    }
    EXPECT_EQ(machine_.ReadFile(L"C:\\Victim\\secret.txt"), "canary");
    EXPECT_EQ(fs::hard_link_count(machine_.Host(L"C:\\Victim\\secret.txt")), 1u);
    for (const wchar_t* suffix : {L"-wal", L"-shm", L"-journal"}) {
      EXPECT_TRUE(fs::exists(machine_.Host(store + suffix))) << fs::path(suffix).string();
    }
    {
      SQLite::Database check(machine_.Host(store).string(), SQLite::OPEN_READONLY);
      EXPECT_EQ(check.execAndGet("SELECT COUNT(*) FROM t").getInt(), 1);
    }
    EXPECT_TRUE(platform::MoveFileExW(morvane.c_str(), (morvane + L"-away").c_str(), 0));
    fs::remove_all(machine_.Host(morvane + L"-away"));
    fs::remove_all(machine_.Host(L"C:\\Victim"));
  }
}

// In the person's places a user's link at one of the installer's names, and
// a second name at a store's, go only as the person could remove them: in a
// folder there that is another user's alone (staged as folder redirection
// makes one), the person could not, and they stay (the operation refused,
// the store not opened); in the person's own folder they go. Nothing of
// what they lead to changes either way.
TEST_F(PathLinksTest, InThePersonsPlacesALinkOrASecondNameGoesOnlyAsThePersonCouldRemoveIt) {
  const struct {
    const char* what;
    const wchar_t* folder;  // in the person's temporary folder
    bool others;            // another user's alone
  } cases[] = {
      {"the person's own folder", L"\\Own", false},
      {"another user's folder", L"\\Others", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring folder = std::wstring(kTemp) + c.folder;
    if (c.others) {
      machine_.Update([&folder](nlohmann::json& j) { j["personal_folders"][platform::WideToUtf8(folder)] = "Other"; });
    }
    PlantLink(folder + L"\\Morvane", {L"Veltris\\canary.txt"});
    machine_.WriteFile(L"C:\\Victim2\\secret.db", "canary");
    fs::create_hard_link(machine_.Host(L"C:\\Victim2\\secret.db"), machine_.Host(folder + L"\\store.db"));

    const DWORD cleared = ClearLinksOnPath(folder + L"\\Morvane\\Veltris\\veltris_install.log");
    std::shared_ptr<SQLite::Database> db;
    OpenSqliteDatabase(db, folder + L"\\store.db", "CREATE TABLE IF NOT EXISTS t(k TEXT)", 1000);
    if (c.others) {
      EXPECT_NE(cleared, static_cast<DWORD>(ERROR_SUCCESS));
      EXPECT_TRUE(fs::is_symlink(machine_.Host(folder + L"\\Morvane"))) << "the link stays";
      EXPECT_FALSE(db) << "not opened through the second name, nor the name taken";
      EXPECT_EQ(fs::hard_link_count(machine_.Host(L"C:\\Victim2\\secret.db")), 2u) << "the second name stays";
    } else {
      EXPECT_EQ(cleared, static_cast<DWORD>(ERROR_SUCCESS));
      EXPECT_TRUE(IsRealFolder(folder + L"\\Morvane")) << "the link gone, a folder in its place";
      EXPECT_TRUE(db);
      EXPECT_EQ(fs::hard_link_count(machine_.Host(L"C:\\Victim2\\secret.db")), 1u);
    }
    db.reset();
    ExpectCanariesWhole({L"Veltris\\canary.txt"});
    EXPECT_EQ(machine_.ReadFile(L"C:\\Victim2\\secret.db"), "canary");
    fs::remove_all(machine_.Host(L"C:\\Victim"));
    fs::remove_all(machine_.Host(L"C:\\Victim2"));
  }
}

// A link that cannot be removed (here on a read-only drive) keeps every
// operation out: each is refused with the removal's error and nothing of the
// target changes.
TEST_F(PathLinksTest, ALinkThatCannotGoRefusesTheOperation) {
  machine_.WriteFile(L"C:\\Victim\\VeltrisData\\Component\\main.7z", "canary");
  fs::create_directories(machine_.Host(L"R:\\Program Files"));
  fs::create_directory_symlink(machine_.Host(L"C:\\Victim"), machine_.Host(L"R:\\Program Files\\Morvane"));
  const std::wstring path = L"R:\\Program Files\\Morvane\\VeltrisData\\Component\\main.7z";
  EXPECT_EQ(ClearLinksOnPath(path), ERROR_WRITE_PROTECT);  // R:\Program Files\Morvane is an own name
  EXPECT_EQ(WriteWholeFile(path, "mine"), ERROR_WRITE_PROTECT);
  EXPECT_EQ(CreateFolderTree(L"R:\\Program Files\\Morvane\\VeltrisData\\Component"), ERROR_WRITE_PROTECT);
  EXPECT_EQ(DeleteOwnFile(path), ERROR_WRITE_PROTECT);
  EXPECT_FALSE(RemoveFolderTree(L"R:\\Program Files\\Morvane\\VeltrisData"));
  ExpectCanariesWhole({L"VeltrisData\\Component\\main.7z"});
  EXPECT_TRUE(HasLinkOnPath(path));
}

}  // namespace
