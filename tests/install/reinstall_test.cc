// The reinstall job on a partially installed product: the store UI library
// put back, the links, the ".apk" association, the context menus, the
// uninstall entry and the message to the store, seen through a recording
// front end, recording helper programs and the store stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hex_text.h"
#include "base/path_walk.h"
#include "base/scoped_handle.h"
#include "base/user_folders.h"
#include "base/windows_path.h"
#include "common/env/multi_inst.h"
#include "common/env/product_settings.h"
#include "common/env/registry_access.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_sender.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/security.h"
#include "src/config/global_config.h"
#include "src/install/moved_aside.h"
#include "src/install/reinstall.h"
#include "src/store/store_client.h"
#include "tests/install/job_harness.h"
#include "tests/support/foreign_versions.h"
#include "tests/support/host_files.h"
#include "tests/support/process_log.h"
#include "tests/support/store_stand_in.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using jobtest::RecordingFrontEnd;
using nlohmann::json;

constexpr wchar_t kAppKey[] = L"SOFTWARE\\Morvane\\Veltris\\Veltris";
constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Veltris";
constexpr wchar_t kRegsvr32[] = L"C:\\Windows\\System32\\regsvr32.exe";
constexpr wchar_t kDesktopLink[] = L"C:\\Users\\User\\Desktop\\墨岚舟匣-畅玩手机软件游戏.lnk";
constexpr wchar_t kStartMenuLink[] =
    L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\墨岚舟匣-畅玩手机软件游戏.lnk";

using testsupport::WaitUntil;

// A job of an earlier run that only made its folders ready.
struct EarlierJob : jobtest::TestJob {
  using TestJob::TestJob;
  using InstallImpl::PrepareInstallRoots;
  using InstallImpl::RemoveMovedAside;
};

class ReinstallTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    jobtest::PrepareProduct();
    // Partially installed: the application's version and files, no UI
    // library.
    ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kAppKey, L"Version", L"3.1.0.0"));
    ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kAppKey, L"BrandCode", 10));
    version_dir_ = MultiInst::Instance().ComponentVersionDir(kComponentApplication, false);
    ASSERT_NE(version_dir_.find(L"3.1.0.0"), std::wstring::npos);
    machine_.WriteFile(version_dir_ + L"\\Veltris.exe", "x");
    machine_.WriteFile(version_dir_ + L"\\VeltrisStore.exe", "x");
    ASSERT_TRUE(IsPartiallyInstalled());
    ASSERT_TRUE(SetClientType(0));
    InstallConfig& c = g_config->install_config;
    saved_ = c;
    c.veltris_main_version = "3.1.0.0";
    c.pullup_type = 1;
    c.create_desktop_link = 1;
    c.create_start_menu_link = 1;
    g_config->ctrl_flags = 0;
    regsvr32_log_ = PlaceRecorder(kRegsvr32);
    win11_log_ = PlaceRecorder(Win11ContextMenuAppPath());
  }
  void TearDown() override {
    started_.EndAll();
    g_config->install_config = saved_;
  }

  // A program that appends its image path and arguments, one line a run, to
  // a file beside it on the host.
  fs::path PlaceRecorder(const std::wstring& path) {
    fs::path script = machine_.Host(path);
    fs::path log = script.string() + ".runs";
    machine_.WriteFile(path, "#!/bin/sh\nprintf '%s|%s\\n' \"$PLATFORM_IMAGE_PATH\" \"$*\" >> '" + log.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    return log;
  }
  static std::vector<std::string> Runs(const fs::path& log) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void StartStandInStore() { ASSERT_TRUE(testsupport::StartStandInStore(machine_, started_)); }
  std::vector<json> StoreMessages() const {
    std::vector<json> out;
    for (json& entry : testsupport::JsonLines(machine_.root() / "store_journal.jsonl")) {
      if (entry.value("event", "") == "message") out.push_back(std::move(entry));
    }
    return out;
  }

  bool Exists(const std::wstring& path) const { return fs::exists(machine_.Host(path)); }

  // As an install leaves it: the library laid down (and its digest recorded),
  // then lost; the store kept `backup` as its backup.
  void InstallThenLoseTheLibrary(const std::string& released, const std::string& backup) {
    machine_.WriteFile(GetStoreUiDllPath(), released);
    ASSERT_TRUE(store_ui::support::RecordStoreUiDll());
    ASSERT_TRUE(fs::remove(machine_.Host(GetStoreUiDllPath())));
    machine_.WriteFile(StoreUiDllBackupPath(), backup);
  }

  std::wstring version_dir_;
  fs::path regsvr32_log_;
  fs::path win11_log_;
  InstallConfig saved_;
  testsupport::StartedProcesses started_;
  std::shared_ptr<RecordingFrontEnd> front_end_ = std::make_shared<RecordingFrontEnd>();
};

