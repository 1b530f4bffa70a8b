// What the installer registers (the uninstall entry, the desktop and Start
// menu links) names programs below "D:\Program Files\Morvane\Veltris" and is
// used later with an administrator's rights. A user's program (a process of
// the machine started not elevated, tests/support/peers/path_racer) renames
// a folder on that way aside and puts a tree of its own in its place, with
// its own Uninstall.exe and VeltrisLauncher.exe where the registered paths
// lead: after a first install, after the afresh road, the rename is refused
// and every registered path still leads to the product's own program; below
// a "D:\Program Files" another program left users can rename, the run over
// the installed product ends with code 5 naming that folder. A "Morvane" a
// user made before the first install is never kept as the user's with the
// product inside.
#include <gtest/gtest.h>

#include "base/closed_way.h"
#include "tests/app/owned_roots_trial.h"

// A namespace of its own: the suite is built as one unit.
namespace ownedroots {
namespace closedway {
namespace {

constexpr wchar_t kProgramFiles[] = L"D:\\Program Files";
constexpr wchar_t kMorvane[] = L"D:\\Program Files\\Morvane";
constexpr wchar_t kVeltris[] = L"D:\\Program Files\\Morvane\\Veltris";
constexpr wchar_t kUsersTree[] = L"D:\\UsersTree";
constexpr char kLinkName[] = "墨岚舟匣-畅玩手机软件游戏.lnk";
constexpr wchar_t kDesktop[] = L"C:\\Users\\User\\Desktop";
constexpr wchar_t kStartMenu[] = L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";

// The programs what the install registered starts, by the paths it names:
// the uninstall entry's program and each link's target.
std::vector<std::wstring> RegisteredPrograms(const Trial& t) {
  std::vector<std::wstring> programs;
  const std::wstring uninstall = RegReadString(HKEY_LOCAL_MACHINE, testsupport::kUninstallKey, L"UninstallString", L"");
  if (uninstall.size() > 1 && uninstall[0] == L'"') programs.push_back(uninstall.substr(1, uninstall.find(L'"', 1) - 1));
  for (const wchar_t* folder : {kDesktop, kStartMenu}) {
    const fs::path link = t.Host(folder) / fs::u8path(kLinkName);
    if (!fs::exists(link)) continue;
    const json fields = json::parse(Slurp(link), nullptr, false);
    if (fields.is_object()) programs.push_back(Utf8ToWide(fields.value("target", "")));
  }
  return programs;
}

// What each registered program is: its bytes, and whether only
// administrators could change it.
std::map<std::wstring, std::string> WhatStarts(const Trial& t) {
  std::map<std::wstring, std::string> found;
  for (const std::wstring& program : RegisteredPrograms(t)) {
    const std::string bytes = Slurp(t.Host(program));
    found[program] = (platform::OnlyAdministratorsCanChange(program.c_str()) ? "administrators' " : "users' ") +
                     std::to_string(bytes.size()) + " bytes, " + std::to_string(std::hash<std::string>{}(bytes));
  }
  return found;
}

// The user's tree that would take the place of `victim`: the same names
// below it as below the victim, every program in it the user's own.
void StageUsersTree(Trial& t, const std::wstring& victim) {
  const std::wstring below = std::wstring(kVeltris).substr(victim.size());
  for (const wchar_t* program : {L"Uninstall.exe", L"VeltrisLauncher.exe"}) {
    const std::wstring path = std::wstring(kUsersTree) + below + L"\\Application\\" + program;
    ASSERT_TRUE(t.Plant(path, t.ForeignProgram(WideToUtf8(path))));
  }
}

// How the product came to stand on D: before the user's program runs.
enum class Road {
  kFirstInstall,           // a first install on D:, the best drive
  kAfresh,                 // installed, then its folders left users can write, then run again
  kBelowAnotherProgramsPF  // installed, then "D:\Program Files" left to users by another program
};

struct WayCase {
  const char* name;
  Road road;
  const wchar_t* victim;  // the folder the user's program renames aside
};

void PrintTo(const WayCase& c, std::ostream* os) { *os << c.name; }

const WayCase kWayCases[] = {
    {"FirstInstallProgramFiles", Road::kFirstInstall, kProgramFiles},
    {"FirstInstallMorvane", Road::kFirstInstall, kMorvane},
    {"FirstInstallVeltris", Road::kFirstInstall, kVeltris},
    {"AfreshProgramFiles", Road::kAfresh, kProgramFiles},
    {"AfreshMorvane", Road::kAfresh, kMorvane},
    {"AfreshVeltris", Road::kAfresh, kVeltris},
    {"BelowAnotherProgramsProgramFiles", Road::kBelowAnotherProgramsPF, kProgramFiles},
    {"BelowAnotherProgramsMorvane", Road::kBelowAnotherProgramsPF, kMorvane},
    {"BelowAnotherProgramsVeltris", Road::kBelowAnotherProgramsPF, kVeltris},
};

class ClosedWayTest : public ::testing::TestWithParam<WayCase> {};

// After the road, every folder on the way is administrators' and closed to
// users: the user's rename is refused, nothing on the way changes, and the
// uninstall entry and the links lead to the product's own programs, before
// and after; a re-run starts nothing of the user's. Below another program's
// "D:\Program Files" the run ends with 5 and the log names that folder:
// there the user's rename goes through (the folder is the users'), which is
// why no run may end there with 0. The control: the same program renames a
// folder of the user's own.
TEST_P(ClosedWayTest, AUsersRenameOnTheWayRedirectsNothing) {
  const WayCase& c = GetParam();
  Trial t;
  t.StageBestDriveD();
  ASSERT_EQ(t.Run({"--engine-type=1"}), 0) << t.Log();
  ASSERT_EQ(t.InstallPath(), kVeltris);
  ASSERT_TRUE(t.StoreStarted(1));
  t.StopStores();
  const std::map<std::wstring, std::string> registered = WhatStarts(t);
  // The uninstall entry's program, and the launcher both links lead to.
  ASSERT_EQ(RegisteredPrograms(t).size(), 3u) << "the uninstall entry and both links";
  ASSERT_EQ(registered.size(), 2u);
  for (const auto& [program, what] : registered) {
    ASSERT_EQ(what.rfind("administrators' ", 0), 0u) << WideToUtf8(program);
  }

  int code = 0;
  switch (c.road) {
    case Road::kFirstInstall:
      break;
    case Road::kAfresh:
      // As an earlier installer left them on a second drive: the
      // administrators' folders with the rights the drive hands down.
      ASSERT_TRUE(platform::SetFolderUsersCanWrite(kMorvane));
      ASSERT_TRUE(platform::SetFolderUsersCanWrite(kVeltris));
      ASSERT_TRUE(UsersCouldMoveOrTakeOver(kMorvane));
      code = t.Run();
      EXPECT_EQ(code, 0) << t.Log();
      EXPECT_TRUE(t.StoreStarted(2)) << t.Log();
      t.StopStores();
      break;
    case Road::kBelowAnotherProgramsPF:
      ASSERT_TRUE(platform::SetFolderUsersCanWrite(kProgramFiles));
      code = t.Run();
      EXPECT_EQ(code, static_cast<int>(kInstExtractFailed)) << t.Log();
      EXPECT_TRUE(t.Logged("lies below D:\\Program Files, which users could rename, remove or take over")) << t.Log();
      t.StopStores();
      break;
  }
  const bool way_closed = c.road != Road::kBelowAnotherProgramsPF;
  const Standing before = Standing::Of(t, kProgramFiles);
  const std::map<std::wstring, std::string> starts_before = WhatStarts(t);

  StageUsersTree(t, c.victim);
  const std::string summary = t.User("replace-folder", c.victim, kUsersTree);
  if (way_closed) {
    EXPECT_FALSE(Trial::Did(summary)) << summary;
    const Standing after = Standing::Of(t, kProgramFiles);
    EXPECT_EQ(after.picture, before.picture) << "nothing on the way changed";
    EXPECT_EQ(after.rights, before.rights);
    EXPECT_EQ(WhatStarts(t), starts_before) << "the registered paths lead to the product's own programs";
    EXPECT_EQ(starts_before, registered);
    const std::size_t starts = t.StoreStarts();
    EXPECT_EQ(t.Run(), 0) << t.Log();
    if (c.road == Road::kFirstInstall) EXPECT_TRUE(t.StoreStarted(starts + 1)) << t.Log();
    EXPECT_EQ(t.InstallPath(), kVeltris);
  } else if (std::wstring(c.victim) == kProgramFiles) {
    // The control of this road: another program's folder is the users', and
    // the rename goes through. What stands there now holds no product: the
    // next run installs it afresh on C: (D: passed over), and what it
    // registers leads to its own programs only.
    EXPECT_TRUE(Trial::Did(summary)) << summary;
    EXPECT_EQ(t.Run(), 0) << t.Log();
    EXPECT_EQ(t.InstallPath(), L"C:\\Program Files\\Morvane\\Veltris");
    // Every path registered, the desktop link's too (made once, by the
    // install on D:), leads to the product's own programs on C:.
    const std::vector<std::wstring> programs = RegisteredPrograms(t);
    EXPECT_EQ(programs.size(), 3u) << "the uninstall entry and both links\n" << t.Log();
    for (const std::wstring& program : programs) {
      EXPECT_EQ(program.rfind(L"C:\\Program Files\\Morvane\\Veltris\\Application\\", 0), 0u)
          << WideToUtf8(program) << "\n" << t.Log();
    }
    for (const auto& [program, what] : WhatStarts(t)) {
      EXPECT_EQ(what.rfind("administrators' ", 0), 0u) << WideToUtf8(program) << "\n" << t.Log();
    }
  }
  EXPECT_EQ(t.ForeignStarts(), 0) << t.ForeignNotes();
  // The control: the same program renames a folder of the user's own.
  ASSERT_TRUE(t.Plant(L"D:\\Games\\save.txt", "the user's"));
  ASSERT_TRUE(t.Plant(L"D:\\GamesNew\\save.txt", "the user's, new"));
  EXPECT_TRUE(Trial::Did(t.User("replace-folder", L"D:\\Games", L"D:\\GamesNew")));
  EXPECT_EQ(t.machine().ReadFile(L"D:\\Games\\save.txt"), "the user's, new");
}

INSTANTIATE_TEST_SUITE_P(Roads, ClosedWayTest, ::testing::ValuesIn(kWayCases),
                         [](const ::testing::TestParamInfo<WayCase>& info) { return std::string(info.param.name); });

// ---- a "Morvane" a user made before the first install ----

struct UsersMorvaneCase {
  const char* name;
  bool users_morvane;  // the user made "D:\Program Files\Morvane" (else the control: nothing there)
  bool users_veltris;  // with a "Veltris" of the user's in it, its own Uninstall.exe
};

void PrintTo(const UsersMorvaneCase& c, std::ostream* os) { *os << c.name; }

class UsersMorvaneTest : public ::testing::TestWithParam<UsersMorvaneCase> {};

// The user made "D:\Program Files\Morvane" while "D:\Program Files" let
// users write; an administrator closed "D:\Program Files" afterwards, and
// the user still owns the "Morvane" in it. The first install moves the
// user's "Morvane" aside as it stands (every file and right of it kept, the
// user still its owner) and installs in a "Morvane" of its own, owned by
// Administrators and closed to users: the uninstall entry and the links lead
// to the product's own programs, the user's rename of the new "Morvane" is
// refused. The control, with nothing of the user's there, ends the same and
// moves nothing aside.
TEST_P(UsersMorvaneTest, NeverKeptAsTheUsersWithTheProductInside) {
  const UsersMorvaneCase& c = GetParam();
  Trial t;
  t.StageBestDriveD();
  if (c.users_morvane) {
    ASSERT_TRUE(t.Plant(std::wstring(kMorvane) + L"\\Other\\save.txt", "another program's of the user"));
  } else {
    fs::create_directories(t.Host(kProgramFiles));
  }
  if (c.users_veltris) {
    ASSERT_TRUE(t.Plant(std::wstring(kVeltris) + L"\\Application\\Uninstall.exe", t.ForeignProgram("Uninstall")));
  }
  ASSERT_TRUE(platform::SetFolderAdminOnly(kProgramFiles));
  ASSERT_TRUE(platform::SetFileOwner(kProgramFiles, L"Administrators"));
  ASSERT_FALSE(UsersCouldMoveOrTakeOver(kProgramFiles));
  const Standing users = c.users_morvane ? Standing::Of(t, kMorvane) : Standing();

  ASSERT_EQ(t.Run({"--engine-type=1"}), 0) << t.Log();
  ExpectComplete(t, kVeltris);

  std::wstring owner;
  ASSERT_TRUE(platform::GetFileOwner(kMorvane, &owner));
  EXPECT_EQ(owner, platform::kOwnerAdministrators);
  EXPECT_FALSE(UsersCouldMoveOrTakeOver(kMorvane));
  const std::vector<fs::path> aside = MovedAsideIn(t.Host(kProgramFiles));
  ASSERT_EQ(aside.size(), c.users_morvane ? 1u : 0u) << t.Log();
  if (c.users_morvane) {
    EXPECT_EQ(racetest::Take(aside[0]), users.picture) << "the user's folder as it was";
    const std::wstring moved = std::wstring(kProgramFiles) + L"\\" + Utf8ToWide(aside[0].filename().string());
    ASSERT_TRUE(platform::GetFileOwner(moved.c_str(), &owner));
    EXPECT_EQ(owner, platform::MachineUserAccount());
  }
  for (const auto& [program, what] : WhatStarts(t)) {
    EXPECT_EQ(what.rfind("administrators' ", 0), 0u) << WideToUtf8(program);
  }
  ASSERT_TRUE(t.Plant(std::wstring(kUsersTree) + L"\\Veltris\\Application\\Uninstall.exe", t.ForeignProgram("U")));
  EXPECT_FALSE(Trial::Did(t.User("replace-folder", kMorvane, kUsersTree)));
  EXPECT_EQ(t.ForeignStarts(), 0) << t.ForeignNotes();
}

INSTANTIATE_TEST_SUITE_P(Machines, UsersMorvaneTest,
                         ::testing::Values(UsersMorvaneCase{"UsersMorvane", true, false},
                                           UsersMorvaneCase{"UsersMorvaneWithItsOwnVeltris", true, true},
                                           UsersMorvaneCase{"NothingThere", false, false}),
                         [](const ::testing::TestParamInfo<UsersMorvaneCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace closedway
}  // namespace ownedroots
