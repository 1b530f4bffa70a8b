// An administrator's link is followed only along a way only administrators
// can change: the way it states to its target, walked from the drive's root,
// whatever its real place is. And a link inside a folder the job clears is
// left to the clearing, which removes it as a link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/database_hold.h"
#include "base/file_io.h"
#include "base/log_line.h"
#include "base/own_roots.h"
#include "base/path_walk.h"
#include "base/user_folders.h"
#include "base/windows_path.h"
#include "platform/files.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/junction.h"
#include "tests/support/planted_link.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kRoot[] = L"C:\\Program Files\\Morvane";
constexpr wchar_t kInstall[] = L"C:\\Program Files\\Morvane\\Veltris";
constexpr wchar_t kOther[] = L"C:\\Program Files\\OtherVendor";

class AdminLinkWayTest : public testsupport::MachineTest {
 public:
  testsupport::TempMachine& machine() { return machine_; }

  void SetUp() override {
    machine_.Update(
        [](nlohmann::json& j) { j["drives"] = nlohmann::json::array({{{"letter", "C"}}, {{"letter", "D"}}}); });
    fs::create_directories(machine_.root() / "drive_d");
    fs::create_directories(machine_.Host(kRoot));
    // Another product, only administrators' to change, with a folder named
    // as the product's: where a user's link on the way would lead.
    ASSERT_TRUE(platform::CreateDirectoryW(kOther, platform::AdminOnlyFolderSecurity()));
    machine_.WriteFile(std::wstring(kOther) + L"\\Veltris\\Application\\VeltrisLauncher.exe", "the other product's");
    machine_.WriteFile(std::wstring(kOther) + L"\\VeltrisData\\Component\\Veltris\\other_products_file.dat", "theirs");
  }

  // A folder made as an administrator makes it: admin-only, Administrators'.
  void AdminFolder(const std::wstring& folder) {
    ASSERT_EQ(CreateFolderTree(PathParent(folder)), ERROR_SUCCESS);
    ASSERT_TRUE(platform::CreateDirectoryW(folder.c_str(), platform::AdminOnlyFolderSecurity()));
  }
  // An administrator's link, made elevated; `target` as it is to be stated
  // (a relative one is taken from the link's folder).
  void AdminLink(const std::wstring& link, const std::wstring& target) {
    ASSERT_TRUE(platform::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY));
  }
  // An administrator's junction, made elevated (`target` absolute).
  void AdminJunction(const std::wstring& link, const std::wstring& target) {
    ASSERT_EQ(testsupport::MakeJunction(link, target), ERROR_SUCCESS);
  }
  // A junction a user's program makes (not elevated, no privilege needed).
  void UserJunction(const std::wstring& link, const std::wstring& target) {
    machine_.Update([](nlohmann::json& j) { j["elevated"] = false; });
    const DWORD error = testsupport::MakeJunction(link, target);
    machine_.Update([](nlohmann::json& j) { j["elevated"] = true; });
    ASSERT_EQ(error, ERROR_SUCCESS);
  }
  // What a user's program does to a folder in a folder users can write:
  // renames it aside and puts a link of its own in its place.
  void RenameAndLink(const std::wstring& folder, const std::wstring& to) {
    fs::rename(machine_.Host(folder), machine_.Host(folder + L".away"));
    fs::create_directory_symlink(machine_.Host(to), machine_.Host(folder));
  }
};

