// Whole installs on the machines of ordinary users: every run ends whole
// and starts the store; a separate-copy mark a user's program put beside the
// installer is not taken.
#include <gtest/gtest.h>

#include "tests/app/owned_roots_trial.h"

// A namespace of its own: the suite is built as one unit.
namespace ownedroots {
namespace {

// ---- ordinary users ----

// Machines as ordinary users have them. Every run ends with 0, the product
// is complete and the store started.
struct OrdinaryCase {
  const char* name;
  std::function<void(Trial&)> stage;  // the machine before the last run
  std::function<int(Trial&)> run;     // the last run; its exit code
  std::wstring install_path;
  std::wstring temp = kDefaultTemp;  // where the log lies
};

int FreshSilentInstall(Trial& t) { return t.Run({"--engine-type=1"}); }

// Moves the user's temporary folder, or the whole profile, to D:.
void MoveToD(Trial& t, bool whole_profile) {
  t.StageOtherDriveD();
  t.machine().Update([whole_profile](json& j) {
    if (whole_profile) {
      j["environment"] = {{"USERPROFILE", "D:\\Users\\User"},
                          {"APPDATA", "D:\\Users\\User\\AppData\\Roaming"},
                          {"LOCALAPPDATA", "D:\\Users\\User\\AppData\\Local"},
                          {"TEMP", "D:\\Users\\User\\AppData\\Local\\Temp"},
                          {"TMP", "D:\\Users\\User\\AppData\\Local\\Temp"}};
      j["windows"]["shell_folders"] = {{"40", "D:\\Users\\User"},
                                       {"26", "D:\\Users\\User\\AppData\\Roaming"},
                                       {"28", "D:\\Users\\User\\AppData\\Local"},
                                       {"0", "D:\\Users\\User\\Desktop"},
                                       {"16", "D:\\Users\\User\\Desktop"}};
    } else {
      j["environment"] = {{"TEMP", "D:\\Temp"}, {"TMP", "D:\\Temp"}};
    }
  });
  for (const wchar_t* folder : {L"D:\\Temp", L"D:\\Users\\User\\AppData\\Local\\Temp",
                                L"D:\\Users\\User\\AppData\\Roaming", L"D:\\Users\\User\\Desktop"}) {
    fs::create_directories(t.Host(folder));
  }
}

const OrdinaryCase kOrdinaryCases[] = {
    {"FreshSilentInstallOnC", [](Trial&) {}, FreshSilentInstall, L"C:\\Program Files\\Morvane\\Veltris"},
    {"FreshSilentInstallOnBestDriveD", [](Trial& t) { t.StageBestDriveD(); }, FreshSilentInstall,
     L"D:\\Program Files\\Morvane\\Veltris"},
    {"ThroughTheWindow", [](Trial&) {},
     [](Trial& t) {
       auto program = testsupport::PlaceInstaller(t.machine(), testsupport::kInstaller, Trial::Block(0));
       testsupport::SpawnedPeer run(program, {"--engine-type=1"});
       EXPECT_EQ(windowtest::RunVwin({"wait", "veltris_install", "60"}), 0);
       EXPECT_EQ(windowtest::RunVwin({"click", "veltris_install", "authorize_option"}), 0);
       EXPECT_EQ(windowtest::RunVwin({"click", "veltris_install", "install_btn"}), 0);
       return run.Wait();
     },
     L"C:\\Program Files\\Morvane\\Veltris"},
    // TEMP on D:, as the person moved it: the elevated run keeps its log
    // there (its own temporary files in the system's temporary folder).
    {"TempOnD", [](Trial& t) { MoveToD(t, false); }, FreshSilentInstall, L"C:\\Program Files\\Morvane\\Veltris",
     L"D:\\Temp"},
    {"ProfileOnD", [](Trial& t) { MoveToD(t, true); }, FreshSilentInstall, L"C:\\Program Files\\Morvane\\Veltris",
     L"D:\\Users\\User\\AppData\\Local\\Temp"},
    {"ReRun",
     [](Trial& t) {
       ASSERT_EQ(t.Run({"--engine-type=1"}), 0) << t.Log();
       ASSERT_TRUE(t.StoreStarted(1));
       t.StopStores();
     },
     [](Trial& t) { return t.Run(); }, L"C:\\Program Files\\Morvane\\Veltris"},
    {"DownloadOnlyNotElevatedOnDThenAnInstall",
     [](Trial& t) {
       t.StageBestDriveD();
       t.machine().Update([](json& j) { j["elevated"] = false; });
       ASSERT_EQ(t.Run({"--install-action=1", "--sdk-product=Tolvern"}), 0) << t.Log();
       ASSERT_TRUE(fs::exists(t.Host(L"D:\\Program Files\\Morvane\\VeltrisData\\Component")));
       t.machine().Update([](json& j) { j["elevated"] = true; });
     },
     // "D:\Program Files" is the user's now: the install passes over D:.
     FreshSilentInstall, L"C:\\Program Files\\Morvane\\Veltris"},
    // An administrator moved the installed product to D:\Moved, a folder
    // only administrators can change, and left a link in Program Files.
    {"ProductAnAdministratorMovedBehindALink",
     [](Trial& t) {
       ASSERT_EQ(t.Run({"--engine-type=1"}), 0) << t.Log();
       ASSERT_TRUE(t.StoreStarted(1));
       t.StopStores();
       t.StageOtherDriveD();
       t.machine().Update([](json& j) {
         j["admin_only_folders"] = {"D:\\Moved"};
         j["owners"] = {{"D:\\Moved", "Administrators"}};
       });
       fs::create_directories(t.Host(L"D:\\Moved"));
       fs::rename(t.Host(L"C:\\Program Files\\Morvane"), t.Host(L"D:\\Moved\\Morvane"));
       fs::create_directory_symlink(t.Host(L"D:\\Moved\\Morvane"), t.Host(L"C:\\Program Files\\Morvane"));
       ASSERT_TRUE(platform::OnlyAdministratorsCanChange(L"D:\\Moved\\Morvane"));
     },
     [](Trial& t) { return t.Run(); }, L"C:\\Program Files\\Morvane\\Veltris"},
};

void PrintTo(const OrdinaryCase& c, std::ostream* os) { *os << c.name; }

class OrdinaryUsersTest : public ::testing::TestWithParam<OrdinaryCase> {};

TEST_P(OrdinaryUsersTest, InstallCompletelyAndStartTheStore) {
  const OrdinaryCase& c = GetParam();
  Trial t;
  c.stage(t);
  if (::testing::Test::HasFatalFailure()) return;
  const std::size_t starts = t.StoreStarts();
  ASSERT_EQ(c.run(t), 0) << t.Log(c.temp);
  ExpectComplete(t, c.install_path);
  EXPECT_NE(t.Log(c.temp).find("log start"), std::string::npos) << "the log lies in the user's TEMP";
  EXPECT_TRUE(t.StoreStarted(starts + 1)) << "the store started\n" << t.Log(c.temp);
  EXPECT_EQ(t.ForeignStarts(), 0);
}

INSTANTIATE_TEST_SUITE_P(Machines, OrdinaryUsersTest, ::testing::ValuesIn(kOrdinaryCases),
                         [](const ::testing::TestParamInfo<OrdinaryCase>& info) {
                           return std::string(info.param.name);
                         });

// A user's program puts the separate-copy mark beside the installer in
// Downloads of an installed product: the re-run takes the normal layout, so
// no second product key is made and the product stays as it is.
TEST(SeparateCopyMarkTest, AMarkBesideTheInstallerInDownloadsIsNotTaken) {
  Trial t;
  ASSERT_EQ(t.Run({"--engine-type=1"}), 0) << t.Log();
  ASSERT_TRUE(t.StoreStarted(1));
  t.StopStores();
  const racetest::Picture product = racetest::Take(t.Host(L"C:\\Program Files\\Morvane\\Veltris\\Application"));
  ASSERT_TRUE(t.Plant(L"C:\\Users\\User\\Downloads\\dist_nb.dll", "mark"));
  EXPECT_EQ(t.Run(), 0) << t.Log();
  EXPECT_TRUE(t.Logged("dist_nb.dll beside the program in C:\\Users\\User\\Downloads, a folder users can change"));
  EXPECT_TRUE(t.StoreStarted(2)) << t.Log();
  HKEY key = nullptr;
  ASSERT_EQ(platform::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane", 0, KEY_READ, &key), ERROR_SUCCESS);
  std::vector<std::wstring> keys;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD chars = 256;
    if (platform::RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    keys.emplace_back(name, chars);
  }
  platform::RegCloseKey(key);
  EXPECT_EQ(keys, std::vector<std::wstring>{L"Veltris"}) << "no second product key";
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kAppKey, L"Version", L""), kVersion);
  EXPECT_EQ(racetest::Take(t.Host(L"C:\\Program Files\\Morvane\\Veltris\\Application")), product);
}

}  // namespace
}  // namespace ownedroots
