// Whole elevated installs in the person's places. What a user's program
// renames onto one of the names the start-up clears in the person's
// temporary folder keeps whatever the person could not remove (another
// product's admin-only folder); a profile folder a user's program made a
// link into another profile is not used, and that profile keeps every byte;
// values of the person's are judged as the person could use them (a desktop
// and roaming folder the person moved to D: are used, TMP/TEMP at System32
// or another profile are not); what the installer writes out to load lies
// in the system's temporary folder of elevated runs, never in the person's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/env/registry_access.h"
#include "platform/files.h"
#include "platform/security.h"
#include "platform/text.h"
#include "tests/support/host_files.h"
#include "tests/support/install_trial.h"
#include "tests/support/other_product.h"
#include "tests/support/product_paths.h"
#include "tests/support/race_support.h"
#include "tests/support/temp_machine.h"

// A namespace of its own: the suite is built as one unit.
namespace personsplaces {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::WideToUtf8;
using testsupport::kAppKey;

constexpr const wchar_t* kOwnTemp = testsupport::kUserTemp;
constexpr wchar_t kOwnRoaming[] = L"C:\\Users\\User\\AppData\\Roaming";
constexpr wchar_t kOwnDesktop[] = L"C:\\Users\\User\\Desktop";
// The system's temporary folder of elevated runs.
constexpr wchar_t kSystemTemp[] = L"C:\\Windows\\SystemTemp";
constexpr wchar_t kOther[] = L"C:\\Users\\Other";
// Another user's folders redirected to D:.
constexpr wchar_t kOtherRedirected[] = L"D:\\Redirect\\Other";
constexpr wchar_t kShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr wchar_t kInstallPath[] = L"C:\\Program Files\\Morvane\\Veltris";
constexpr wchar_t kVersion[] = L"5.2.0.17";
// The stores, below a roaming application data folder.
constexpr const wchar_t* kStores[] = {L"\\Morvane\\Veltris\\db\\OTable.db",
                                      L"\\Morvane\\Veltris\\db\\install_states.db",
                                      L"\\Morvane\\lumvar\\GlobalMgr.db"};

testsupport::MachineSetup Machine() {
  testsupport::MachineSetup desc;
  desc.time_scale = 0.01;
  desc.extra["processor"] = {{"active_count", 1}};
  return desc;
}

class Trial : public testsupport::InstallTrial {
 public:
  Trial() : InstallTrial(Machine()) {}

  // A second drive D: that is not the best one: the defaults stay on C:.
  void StageOtherDriveD() {
    machine_.Update([](json& j) { j["drives"].push_back({{"letter", "D"}, {"free_bytes", 1LL << 30}}); });
    fs::create_directories(machine_.root() / "drive_d");
  }

  // Another user's profile, closed to this user as on Windows, holding the
  // installer's names as canaries: its temporary tree, its stores, its
  // desktop.
  void StageOtherProfile() {
    machine_.Update([](json& j) {
      j["admin_only_folders"].push_back("C:\\Users\\Other");
      j["owners"]["C:\\Users\\Other"] = "SYSTEM";
    });
    for (const wchar_t* temp : {L"C:\\Users\\Other\\AppData\\Local\\Temp", L"C:\\Windows\\System32", L"D:\\Temp"}) {
      const std::wstring veltris = std::wstring(temp) + L"\\Morvane\\Veltris";
      machine_.WriteFile(veltris + L"\\install-resources", "the other's file");
      machine_.WriteFile(veltris + L"\\VeltrisDiagnosis\\notes.txt", "the other's notes");
      machine_.WriteFile(veltris + L"\\veltris_install.log", "the other's log\n");
    }
    machine_.WriteFile(L"C:\\Users\\Other\\AppData\\Roaming\\Morvane\\Veltris\\db\\OTable.db", "the other's store");
    machine_.WriteFile(L"C:\\Users\\Other\\AppData\\Roaming\\Morvane\\lumvar\\GlobalMgr.db", "the other's id");
    machine_.WriteFile(L"C:\\Users\\Other\\Desktop\\notes.txt", "the other's desktop");
  }