TEST_F(ReinstallTest, TheUiLibraryComesBackFromItsBackupAndTheProductIsRegisteredAgain) {
  // At real speed, as in ContextMenuTest: the helpers' runs are read back.
  machine_.Update([](json& j) {
    j["windows"]["version"] = {{"major", 10}, {"minor", 0}, {"build", 22631}};
    j["time_scale"] = 1.0;
  });
  InstallThenLoseTheLibrary("the store's ui library", "the store's ui library");
  machine_.WriteFile(AiAssistantContextMenuDllPath(), "x");
  StartStandInStore();
  auto job = std::make_shared<Reinstall>(front_end_);
  // User control has no effect on this job.
  job->Cancel();
  job->Pause();
  job->Resume();

  EXPECT_EQ(job->Main(), kInstSuccess);
  EXPECT_EQ(g_config->error_code(), kInstSuccess);
  EXPECT_EQ(front_end_->codes(), (std::vector<int>{1, 5, 7, 8}));
  EXPECT_EQ(job->current_state(), kStateComplete);

  EXPECT_EQ(machine_.ReadFile(GetStoreUiDllPath()), "the store's ui library");
  EXPECT_TRUE(Exists(kDesktopLink));
  EXPECT_TRUE(Exists(kStartMenuLink));
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, L"Software\\Classes\\.apk", L"", L"<none>"), L"Veltris.apk");
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayVersion", L"<none>"), L"3.1.0.0");

  EXPECT_EQ(Runs(win11_log_), (std::vector<std::string>{WideToUtf8(Win11ContextMenuAppPath()) + "|/i"}));
  const std::string regsvr32 = WideToUtf8(kRegsvr32);
  EXPECT_EQ(Runs(regsvr32_log_),
            (std::vector<std::string>{regsvr32 + "|/s " + WideToUtf8(ContextMenuExtDllPath()),
                                      regsvr32 + "|/s " + WideToUtf8(AiAssistantContextMenuDllPath())}));

  ASSERT_TRUE(WaitUntil([&] { return !StoreMessages().empty(); }));
  const json message = StoreMessages()[0];
  EXPECT_EQ(message["msg_id"], 10011);
  EXPECT_EQ(message["data"], (json{{"show_main_window", true}, {"show_tray", true}}));
}

TEST_F(ReinstallTest, WithoutABackupAnEmptyLibraryIsCreatedAndTheJobSucceeds) {
  testsupport::ProcessLog log(machine_, "veltris_install");
  EXPECT_EQ(Reinstall(front_end_).Main(), kInstSuccess);
  const std::string text = log.Finish();
  EXPECT_TRUE(Exists(GetStoreUiDllPath()));
  EXPECT_EQ(machine_.ReadFile(GetStoreUiDllPath()), "");
  EXPECT_EQ(front_end_->codes(), (std::vector<int>{1, 5, 7, 8}));
  EXPECT_EQ(testsupport::ProcessLog::Messages(text, "RestoreStoreUiDll").size(), 1u) << text;
}

