// The trusted roots and the walk that keeps links off the way below them,
// and the file operations of base/file_io that go through it.
#include "base/path_links.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/file_io.h"
#include "base/sqlite_database.h"
#include "platform/files.h"
#include "platform/win_error.h"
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
  }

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

  // A known folder itself is the machine's: taken as it is, never removed.
  fs::create_directories(machine_.Host(L"C:\\Elsewhere\\Desktop"));
  fs::remove_all(machine_.Host(L"C:\\Users\\User\\Desktop"));
  fs::create_directory_symlink(machine_.Host(L"C:\\Elsewhere\\Desktop"), machine_.Host(L"C:\\Users\\User\\Desktop"));
  EXPECT_FALSE(HasLinkOnPath(L"C:\\Users\\User\\Desktop\\Veltris.lnk"));
  EXPECT_EQ(ClearLinksOnPath(L"C:\\Users\\User\\Desktop\\Veltris.lnk"), ERROR_SUCCESS);
  EXPECT_EQ(fs::symlink_status(machine_.Host(L"C:\\Users\\User\\Desktop")).type(), fs::file_type::symlink);
}

// Every write, removal, copy and move of base/file_io, with a link planted
// one and two folders above the name it acts on, under a known folder and
// under a drive's root (where any user may make "Program Files" on a second
// drive): the link goes, a folder of the installer's own stands in its
// place, the operation acts there, and the canary in the target keeps its
// bytes.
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
      {L"D:\\Program Files\\Morvane\\VeltrisData\\Component\\main.7z", L"D:\\Program Files", L"Morvane\\VeltrisData\\Component\\main.7z"},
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

// A link that cannot be removed (here on a read-only drive) keeps every
// operation out: each is refused with the removal's error and nothing of the
// target changes.
TEST_F(PathLinksTest, ALinkThatCannotGoRefusesTheOperation) {
  machine_.WriteFile(L"C:\\Victim\\VeltrisData\\Component\\main.7z", "canary");
  fs::create_directories(machine_.Host(L"R:\\Program Files"));
  fs::create_directory_symlink(machine_.Host(L"C:\\Victim"), machine_.Host(L"R:\\Program Files\\Morvane"));
  const std::wstring path = L"R:\\Program Files\\Morvane\\VeltrisData\\Component\\main.7z";
  EXPECT_EQ(ClearLinksOnPath(path), ERROR_WRITE_PROTECT);
  EXPECT_EQ(WriteWholeFile(path, "mine"), ERROR_WRITE_PROTECT);
  EXPECT_EQ(CreateFolderTree(L"R:\\Program Files\\Morvane\\VeltrisData\\Component"), ERROR_WRITE_PROTECT);
  EXPECT_EQ(DeleteOwnFile(path), ERROR_WRITE_PROTECT);
  EXPECT_FALSE(RemoveFolderTree(L"R:\\Program Files\\Morvane\\VeltrisData"));
  ExpectCanariesWhole({L"VeltrisData\\Component\\main.7z"});
  EXPECT_TRUE(HasLinkOnPath(path));
}

}  // namespace