// The administrator moved the install folder with a link to
// "D:\Shared\Veltris" (admin-only, Administrators'). Whether the link is
// followed is the whole stated way's: "D:\Shared" must be only
// administrators' to change too; where a user's program could rename it and
// put a link to another product's folder in its place, every operation
// through the link is refused with ERROR_STOPPED_ON_SYMLINK and the other
// product's folder is unchanged, though the place the link really reaches
// is admin-only. An administrator's link on the way has its own way walked,
// and a relative target is walked from the link's folder. A junction, the
// link an administrator moves a folder with most often, is judged as a
// symbolic link is; a user's junction on the way is a user's link.
TEST_F(AdminLinkWayTest, AnAdministratorsLinkIsFollowedOnlyAlongAWayOnlyAdministratorsCanChange) {
  const struct {
    const char* what;
    std::function<void(AdminLinkWayTest&)> stage;  // the way, the link made after
    std::wstring stated;                           // the link's stated target
    std::wstring failed;                           // the entry on the way that fails; empty: followed
    std::wstring held;                             // followed: a folder the hold keeps from being renamed
    std::wstring real;                             // followed: where a file written through the link lands
    bool junction = false;                         // the link a junction (else a symbolic link)
  } cases[] = {
      {"D:\\Shared an ordinary folder of the drive",
       [](AdminLinkWayTest& t) {
         fs::create_directories(t.machine().Host(L"D:\\Shared"));
         t.AdminFolder(L"D:\\Shared\\Veltris");
       },
       L"D:\\Shared\\Veltris", L"D:\\Shared", L"", L""},
      {"D:\\Shared renamed aside by a user, a link to another product's folder in its place",
       [](AdminLinkWayTest& t) {
         fs::create_directories(t.machine().Host(L"D:\\Shared"));
         t.AdminFolder(L"D:\\Shared\\Veltris");
         t.RenameAndLink(L"D:\\Shared", kOther);
       },
       L"D:\\Shared\\Veltris", L"D:\\Shared", L"", L""},
      {"D:\\Shared admin-only and Administrators'",
       [](AdminLinkWayTest& t) {
         t.AdminFolder(L"D:\\Shared");
         t.AdminFolder(L"D:\\Shared\\Veltris");
       },
       L"D:\\Shared\\Veltris", L"", L"D:\\Shared", L"D:\\Shared\\Veltris"},
      {"an administrator's link on the way, to an admin-only folder",
       [](AdminLinkWayTest& t) {
         t.AdminFolder(L"D:\\Shared");
         t.AdminFolder(L"D:\\Secure");
         t.AdminFolder(L"D:\\Secure\\Veltris");
         t.AdminLink(L"D:\\Shared\\Veltris", L"D:\\Secure\\Veltris");
       },
       L"D:\\Shared\\Veltris", L"", L"D:\\Secure", L"D:\\Secure\\Veltris"},
      {"an administrator's link on the way, to a folder in one users can change",
       [](AdminLinkWayTest& t) {
         t.AdminFolder(L"D:\\Shared");
         fs::create_directories(t.machine().Host(L"D:\\Open"));
         t.AdminFolder(L"D:\\Open\\Veltris");
         t.AdminLink(L"D:\\Shared\\Veltris", L"D:\\Open\\Veltris");
       },
       L"D:\\Shared\\Veltris", L"D:\\Open", L"", L""},
      {"a relative target through an ordinary folder",
       [](AdminLinkWayTest& t) {
         fs::create_directories(t.machine().Host(L"C:\\Shared"));
         t.AdminFolder(L"C:\\Shared\\Veltris");
       },
       L"..\\..\\Shared\\Veltris", L"C:\\Shared", L"", L""},
      {"a relative target within admin-only folders",
       [](AdminLinkWayTest& t) { t.AdminFolder(std::wstring(kRoot) + L"\\Real"); }, L"Real", L"", L"",
       std::wstring(kRoot) + L"\\Real"},
      {"a relative target with one \"..\" too many, which stops at C:\\",
       [](AdminLinkWayTest& t) {
         t.AdminFolder(L"C:\\Shared");
         t.AdminFolder(L"C:\\Shared\\Veltris");
       },
       L"..\\..\\..\\Shared\\Veltris", L"", L"C:\\Shared", L"C:\\Shared\\Veltris"},
      {"a junction along an admin-only way (the install moved with a junction)",
       [](AdminLinkWayTest& t) {
         t.AdminFolder(L"D:\\Shared");
         t.AdminFolder(L"D:\\Shared\\Veltris");
       },
       L"D:\\Shared\\Veltris", L"", L"D:\\Shared", L"D:\\Shared\\Veltris", true},
      {"a junction through a folder users can change",
       [](AdminLinkWayTest& t) {
         fs::create_directories(t.machine().Host(L"D:\\Shared"));
         t.AdminFolder(L"D:\\Shared\\Veltris");
       },
       L"D:\\Shared\\Veltris", L"D:\\Shared", L"", L"", true},
      {"a user's junction on the way, to an admin-only folder",
       [](AdminLinkWayTest& t) {
         t.AdminFolder(L"D:\\Secure");
         t.AdminFolder(L"D:\\Secure\\Veltris");
         t.UserJunction(L"D:\\Shared", L"D:\\Secure");
       },
       L"D:\\Shared\\Veltris", L"D:\\Shared", L"", L"", true},
  };
  const std::wstring file = std::wstring(kInstall) + L"\\Application\\new.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.stage(*this);
    if (c.junction) {
      AdminJunction(kInstall, c.stated);
    } else {
      AdminLink(kInstall, c.stated);
    }
    const auto other_before = testsupport::TreeOf(machine_.Host(kOther));
    if (c.failed.empty()) {
      EXPECT_FALSE(HasLinkOnPath(file));
      EXPECT_EQ(ClearLinksOnPath(file), ERROR_SUCCESS);
      std::vector<PathHold> holds;
      const LinkRefusal refused = HoldLinkTargets(kRoot, {}, &holds);
      EXPECT_EQ(refused.error, ERROR_SUCCESS);
      EXPECT_TRUE(refused.link.empty()) << platform::WideToUtf8(refused.link);
      if (!c.held.empty()) {
        EXPECT_FALSE(platform::MoveFileExW(c.held.c_str(), (c.held + L".away").c_str(), 0)) << "held for the job";
        EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
      }
      EXPECT_EQ(CreateFolderTree(PathParent(file)), ERROR_SUCCESS);
      EXPECT_EQ(WriteWholeFile(file, "written"), ERROR_SUCCESS);
      EXPECT_EQ(machine_.ReadFile(c.real + L"\\Application\\new.txt"), "written");
    } else {
      EXPECT_TRUE(HasLinkOnPath(file));
      EXPECT_EQ(ClearLinksOnPath(file), ERROR_STOPPED_ON_SYMLINK);
      EXPECT_EQ(HoldPath(file).error(), static_cast<DWORD>(ERROR_STOPPED_ON_SYMLINK));
      EXPECT_NE(CreateFolderTree(PathParent(file)), ERROR_SUCCESS);
      EXPECT_NE(WriteWholeFile(file, "written"), ERROR_SUCCESS);
      std::vector<PathHold> holds;
      const LinkRefusal refused = HoldLinkTargets(kRoot, {}, &holds);
      EXPECT_EQ(refused.error, ERROR_STOPPED_ON_SYMLINK);
      EXPECT_EQ(refused.link, kInstall);
      EXPECT_EQ(refused.entry, c.failed);
    }
    EXPECT_EQ(testsupport::TreeOf(machine_.Host(kOther)), other_before) << "the other product's folder";
    EXPECT_TRUE(fs::is_symlink(machine_.Host(kInstall))) << "the administrator's link stays";
    fs::remove(machine_.Host(kInstall));
    for (const wchar_t* gone : {L"D:\\Shared", L"D:\\Shared.away", L"D:\\Secure", L"D:\\Open", L"C:\\Shared",
                                L"C:\\Program Files\\Morvane\\Real"}) {
      fs::remove_all(machine_.Host(gone));
    }
  }
}