// An earlier job moved aside what the installer lays down in a data folder
// users could change (recorded in HKLM), ended with the product whole and
// could not remove it (a program held it open). A plain repair that ends
// with the product whole removes it and empties the record; one that finds
// a job cut off after its move aside (an open record) repairs nothing, puts
// it back and ends with 5: the next run lays the product out afresh.
TEST_F(ReinstallTest, AWholeRepairRemovesWhatEarlierRunsMovedAside) {
  const std::wstring record_key = MultiInst::Instance().product_key() + L"Installer";
  const std::wstring planted = L"\\Component\\Engine\\Setup.exe";
  for (const bool earlier_ended_whole : {false, true}) {
    SCOPED_TRACE(earlier_ended_whole ? "an earlier job that ended whole" : "an earlier job cut off");
    machine_.WriteFile(jobtest::kDataDir + planted, "the user's");
    ASSERT_FALSE(platform::OnlyAdministratorsCanChange((std::wstring(jobtest::kDataDir) + L"\\Component").c_str()));
    std::wstring aside;
    {
      EarlierJob earlier(front_end_);
      auto holds = earlier.PrepareInstallRoots(jobtest::kInstallDir, jobtest::kDataDir);
      ASSERT_TRUE(holds.has_value());
      EXPECT_FALSE(earlier.MovedOwnFolderAside()) << "the data folder stays where it is";
      const std::vector<MovedAsideEntry> recorded = ReadMovedAside();
      ASSERT_EQ(recorded.size(), 1u);
      aside = recorded[0].folder;
      ASSERT_EQ(aside.rfind(std::wstring(jobtest::kDataDir) + L"\\Component.moved-", 0), 0u) << WideToUtf8(aside);
      ASSERT_EQ(machine_.ReadFile(aside + L"\\Engine\\Setup.exe"), "the user's");
      holds.reset();
      if (earlier_ended_whole) {
        ScopedHandle in_use(platform::CreateFileW(aside.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        ASSERT_TRUE(in_use);
        earlier.RemoveMovedAside();
        ASSERT_EQ(ReadMovedAside().size(), 1u);
        EXPECT_FALSE(ReadMovedAside().front().open);
      }
    }
    front_end_ = std::make_shared<jobtest::RecordingFrontEnd>();
    if (earlier_ended_whole) {
      EXPECT_EQ(Reinstall(front_end_).Main(), kInstSuccess);
      EXPECT_EQ(front_end_->codes(), (std::vector<int>{1, 5, 7, 8}));
      EXPECT_FALSE(fs::exists(fs::symlink_status(machine_.Host(aside)))) << WideToUtf8(aside);
    } else {
      EXPECT_EQ(Reinstall(front_end_).Main(), kInstExtractFailed);
      EXPECT_FALSE(fs::exists(fs::symlink_status(machine_.Host(aside)))) << "moved back";
      EXPECT_EQ(machine_.ReadFile(jobtest::kDataDir + planted), "the user's") << "as it was";
    }
    EXPECT_TRUE(ReadMovedAside().empty());
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, record_key, L"MovedAside", L"<none>"), L"<none>");
    g_config->set_error_code(0);
  }
}

// A run that uses no application data folder of the person's (its value
// names another profile) has no backup: it never reads "veltris.bak" by
// its bare name from wherever the process stands.
TEST_F(ReinstallTest, WithoutThePersonsApplicationDataThereIsNoBackup) {
  InstallThenLoseTheLibrary("the store's ui library", "the store's ui library");
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER,
                             L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                             L"AppData", L"C:\\Users\\Other\\AppData\\Roaming"));
  ForgetUserFolders();
  MultiInst::Instance().Forget();  // the run's folders are taken at its start
  MultiInst::Instance().Init(L"Veltris");
  ASSERT_EQ(StoreUiDllBackupPath(), L"");
  testsupport::ProcessLog log(machine_, "veltris_install");
  EXPECT_EQ(Reinstall(front_end_).Main(), kInstSuccess);
  const std::string text = log.Finish();
  EXPECT_EQ(machine_.ReadFile(GetStoreUiDllPath()), "");
  EXPECT_NE(text.find("restore from backup skipped, no application data folder of the person's is used"),
            std::string::npos)
      << text;
}