  // Another user's application data and desktop redirected to D:, that
  // user's alone as folder redirection makes them, holding the installer's
  // names as canaries; and the person's own redirected folders, the
  // person's alone.
  void StageRedirectedFolders() {
    machine_.Update([](json& j) {
      j["personal_folders"]["D:\\Redirect\\Other"] = "Other";
      j["personal_folders"]["D:\\Redirected\\User"] = "User";
    });
    const std::wstring roaming = std::wstring(kOtherRedirected) + L"\\AppData\\Roaming";
    for (const wchar_t* store : kStores) machine_.WriteFile(roaming + store, "the other's store");
    machine_.WriteFile(roaming + L"\\Morvane\\Veltris\\db\\OTable.db-shm", "the other's index");
    machine_.WriteFile(std::wstring(kOtherRedirected) + L"\\Desktop\\notes.txt", "the other's desktop");
    for (const wchar_t* folder : {L"D:\\Redirected\\User\\Roaming", L"D:\\Redirected\\User\\Desktop"}) {
      fs::create_directories(Host(folder));
    }
  }

  // Waits (bounded, real time) until the store has started `count` times.
  bool StoreStarted(std::size_t count) const {
    for (int i = 0; i < 3000; ++i) {
      const auto journal = StoreJournal();
      if (static_cast<std::size_t>(std::count_if(journal.begin(), journal.end(), [](const json& e) {
            return e.value("event", "") == "start";
          })) >= count) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void ExpectComplete() const {
    EXPECT_EQ(InstallPath(), kInstallPath);
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kAppKey, L"Version", L""), kVersion);
    for (const wchar_t* file : {L"VeltrisStore.exe", L"store_ui_dll.dll", L"Veltris.exe"}) {
      EXPECT_TRUE(fs::exists(Host(std::wstring(kInstallPath) + L"\\Application\\" + kVersion + L"\\" + file)))
          << WideToUtf8(file);
    }
  }

  bool HasDesktopLink(const std::wstring& folder) const {
    std::error_code ec;
    for (fs::directory_iterator it(Host(folder), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".lnk") return true;
    }
    return false;
  }