// A relative target leads out of the folder the link really lies in, as the
// system follows it, not out of the name the walk reached the link by: the
// way judged is the one the operation would take.
TEST_F(AdminLinkWayTest, ARelativeTargetIsTakenFromWhereItsLinkReallyLies) {
  AdminFolder(L"D:\\Secure");
  AdminFolder(L"D:\\Secure\\Veltris");
  fs::create_directories(machine_.Host(L"D:\\Open"));
  AdminFolder(L"D:\\Open\\App");
  // Where the same words would lead from the name the walk used.
  AdminFolder(L"C:\\Program Files\\Open\\App");
  AdminLink(kInstall, L"D:\\Secure\\Veltris");
  AdminLink(L"D:\\Secure\\Veltris\\Application", L"..\\..\\Open\\App");
  const std::wstring file = std::wstring(kInstall) + L"\\Application\\new.txt";
  EXPECT_TRUE(HasLinkOnPath(file));
  EXPECT_NE(WriteWholeFile(file, "written"), ERROR_SUCCESS);
  std::vector<PathHold> holds;
  const LinkRefusal refused = HoldLinkTargets(kRoot, {}, &holds);
  EXPECT_EQ(refused.error, ERROR_STOPPED_ON_SYMLINK);
  EXPECT_EQ(refused.link, L"D:\\Secure\\Veltris\\Application");
  EXPECT_EQ(refused.entry, L"D:\\Open");
  EXPECT_FALSE(fs::exists(machine_.Host(L"D:\\Open\\App\\new.txt")));
}