// The backup lies where any program of the user can write it: only the bytes
// of the library the install laid down go into the version folder. Other
// bytes, or a backup without a record (a product installed before records
// were kept), take the way of a missing backup.
TEST_F(ReinstallTest, OnlyTheLibraryAnInstallLaidDownComesBackFromTheBackup) {
  struct Case {
    const char* what;
    bool recorded;
    std::string backup;
    std::string library;
  };
  const std::string released = "the store's ui library";
  const Case cases[] = {
      {"the user's bytes", true, "the user's own library", ""},
      {"the released bytes and one more", true, released + "x", ""},
      {"an empty backup", true, "", ""},
      {"no record", false, released, ""},
      {"the installer's own", true, released, released},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallThenLoseTheLibrary(released, c.backup);
    if (!c.recorded) {
      ASSERT_TRUE(RegDeleteValues(HKEY_LOCAL_MACHINE, kAppKey, {L"StoreUiDllSha256"}));
    }
    testsupport::ProcessLog log(machine_, "veltris_install");
    EXPECT_EQ(Reinstall(front_end_).Main(), kInstSuccess);
    const std::string text = log.Finish();
    EXPECT_EQ(machine_.ReadFile(GetStoreUiDllPath()), c.library);
    const auto lines = testsupport::ProcessLog::Messages(text, "RestoreStoreUiDll");
    if (c.library.empty()) {
      ASSERT_EQ(lines.size(), 1u) << text;
      EXPECT_EQ(lines[0], "restore from backup failed, the backup is not the library an install laid down");
    } else {
      EXPECT_TRUE(lines.empty()) << text;
    }
    ASSERT_TRUE(fs::remove(machine_.Host(GetStoreUiDllPath())));
  }
}

// Without a library in the version folder no record stays to vouch for a
// backup.
TEST_F(ReinstallTest, ARecordNeedsTheLibrary) {
  InstallThenLoseTheLibrary("the store's ui library", "the store's ui library");
  EXPECT_FALSE(store_ui::support::RecordStoreUiDll());
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kAppKey, L"StoreUiDllSha256", L"<none>"), L"<none>");
  EXPECT_EQ(Reinstall(front_end_).Main(), kInstSuccess);
  EXPECT_EQ(machine_.ReadFile(GetStoreUiDllPath()), "");
}

// An elevated run that finds a library without a record vouches for it only
// when it holds bytes: an empty one (what a repair without a backup made)
// gets no record, so a later repair never restores an empty backup as the
// library an install laid down.
TEST_F(ReinstallTest, AnEmptyLibraryFoundWithoutARecordIsNotRecorded) {
  machine_.Update([](json& j) { j["elevated"] = true; });
  machine_.WriteFile(GetStoreUiDllPath(), "");
  EXPECT_FALSE(store_ui::support::RecordFoundStoreUiDll());
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kAppKey, L"StoreUiDllSha256", L"<none>"), L"<none>");
  machine_.WriteFile(GetStoreUiDllPath(), "the store's ui library");
  EXPECT_TRUE(store_ui::support::RecordFoundStoreUiDll());
  EXPECT_NE(RegReadString(HKEY_LOCAL_MACHINE, kAppKey, L"StoreUiDllSha256", L"<none>"), L"<none>");
}

TEST_F(ReinstallTest, ALibraryThatCannotBePutBackFailsTheJobWithACode) {
  InstallThenLoseTheLibrary("the store's ui library", "the store's ui library");
  machine_.Update([](json& j) { j["drives"][0]["read_only"] = true; });
  EXPECT_EQ(Reinstall(front_end_).Main(), kInstFileNotLanded);
  EXPECT_EQ(g_config->error_code(), kInstFileNotLanded);
  EXPECT_EQ(g_config->error_message(0), "store_ui_dll.dll");
  EXPECT_EQ(front_end_->codes(), (std::vector<int>{1, 5, 100})) << "an error, never a completion";
  EXPECT_FALSE(Exists(GetStoreUiDllPath()));
  // A partially installed product keeps its keys.
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, kAppKey, L"Version", L"<none>"), L"3.1.0.0");
  EXPECT_TRUE(Runs(regsvr32_log_).empty()) << "nothing after the library step runs";
}