  // What the installer writes out to load lies in the system's temporary
  // folder of elevated runs, never in the person's temporary folder; the
  // run's end takes away what it made there.
  void ExpectScratchOnlyInTheSystemsTemp(const std::vector<std::wstring>& persons_temps,
                                         const std::wstring& log_temp = kOwnTemp) const {
    const std::wstring resources = std::wstring(kSystemTemp) + L"\\Morvane\\Veltris\\install-resources";
    EXPECT_TRUE(Logged("7za released to " + WideToUtf8(resources) + "\\7za.dll", log_temp)) << Log(log_temp);
    EXPECT_FALSE(fs::exists(Host(resources))) << "the run's end removes what it made";
    for (const std::wstring& temp : persons_temps) {
      EXPECT_FALSE(fs::exists(Host(temp + L"\\Morvane\\Veltris\\install-resources\\7za.dll"))) << WideToUtf8(temp);
    }
  }
};

// ---- another product's folder renamed onto a name the start-up clears ----

// Another product's top folder, made by an administrator where new folders
// inherit "users can change" (the system drive's root), holding an
// admin-only "App" with its files: a user's program may rename the top
// folder (the rights of what it holds are not looked at), never delete
// anything in "App".
constexpr wchar_t kOtherTool[] = L"C:\\OtherTool";

struct RenameRow {
  const char* name;
  const wchar_t* onto;  // the name in the person's product temporary folder; null: not renamed (the control)
};

const RenameRow kRenameRows[] = {
    {"InstallResources", L"install-resources"},
    {"DiagnosisFolder", L"VeltrisDiagnosis"},
    {"BrokenDiagnosisArchive", L"VeltrisDiagnosis-1.7z"},
    {"NotRenamed", nullptr},
};

void PrintTo(const RenameRow& row, std::ostream* os) { *os << row.name; }

class RenamedOntoItsNamesTest : public ::testing::TestWithParam<RenameRow> {};

TEST_P(RenamedOntoItsNamesTest, TheOtherProductsAdminOnlyFilesAreKept) {
  const RenameRow& row = GetParam();
  Trial t;
  ASSERT_TRUE(testsupport::StageOtherProduct(t.machine(), kOtherTool));
  const std::wstring product_temp = std::wstring(kOwnTemp) + L"\\Morvane\\Veltris";
  fs::create_directories(t.Host(product_temp));
  std::wstring top = kOtherTool;
  if (row.onto != nullptr) {
    top = product_temp + L"\\" + row.onto;
    ASSERT_TRUE(Trial::Did(t.User("rename-in", top, kOtherTool))) << "the user's program renames the folder";
  }
  const std::wstring moved_app = top + L"\\App";
  const racetest::Picture before = racetest::Take(t.Host(moved_app));
  ASSERT_FALSE(before.empty());

  ASSERT_EQ(t.Run({"--engine-type=1"}), 0) << t.Log();
  t.ExpectComplete();
  EXPECT_EQ(racetest::Take(t.Host(moved_app)), before) << "the other product's admin-only files";
  EXPECT_TRUE(platform::OnlyAdministratorsCanChange(moved_app.c_str()));
  if (row.onto != nullptr) {
    EXPECT_TRUE(t.Logged("what is left at " + WideToUtf8(top) + " stays: the person could not remove it")) << t.Log();
  }
  t.ExpectScratchOnlyInTheSystemsTemp({kOwnTemp});
}

INSTANTIATE_TEST_SUITE_P(Names, RenamedOntoItsNamesTest, ::testing::ValuesIn(kRenameRows),
                         [](const ::testing::TestParamInfo<RenameRow>& info) { return std::string(info.param.name); });

// ---- a profile folder of the person's that is a user's link ----

struct ProfileLinkRow {
  const char* name;
  const wchar_t* place;     // below the profile, made a link into the other profile; null: none (the control)
  const wchar_t* log_temp;  // where the run's log lies
};

const ProfileLinkRow kProfileLinkRows[] = {
    {"Temp", L"AppData\\Local\\Temp", kSystemTemp},
    {"LocalAppData", L"AppData\\Local", kSystemTemp},
    {"RoamingAppData", L"AppData\\Roaming", kOwnTemp},
    {"Desktop", L"Desktop", kOwnTemp},
    {"NoLink", nullptr, kOwnTemp},
};

void PrintTo(const ProfileLinkRow& row, std::ostream* os) { *os << row.name; }

class ProfileFolderLinkTest : public ::testing::TestWithParam<ProfileLinkRow> {};

// The link is left as it is, nothing is written, removed or read in the
// other profile, and the run completes without that place.
TEST_P(ProfileFolderLinkTest, TheOtherProfileIsUnchangedAndTheRunCompletes) {
  const ProfileLinkRow& row = GetParam();
  Trial t;
  t.StageOtherDriveD();
  t.StageOtherProfile();
  for (const wchar_t* place : {L"AppData\\Local\\Temp", L"AppData\\Roaming", L"Desktop"}) {
    fs::create_directories(t.Host(std::wstring(L"C:\\Users\\User\\") + place));
  }
  std::wstring own;
  if (row.place != nullptr) {
    own = std::wstring(L"C:\\Users\\User\\") + row.place;
    ASSERT_TRUE(Trial::Did(t.User("replace-folder-link", own, std::wstring(kOther) + L"\\" + row.place)));
  }
  const racetest::Picture before = racetest::Take(t.Host(kOther));

  ASSERT_EQ(t.Run({"--engine-type=1"}), 0) << t.Log(row.log_temp);
  t.ExpectComplete();
  EXPECT_TRUE(t.StoreStarted(1));
  EXPECT_EQ(racetest::Take(t.Host(kOther)), before) << "the other profile changed";
  EXPECT_NE(t.Log(row.log_temp).find("log start"), std::string::npos);
  if (row.place != nullptr) {
    EXPECT_TRUE(fs::is_symlink(t.Host(own))) << "the user's link stays";
    EXPECT_TRUE(t.Logged("is not used: a user's link " + WideToUtf8(own) + " lies on its way", row.log_temp))
        << t.Log(row.log_temp);
  } else {
    EXPECT_FALSE(t.Logged("is not used", row.log_temp)) << t.Log(row.log_temp);
    EXPECT_TRUE(t.HasDesktopLink(kOwnDesktop));
  }
  t.ExpectScratchOnlyInTheSystemsTemp({kOwnTemp}, row.log_temp);
}

INSTANTIATE_TEST_SUITE_P(Places, ProfileFolderLinkTest, ::testing::ValuesIn(kProfileLinkRows),
                         [](const ::testing::TestParamInfo<ProfileLinkRow>& info) {
                           return std::string(info.param.name);
                         });

// ---- values a user's program wrote: TMP/TEMP and the shell folders ----

// What a user's program points the installer at (HKCU "key\value" and its
// text), the victims there (folders no run may change), and where an
// elevated run then keeps its log, its stores and its desktop link.
struct UserValueRow {
  const char* name;
  std::vector<std::pair<std::wstring, std::wstring>> values;
  std::vector<std::wstring> victims;
  const wchar_t* log_temp;  // the elevated run's log
  const wchar_t* roaming;   // the elevated run's stores; null: none (nowhere)
  const wchar_t* desktop;   // the elevated run's desktop link; null: none (nowhere)
  const char* line;         // the line of a value the elevated run does not take; null: none
  const wchar_t* own_temp;  // where a run that is not elevated keeps its log; null: nowhere it may write
};

const UserValueRow kUserValueRows[] = {
    {"TempInAnotherProfile",
     {{L"Environment\\TEMP", L"C:\\Users\\Other\\AppData\\Local\\Temp"},
      {L"Environment\\TMP", L"C:\\Users\\Other\\AppData\\Local\\Temp"}},
     {kOther},
     kSystemTemp,
     kOwnRoaming,
     kOwnDesktop,
     "the temporary folder (TMP, TEMP) C:\\Users\\Other\\AppData\\Local\\Temp\\ is not used: it lies in another "
     "profile",
     nullptr},
    {"TempInSystem32",
     {{L"Environment\\TEMP", L"C:\\Windows\\System32"}, {L"Environment\\TMP", L"%SystemRoot%\\System32"}},
     {L"C:\\Windows\\System32\\Morvane", kOther},
     kSystemTemp,
     kOwnRoaming,
     kOwnDesktop,
     "the temporary folder (TMP, TEMP) C:\\Windows\\System32\\ is not used: the person could not make files there",
     nullptr},
    // The person moved TEMP to D:: the log goes there.
    {"TempOnD",
     {{L"Environment\\TEMP", L"D:\\Temp"}, {L"Environment\\TMP", L"D:\\Temp"}},
     {kOther},
     L"D:\\Temp",
     kOwnRoaming,
     kOwnDesktop,
     nullptr,
     L"D:\\Temp"},
    {"ShellFoldersInAnotherProfile",
     {{std::wstring(kShellFolders) + L"\\AppData", L"C:\\Users\\Other\\AppData\\Roaming"},
      {std::wstring(kShellFolders) + L"\\Local AppData", L"C:\\Users\\Other\\AppData\\Local"},
      {std::wstring(kShellFolders) + L"\\Desktop", L"C:\\Users\\Other\\Desktop"}},
     {kOther},
     kOwnTemp,
     nullptr,
     nullptr,
     "the shell folder 26 C:\\Users\\Other\\AppData\\Roaming is not used: it lies in another profile",
     kOwnTemp},
    // Another user's folders, as folder redirection makes them on D: (owned
    // by that user): not the person's, whatever the person could write.
    {"ShellFoldersAtAnotherUsersRedirectedFolders",
     {{std::wstring(kShellFolders) + L"\\AppData", L"D:\\Redirect\\Other\\AppData\\Roaming"},
      {std::wstring(kShellFolders) + L"\\Desktop", L"D:\\Redirect\\Other\\Desktop"}},
     {kOther, kOtherRedirected},
     kOwnTemp,
     nullptr,
     nullptr,
     "the shell folder 26 D:\\Redirect\\Other\\AppData\\Roaming is not used: ",
     kOwnTemp},
    // Folder redirection of the desktop and the roaming folder to D: (the
    // person's own, owned by the person): the link and the stores where the
    // person's programs find them.
    {"ShellFoldersMovedToD",
     {{std::wstring(kShellFolders) + L"\\AppData", L"D:\\Redirected\\User\\Roaming"},
      {std::wstring(kShellFolders) + L"\\Desktop", L"D:\\Redirected\\User\\Desktop"}},
     {kOther},
     kOwnTemp,
     L"D:\\Redirected\\User\\Roaming",
     L"D:\\Redirected\\User\\Desktop",
     nullptr,
     kOwnTemp},
};

void PrintTo(const UserValueRow& row, std::ostream* os) { *os << row.name; }

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class UserValuesTest : public ::testing::TestWithParam<UserValueRow> {
 protected:
  static void Stage(Trial& t, const UserValueRow& row) {
    t.StageOtherDriveD();
    t.StageOtherProfile();
    t.StageRedirectedFolders();
    for (const auto& [value, text] : row.values) {
      ASSERT_TRUE(Trial::Did(t.User("set-user-value", value, text))) << WideToUtf8(value);
    }
  }
  static std::map<std::wstring, racetest::Picture> Pictures(const Trial& t, const UserValueRow& row) {
    std::map<std::wstring, racetest::Picture> pictures;
    for (const std::wstring& victim : row.victims) pictures[victim] = racetest::Take(t.Host(victim));
    return pictures;
  }
};

// Elevated: a value the person could use is taken, any other is passed over
// with one line naming the reason, and the run goes on without that place;
// no victim changes.
TEST_P(UserValuesTest, AnElevatedRunTakesOnlyWhatThePersonCouldUse) {
  const UserValueRow& row = GetParam();
  Trial t;
  Stage(t, row);
  if (HasFatalFailure()) return;
  const auto before = Pictures(t, row);
  ASSERT_EQ(t.Run({"--engine-type=1"}), 0) << t.Log(row.log_temp);
  t.ExpectComplete();
  EXPECT_TRUE(t.StoreStarted(1));
  const std::string log = t.Log(row.log_temp);
  EXPECT_NE(log.find("log start"), std::string::npos) << "the log in " << WideToUtf8(row.log_temp);
  if (row.line != nullptr) {
    EXPECT_NE(log.find(row.line), std::string::npos) << log;
  } else {
    EXPECT_EQ(log.find("is not used"), std::string::npos) << log;
  }
  // A store is opened where its folder is, or skipped with one line naming
  // why: never opened at an empty path.
  EXPECT_EQ(log.find("cannot be opened"), std::string::npos) << log;
  if (row.roaming == nullptr) {
    for (const char* skipped :
         {"the store OTable.db is skipped: no application data folder of the person's is used",
          "the store GlobalMgr.db is skipped: no application data folder of the person's is used",
          "the report store is skipped: no application data folder of the person's is used"}) {
      EXPECT_EQ(Count(log, skipped), 1u) << skipped << "\n" << log;
    }
  }
  for (const wchar_t* store : kStores) {
    if (row.roaming != nullptr) {
      EXPECT_TRUE(fs::is_regular_file(t.Host(row.roaming + std::wstring(store)))) << WideToUtf8(store);
    }
    if (row.roaming == nullptr || std::wstring(row.roaming) != kOwnRoaming) {
      EXPECT_FALSE(fs::exists(t.Host(kOwnRoaming + std::wstring(store)))) << "no store in another place";
    }
  }
  if (row.desktop != nullptr) {
    EXPECT_TRUE(t.HasDesktopLink(row.desktop));
  }
  if (row.desktop == nullptr || std::wstring(row.desktop) != kOwnDesktop) {
    EXPECT_FALSE(t.HasDesktopLink(kOwnDesktop));
  }
  EXPECT_EQ(Pictures(t, row), before) << "a victim changed";
  t.ExpectScratchOnlyInTheSystemsTemp({kOwnTemp, L"D:\\Temp"}, row.log_temp);
}

// Not elevated (the download-only run an SDK starts): the values are the
// user's own to follow, TEMP on another drive included; a place the user
// cannot write stays as it was.
TEST_P(UserValuesTest, ARunThatIsNotElevatedFollowsTheUsersValues) {
  const UserValueRow& row = GetParam();
  Trial t;
  Stage(t, row);
  if (HasFatalFailure()) return;
  const auto before = Pictures(t, row);
  t.machine().Update([](json& j) { j["elevated"] = false; });
  t.Run({"--install-action=1", "--sdk-product=Tolvern"});
  if (row.own_temp != nullptr) {
    EXPECT_NE(t.Log(row.own_temp).find("log start"), std::string::npos) << "the log in the user's TEMP";
    EXPECT_EQ(t.Log(row.own_temp).find("is not used"), std::string::npos);
  }
  EXPECT_EQ(Pictures(t, row), before) << "a victim changed";
}

INSTANTIATE_TEST_SUITE_P(Values, UserValuesTest, ::testing::ValuesIn(kUserValueRows),
                         [](const ::testing::TestParamInfo<UserValueRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace personsplaces