// The lines the walks log, for a test to read.
class LoggedLines : public LogSink {
 public:
  LoggedLines() { SetLogSink(this); }
  ~LoggedLines() { RemoveLogSink(this); }
  bool enabled() const override { return true; }
  void WriteLine(const LogLocation&, std::uint32_t, std::string_view message) override {
    lines_.emplace_back(message);
  }
  void WriteLineOnce(const LogLocation& location, std::uint32_t thread, std::string_view message) override {
    WriteLine(location, thread, message);
  }
  // The first line that holds every one of `parts`; empty when none does.
  std::string Find(const std::vector<std::string>& parts) const {
    for (const std::string& line : lines_) {
      if (std::all_of(parts.begin(), parts.end(),
                      [&line](const std::string& part) { return line.find(part) != std::string::npos; })) {
        return line;
      }
    }
    return std::string();
  }
  std::string All() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
  std::vector<std::string> lines_;
};

// A chain of administrator's links, each in an admin-only folder: 31 links
// are followed, the install folder the first of them; the 32nd is refused,
// and the refusal names it and why, also in a chain longer than the system
// itself follows.
TEST_F(AdminLinkWayTest, AChainOfThirtyOneLinksIsFollowedAndTheThirtySecondRefused) {
  AdminFolder(L"C:\\Links");
  AdminFolder(L"C:\\Links\\Real");
  auto nth = [](int n) { return L"C:\\Links\\L" + std::to_wstring(n); };
  for (const int links : {31, 32, 45}) {
    SCOPED_TRACE(links);
    const LoggedLines log;
    for (int n = 2; n <= links; ++n) AdminLink(nth(n), n == links ? L"C:\\Links\\Real" : nth(n + 1));
    AdminLink(kInstall, nth(2));
    const std::wstring file = std::wstring(kInstall) + L"\\new.txt";
    std::vector<PathHold> holds;
    const LinkRefusal refused = HoldLinkTargets(kRoot, {}, &holds);
    if (links == 31) {
      EXPECT_EQ(refused.error, ERROR_SUCCESS) << log.All();
      EXPECT_EQ(WriteWholeFile(file, "written"), ERROR_SUCCESS);
      EXPECT_EQ(machine_.ReadFile(L"C:\\Links\\Real\\new.txt"), "written");
    } else {
      EXPECT_EQ(refused.error, ERROR_STOPPED_ON_SYMLINK);
      EXPECT_EQ(refused.link, kInstall);
      EXPECT_EQ(refused.entry, nth(32));
      EXPECT_EQ(ClearLinksOnPath(file), ERROR_STOPPED_ON_SYMLINK);
      EXPECT_NE(WriteWholeFile(file, "written"), ERROR_SUCCESS);
      EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\Links\\Real\\new.txt")));
      EXPECT_NE(log.Find({"C:\\Links\\L32", "link 32 of a chain, past the 31 links a way may pass through"}), "")
          << log.All();
      EXPECT_EQ(log.Find({"not only administrators' to change"}), "") << log.All();
    }
    holds.clear();
    fs::remove(machine_.Host(kInstall));
    for (int n = 2; n <= links; ++n) fs::remove(machine_.Host(nth(n)));
    fs::remove(machine_.Host(L"C:\\Links\\Real\\new.txt"));
  }
}