// The backup lies in the user's data folder, the library in the product's.
// A link at the backup (an own name where users can write) is not read
// through. A link at the library in "C:\Program Files" is an
// administrator's (a product moved with a link): where it leads to a place
// only administrators can write, the library is written there and the link
// stays; where it leads to where users can write, the job is refused and
// nothing is written there. A user's link at the library, with the product
// on a drive any user can write, is removed when the job takes the install
// root over, and what it pointed at stays.
TEST_F(ReinstallTest, LinksAtTheLibraryOrItsBackupAreNeitherReadNorWrittenThrough) {
  machine_.WriteFile(L"C:\\Users\\Victim\\secret.txt", "secret");
  machine_.WriteFile(L"C:\\Users\\Victim\\target.dll", "the user's own file");
  machine_.WriteFile(L"C:\\Program Files\\Moved\\moved.dll", "the moved library");
  machine_.WriteFile(L"C:\\Users\\Admin\\moved.dll", "a library where users can write");
  const fs::path library = machine_.Host(GetStoreUiDllPath());
  const fs::path backup = machine_.Host(StoreUiDllBackupPath());
  fs::create_directories(library.parent_path());
  fs::create_directories(backup.parent_path());
  fs::create_symlink(machine_.Host(L"C:\\Program Files\\Moved\\moved.dll"), library);
  fs::create_symlink(machine_.Host(L"C:\\Users\\Victim\\secret.txt"), backup);
  EXPECT_EQ(Reinstall(front_end_).Main(), kInstSuccess);
  EXPECT_TRUE(fs::is_symlink(library)) << "an administrator's link stays";
  EXPECT_EQ(machine_.ReadFile(L"C:\\Program Files\\Moved\\moved.dll"), "")
      << "the backup that is a link is not copied; the empty library is written where the link leads";
  EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\Victim\\secret.txt"), "secret");

  // A real backup is copied where the administrator's link leads.
  fs::remove(backup);
  fs::remove(library);
  InstallThenLoseTheLibrary("the store's ui library", "the store's ui library");
  fs::create_symlink(machine_.Host(L"C:\\Program Files\\Moved\\moved.dll"), library);
  EXPECT_EQ(Reinstall(front_end_).Main(), kInstSuccess);
  EXPECT_TRUE(fs::is_symlink(library));
  EXPECT_EQ(machine_.ReadFile(L"C:\\Program Files\\Moved\\moved.dll"), "the store's ui library");

  // An administrator's link that leads to a file where users can write is
  // not followed: the job is refused and the file keeps its bytes.
  fs::remove(library);
  fs::create_symlink(machine_.Host(L"C:\\Users\\Admin\\moved.dll"), library);
  EXPECT_EQ(Reinstall(front_end_).Main(), kInstExtractFailed);
  EXPECT_TRUE(fs::is_symlink(library)) << "an administrator's link stays";
  EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\Admin\\moved.dll"), "a library where users can write");
  fs::remove(library);

  // The product on D:, below a "Program Files" users could rename (as any
  // program makes it there): the repair is refused with code 5, never a
  // success, and changes nothing there; the user's link at the library is
  // never written through.
  machine_.Update([](json& j) { j["drives"].push_back({{"letter", "D"}}); });
  const std::wstring saved_root = MultiInst::Instance().InstallRoot(false);
  ASSERT_TRUE(MultiInst::Instance().SetInstallRoot(L"D:\\Program Files\\Morvane\\Veltris"));
  const std::wstring user_library = GetStoreUiDllPath();
  ASSERT_EQ(user_library.rfind(L"D:\\Program Files\\Morvane\\Veltris\\", 0), 0u) << WideToUtf8(user_library);
  fs::create_directories(machine_.Host(user_library).parent_path());
  fs::create_symlink(machine_.Host(L"C:\\Users\\Victim\\target.dll"), machine_.Host(user_library));
  EXPECT_EQ(Reinstall(front_end_).Main(), kInstExtractFailed);
  EXPECT_EQ(front_end_->codes().back(), kStateError);
  EXPECT_TRUE(fs::is_symlink(machine_.Host(user_library)));
  EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\Victim\\target.dll"), "the user's own file");
  MultiInst::Instance().SetInstallRoot(saved_root);
  ClearOwnFolders();
}

// Which helper programs run for a Windows version.
struct ContextMenuCase {
  int major, minor, build;
  bool win11_program;
  bool shell_extension;
};

void PrintTo(const ContextMenuCase& c, std::ostream* os) { *os << c.major << "." << c.minor << "." << c.build; }

class ContextMenuTest : public ReinstallTest, public ::testing::WithParamInterface<ContextMenuCase> {};

TEST_P(ContextMenuTest, TheHelpersRunAsTheWindowsVersionAsks) {
  const ContextMenuCase c = GetParam();
  // The helpers' runs are read back from what they wrote: the machine's
  // clock runs at real speed, so that the 15 s the registration waits for
  // each helper are not the 150 ms a loaded machine may need to start one.
  machine_.Update([&](json& j) {
    j["windows"]["version"] = {{"major", c.major}, {"minor", c.minor}, {"build", c.build}};
    j["time_scale"] = 1.0;
  });
  // A regsvr32 beside the working folder is never the one run.
  const fs::path decoy = PlaceRecorder(L"C:\\Users\\User\\Downloads\\regsvr32.exe");
  EXPECT_TRUE(RegisterContextMenus());
  EXPECT_EQ(Runs(win11_log_).size(), c.win11_program ? 1u : 0u);
  const std::vector<std::string> runs = Runs(regsvr32_log_);
  ASSERT_EQ(runs.size(), c.shell_extension ? 1u : 0u) << "no AI extension on disk: no second registration";
  if (c.shell_extension) {
    EXPECT_EQ(runs[0], WideToUtf8(kRegsvr32) + "|/s " + WideToUtf8(ContextMenuExtDllPath()));
  }
  EXPECT_TRUE(Runs(decoy).empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, ContextMenuTest,
                         ::testing::Values(ContextMenuCase{10, 0, 19045, false, true},
                                           ContextMenuCase{10, 0, 22000, true, true},
                                           ContextMenuCase{6, 4, 9841, false, true},
                                           ContextMenuCase{6, 3, 9600, false, false}),
                         [](const ::testing::TestParamInfo<ContextMenuCase>& info) {
                           return "Windows" + std::to_string(info.param.major) + "_" +
                                  std::to_string(info.param.minor) + "_" + std::to_string(info.param.build);
                         });

// regsvr32 loads the extensions it registers with the installer's rights: an
// extension a user owns, or one in a version folder users can change, is
// never handed to it; one only administrators can change is.
struct ExtensionCase {
  const char* name;
  bool users_own;
  bool users_can_change_folder;
  bool registered;
};

void PrintTo(const ExtensionCase& c, std::ostream* os) { *os << c.name; }

class ContextMenuExtensionTest : public ReinstallTest, public ::testing::WithParamInterface<ExtensionCase> {};

TEST_P(ContextMenuExtensionTest, OnlyExtensionsNoUserCouldHavePutAreRegistered) {
  const ExtensionCase& c = GetParam();
  machine_.Update([&](json& j) {
    j["windows"]["version"] = {{"major", 10}, {"minor", 0}, {"build", 19045}};
    j["time_scale"] = 1.0;  // as in ContextMenuTest: regsvr32's runs are read back
    if (c.users_can_change_folder) j["user_writable_folders"] = {WideToUtf8(version_dir_)};
  });
  const std::vector<std::wstring> extensions = {ContextMenuExtDllPath(), AiAssistantContextMenuDllPath()};
  for (const std::wstring& extension : extensions) {
    ASSERT_EQ(PathParent(extension), version_dir_);
    machine_.WriteFile(extension, "an extension");
    if (c.users_own) {
      ASSERT_TRUE(platform::SetFileOwner(extension.c_str(), L"User"));
    }
  }
  EXPECT_TRUE(RegisterContextMenus());
  std::vector<std::string> expected;
  if (c.registered) {
    for (const std::wstring& extension : extensions) {
      expected.push_back(WideToUtf8(kRegsvr32) + "|/s " + WideToUtf8(extension));
    }
  }
  EXPECT_EQ(Runs(regsvr32_log_), expected);
}

INSTANTIATE_TEST_SUITE_P(Owners, ContextMenuExtensionTest,
                         ::testing::Values(ExtensionCase{"Administrators", false, false, true},
                                           ExtensionCase{"AUsersFile", true, false, false},
                                           ExtensionCase{"AFolderUsersCanChange", false, true, false}),
                         [](const ::testing::TestParamInfo<ExtensionCase>& info) {
                           return std::string(info.param.name);
                         });

// The context-menu program run and the extensions registered are the ones in
// the version folder of ours, whatever text a user's program put in HKCU
// "Version": nothing of the user's is run or registered, and no folder is
// made where that text points.
class ContextMenuVersionFolderTest : public ReinstallTest,
                                     public ::testing::WithParamInterface<testsupport::VersionRow> {};

TEST_P(ContextMenuVersionFolderTest, OnlyTheHelpersOfTheVersionFolderOfOursAreRunAndRegistered) {
  const testsupport::VersionRow& row = GetParam();
  machine_.Update([](json& j) {
    j["windows"]["version"] = {{"major", 10}, {"minor", 0}, {"build", 22631}};
    j["time_scale"] = 1.0;
  });
  ASSERT_TRUE(RegDeleteValues(HKEY_CURRENT_USER, kAppKey, {L"Version"}));
  if (!row.machine_text.empty()) {
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kAppKey, L"Version", row.machine_text));
  }
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kAppKey, L"Version", row.user_text));
  const std::wstring ours = testsupport::UsedVersionFolder(row);
  fs::path decoy;
  if (row.foreign != nullptr && row.foreign->user_can_plant) {
    const std::wstring theirs = row.foreign->folder;
    decoy = PlaceRecorder(theirs + L"\\win11_context_menu\\PCzqxContextMenuApp.exe");
    machine_.WriteFile(theirs + L"\\context_menu_ext.dll", "the user's");
    machine_.WriteFile(theirs + L"\\VeltrisAiAssistantContextMenu.dll", "the user's");
  }
  const fs::path program = PlaceRecorder(ours + L"\\win11_context_menu\\PCzqxContextMenuApp.exe");
  machine_.WriteFile(ours + L"\\VeltrisAiAssistantContextMenu.dll", "x");

  EXPECT_TRUE(RegisterContextMenus());
  EXPECT_EQ(Runs(program), (std::vector<std::string>{WideToUtf8(ours) + "\\win11_context_menu\\PCzqxContextMenuApp.exe|/i"}));
  if (!decoy.empty()) {
    EXPECT_TRUE(Runs(decoy).empty()) << "the user's program ran";
  }
  const std::string regsvr32 = WideToUtf8(kRegsvr32);
  EXPECT_EQ(Runs(regsvr32_log_),
            (std::vector<std::string>{regsvr32 + "|/s " + WideToUtf8(ours) + "\\context_menu_ext.dll",
                                      regsvr32 + "|/s " + WideToUtf8(ours) + "\\VeltrisAiAssistantContextMenu.dll"}));
  EXPECT_FALSE(Exists(L"C:\\Windows\\System32\\x"));
}

INSTANTIATE_TEST_SUITE_P(Versions, ContextMenuVersionFolderTest, ::testing::ValuesIn(testsupport::VersionRows()),
                         [](const auto& info) { return info.param.name; });

// What the store is asked to show after the switch, by pullup_type.
TEST(NormalModeMessageTest, ThePullUpTypeSaysWhatTheStoreShows) {
  struct Case {
    std::int32_t pullup;
    json message;
  };
  const Case cases[] = {{1, {{"show_main_window", true}, {"show_tray", true}}},
                        {2, {{"show_main_window", false}, {"show_tray", true}}},
                        {3, {{"show_main_window", false}, {"show_tray", false}}}};
  const InstallConfig saved = g_config->install_config;
  for (const Case& c : cases) {
    g_config->install_config.pullup_type = c.pullup;
    const NormalModeOptions options = MakeNormalModeOptions();
    EXPECT_EQ(NormalModeMessageToJson(NormalModeMessage{options.show_tray, options.show_main_window}), c.message)
        << c.pullup;
  }
  g_config->install_config = saved;
  EXPECT_EQ(NormalModeMessageToJson(NormalModeMessage{}), json::object()) << "absent values are left out";
}

}  // namespace