// A user's junction is a user's link, wherever it leads (an admin-only
// folder too): never followed. Above the installer's own names the
// operation is refused and the junction stays; at one of them it is
// removed as a link, a folder of the installer's own made in its place.
// Nothing where it leads changes.
TEST_F(AdminLinkWayTest, AUsersJunctionIsNeverFollowed) {
  AdminFolder(L"D:\\Secure");
  machine_.WriteFile(L"D:\\Secure\\kept.txt", "kept");
  const std::wstring temp = UserTempPath();
  ASSERT_FALSE(temp.empty());
  ASSERT_EQ(CreateFolderTree(temp), ERROR_SUCCESS);
  const struct {
    const char* what;
    std::wstring junction;
    DWORD cleared;
  } cases[] = {
      {"above the own names", L"D:\\Apps", ERROR_STOPPED_ON_SYMLINK},
      {"at an own name", temp + L"\\Morvane", ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserJunction(c.junction, L"D:\\Secure");
    const auto before = testsupport::TreeOf(machine_.Host(L"D:\\Secure"));
    const std::wstring file = c.junction + L"\\Veltris\\new.txt";
    EXPECT_TRUE(HasLinkOnPath(file));
    EXPECT_EQ(ClearLinksOnPath(file), c.cleared);
    EXPECT_EQ(fs::is_symlink(machine_.Host(c.junction)), c.cleared != ERROR_SUCCESS) << "left, or replaced";
    if (c.cleared == ERROR_SUCCESS) {
      EXPECT_EQ(WriteWholeFile(file, "written"), ERROR_SUCCESS);
      EXPECT_EQ(machine_.ReadFile(file), "written");
    } else {
      EXPECT_NE(WriteWholeFile(file, "written"), ERROR_SUCCESS);
    }
    EXPECT_EQ(testsupport::TreeOf(machine_.Host(L"D:\\Secure")), before) << "where the junction led";
  }
}

// Links on a way that loops or never ends are not followed.
TEST_F(AdminLinkWayTest, AWayThatLoopsIsRefused) {
  AdminFolder(L"D:\\Ring");
  AdminLink(L"D:\\Ring\\a", L"D:\\Ring\\b");
  AdminLink(L"D:\\Ring\\b", L"D:\\Ring\\a");
  AdminLink(kInstall, L"D:\\Ring\\a");
  EXPECT_TRUE(HasLinkOnPath(std::wstring(kInstall) + L"\\x"));
  std::vector<PathHold> holds;
  const LinkRefusal refused = HoldLinkTargets(kRoot, {}, &holds);
  EXPECT_NE(refused.error, ERROR_SUCCESS);
  EXPECT_EQ(refused.link, kInstall);
}

// The files of a store held while it is open: an administrator's link at one
// of the names SQLite opens beside the database is followed only along an
// admin-only way, as every walk follows one.
TEST_F(AdminLinkWayTest, AStoresFileBehindAnAdministratorsLinkIsHeldOnlyAlongAnAdminOnlyWay) {
  const std::wstring store = std::wstring(kRoot) + L"\\db\\states.db";
  ASSERT_EQ(CreateFolderTree(PathParent(store)), ERROR_SUCCESS);
  for (const bool admin_only_way : {false, true}) {
    SCOPED_TRACE(admin_only_way ? "an admin-only way" : "D:\\Shared an ordinary folder");
    if (admin_only_way) {
      AdminFolder(L"D:\\Shared");
    } else {
      fs::create_directories(machine_.Host(L"D:\\Shared"));
    }
    AdminFolder(L"D:\\Shared\\db");
    machine_.WriteFile(L"D:\\Shared\\db\\states.db-wal", "");
    ASSERT_TRUE(platform::CreateSymbolicLinkW((store + L"-wal").c_str(), L"D:\\Shared\\db\\states.db-wal", 0));
    {
      const DatabaseHold hold = HoldDatabaseFiles(store, "SQLite format 3");
      EXPECT_EQ(hold.error(), admin_only_way ? static_cast<DWORD>(ERROR_SUCCESS) : ERROR_STOPPED_ON_SYMLINK);
    }
    EXPECT_TRUE(fs::is_symlink(machine_.Host(store + L"-wal")));
    for (const wchar_t* suffix : {L"", L"-wal", L"-shm", L"-journal"}) fs::remove(machine_.Host(store + suffix));
    fs::remove_all(machine_.Host(L"D:\\Shared"));
  }
}

// A link inside a folder the job clears (a component's folder below the
// components' folder) is left to the clearing, whatever its target: the job
// is not refused, nothing there is held, and the clearing removes the link
// as a link, its target unchanged. A link that is such a folder itself lies
// on the way to what the job unpacks and is judged as any other.
TEST_F(AdminLinkWayTest, ALinkInsideAFolderTheJobClearsGoesWithTheClearing) {
  const std::wstring components = std::wstring(kRoot) + L"\\VeltrisData\\Component";
  const std::wstring folder = components + L"\\veltris_main";
  ASSERT_EQ(CreateFolderTree(folder + L"\\sub"), ERROR_SUCCESS);
  machine_.WriteFile(L"C:\\Users\\User\\Documents\\notes.txt", "the user's");
  const struct {
    const char* what;
    std::wstring target;
  } cases[] = {
      {"a folder users can write", L"C:\\Keep"},
      {"the user's Documents", L"C:\\Users\\User\\Documents"},
      {"an admin-only folder", L"D:\\Secure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.target == L"D:\\Secure") {
      AdminFolder(c.target);
    } else {
      fs::create_directories(machine_.Host(c.target));
    }
    machine_.WriteFile(c.target + L"\\keep.txt", "kept");
    AdminLink(folder + L"\\evil", c.target);
    AdminLink(folder + L"\\sub\\deeper", c.target);
    const auto before = testsupport::TreeOf(machine_.Host(c.target));
    {
      std::vector<PathHold> holds;
      const LinkRefusal refused = HoldLinkTargets(kRoot, {components}, &holds);
      EXPECT_EQ(refused.error, ERROR_SUCCESS) << platform::WideToUtf8(refused.link);
      EXPECT_TRUE(platform::MoveFileExW(c.target.c_str(), (c.target + L".away").c_str(), 0)) << "nothing held there";
      EXPECT_TRUE(platform::MoveFileExW((c.target + L".away").c_str(), c.target.c_str(), 0));
      EXPECT_TRUE(RemoveFolderTree(folder));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(machine_.Host(folder + L"\\evil"))));
    EXPECT_EQ(testsupport::TreeOf(machine_.Host(c.target)), before) << "the link's target";
    ASSERT_EQ(CreateFolderTree(folder + L"\\sub"), ERROR_SUCCESS);
  }
  // The component's folder itself a link to a folder users can write.
  RemoveFolderTree(folder);
  AdminLink(folder, L"C:\\Keep");
  std::vector<PathHold> holds;
  const LinkRefusal inside = HoldLinkTargets(kRoot, {components}, &holds);
  EXPECT_EQ(inside.error, ERROR_STOPPED_ON_SYMLINK);
  EXPECT_EQ(inside.link, folder);
  // Without the clearing, a link inside is judged as before.
  fs::remove(machine_.Host(folder));
  ASSERT_EQ(CreateFolderTree(folder), ERROR_SUCCESS);
  AdminLink(folder + L"\\evil", L"C:\\Keep");
  holds.clear();
  const LinkRefusal judged = HoldLinkTargets(kRoot, {}, &holds);
  EXPECT_EQ(judged.error, ERROR_STOPPED_ON_SYMLINK);
  EXPECT_EQ(judged.link, folder + L"\\evil");
}

}  // namespace
