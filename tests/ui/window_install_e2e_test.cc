// Windowed installs end to end: the real VeltrisInstaller.exe with its
// configuration block on a test machine, the local gateway serving the
// self-update policy, the component list and the sample components, driven
// from outside with vwin as a person would drive it, and followed in the
// window journal.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/closed_way.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "platform/security.h"
#include "platform/text.h"
#include "platform/window_journal.h"
#include "platform/window_system.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/host_files.h"
#include "tests/support/installer_runs.h"
#include "tests/support/race_support.h"
#include "tests/support/report_collector.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"
#include "tests/support/window_test_util.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::BuiltProgram;
using testsupport::SpawnedPeer;

constexpr wchar_t kInstaller[] = L"C:\\Users\\User\\Downloads\\VeltrisInstaller.exe";
constexpr wchar_t kE2eProductTemp[] = L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris";
// The installer's own temporary folder of an elevated run.
constexpr wchar_t kE2eOwnTemp[] = L"C:\\Windows\\SystemTemp\\Morvane\\Veltris";
constexpr wchar_t kLog[] = L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\veltris_install.log";
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Morvane\\Veltris";
constexpr char kWindow[] = "veltris_install";
constexpr char kBox[] = "veltris_install_messagebox";

testsupport::MachineSetup StagedMachine(double time_scale = 0.01) {
  testsupport::MachineSetup desc;
  desc.time_scale = time_scale;
  testsupport::DriveSetup c;
  c.total_bytes = 500ULL << 30;
  c.free_bytes = 100ULL << 30;
  testsupport::DriveSetup e;
  e.letter = 'E';
  e.ssd = false;
  e.total_bytes = 1000ULL << 30;
  e.free_bytes = 400ULL << 30;
  testsupport::DriveSetup f;
  f.letter = 'F';
  f.type = "removable";
  f.file_system = "FAT32";
  f.bus = "usb";
  desc.drives = {c, e, f};
  desc.extra["processor"] = {{"active_count", 1}};
  return desc;
}

class WindowInstallTest : public ::testing::Test {
 protected:
  explicit WindowInstallTest(double time_scale = 0.01) : machine_(StagedMachine(time_scale)) {
    MultiInst::Instance().Init(L"Veltris");
    ::setenv("VELTRIS_TOOLS", BuiltProgram("tools").c_str(), 1);
    testsupport::RouteReportHost(machine_, collector_.port());
    gateway_.Reply("/v3/pczqx_client_update", gateway_.SampleComponents().dump());
    // The app-detail service answers without a space requirement (the
    // default one holds). Without an answer the window's free-space timer
    // asks again every 3 s, which on a machine at a hundredth of real time
    // is all the time.
    gateway_.Reply("/pc_zqx_client/pczqx_get_app_detail", R"({"code":0,"data":{}})");
    gateway_.Reply("/vh_kfy/pczqx_get_downloader_policy",
                   R"({"msg":"SUCCESS","data":{"need_update":0,"policy_id":1,"supply_id":1,"download_url":"","md5":""}})");
  }

  fs::path PlaceInstaller(const json& block) { return testsupport::PlaceInstaller(machine_, kInstaller, block); }
  static json Block(int install_mode = 0) {
    return {{"channel_id", 2000}, {"install_mode", install_mode}, {"create_desktop_link", 1},
            {"create_start_menu_link", 1}};
  }

  // Starts the program and waits until its window is up.
  std::unique_ptr<SpawnedPeer> Start(const std::vector<std::string>& args = {"--engine-type=1"}) {
    auto peer = std::make_unique<SpawnedPeer>(PlaceInstaller(block_), args);
    EXPECT_EQ(windowtest::RunVwin({"wait", kWindow, "60"}), 0) << Log();
    return peer;
  }
  int Vwin(const std::vector<std::string>& args) { return windowtest::RunVwin(args); }
  void Answers(const std::string& key, const json& value) {
    machine_.Update([&](json& j) { j["answers"][key] = value; });
  }

  static bool WaitControl(const std::string& control, const std::string& property, const json& value) {
    return windowtest::WaitForEvent(
        [&](const json& e) {
          return e.value("event", "") == "control_changed" && e.value("class", "") == kWindow &&
                 e.value("control", "") == control && e.value("property", "") == property && e["value"] == value;
        },
        std::chrono::seconds(120));
  }
  static std::vector<json> Shown(const std::string& window_class) {
    std::vector<json> out;
    for (const auto& e : windowtest::Events("modal_started")) {
      if (e.value("class", "") == window_class) out.push_back(e);
    }
    return out;
  }
  std::string Log() { return machine_.ReadFile(kLog); }
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
  std::wstring InstallPath() { return RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L""); }

  testsupport::TempMachine machine_;
  testsupport::GatewayPeer gateway_{machine_};
  testsupport::Collector collector_;
  json block_ = Block();
};

// The custom card: another drive through the folder picker, its free space
// and kind shown, the path and data folder taken by the install. The folder
// picked is missing: the pick makes it as Windows makes "Program Files",
// owned by Administrators, and users can neither rename nor take it over.
TEST_F(WindowInstallTest, InstallToAFolderOnAnotherDrive) {
  Answers("folder_picker", "E:\\Games");
  auto program = Start();
  ASSERT_EQ(Vwin({"click", kWindow, "authorize_option"}), 0);
  ASSERT_EQ(Vwin({"click", kWindow, "expand_btn"}), 0);
  ASSERT_EQ(Vwin({"click", kWindow, "browse_btn"}), 0);
  ASSERT_TRUE(WaitControl("install_path_edit", "text", "E:\\Games\\Veltris"));
  ASSERT_TRUE(WaitControl("disk_label", "text", "HDD"));
  ASSERT_TRUE(WaitControl("left_space_label", "text", "可用空间400.00 GB"));
  ASSERT_EQ(Vwin({"click", kWindow, "install_btn"}), 0);
  EXPECT_EQ(program->Wait(), 0) << Log();
  EXPECT_EQ(InstallPath(), L"E:\\Games\\Veltris");
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"VeltrisData", L""), L"E:\\Games\\VeltrisData");
  EXPECT_TRUE(fs::exists(machine_.Host(L"E:\\Games\\VeltrisData\\Component")));
  EXPECT_TRUE(WaitControl("installing_card", "visible", true));
  EXPECT_TRUE(platform::OnlyAdministratorsCanChange(L"E:\\Games"));
  EXPECT_FALSE(UsersCouldMoveOrTakeOver(L"E:\\Games"));
}

// A folder picked below one users could rename (another program's "E:\Apps"
// with the rights the drive hands down, a user's own "E:\Mine") is refused
// with its notice, naming that folder; the path stays, and the install goes
// to the default folders, nothing made where the pick pointed. The control:
// below an administrators' folder the pick is taken.
struct OpenWayPickCase {
  const char* name;
  const char* picked;
  const char* open;  // the folder the notice names; null: the pick is taken
};

class OpenWayPickTest : public WindowInstallTest, public ::testing::WithParamInterface<OpenWayPickCase> {};

TEST_P(OpenWayPickTest, APickBelowAFolderUsersCouldRenameIsRefused) {
  const OpenWayPickCase c = GetParam();
  machine_.Update([](json& j) {
    j["owners"] = {{"E:\\Mine", "User"}, {"E:\\Admins", "Administrators"}};
    j["admin_only_folders"] = {"E:\\Admins"};
  });
  for (const wchar_t* folder : {L"E:\\Apps\\Games", L"E:\\Mine", L"E:\\Admins\\Games"}) {
    fs::create_directories(machine_.Host(folder));
  }
  Answers("folder_picker", c.picked);
  Answers("message_box", json{{kBox, "confirm_btn"}});
  auto program = Start();
  ASSERT_EQ(Vwin({"click", kWindow, "expand_btn"}), 0);
  ASSERT_EQ(Vwin({"click", kWindow, "browse_btn"}), 0);
  const std::string picked_path = std::string(c.picked) + "\\Veltris";
  if (c.open != nullptr) {
    ASSERT_TRUE(windowtest::WaitForEvent([](const json& e) {
      return e.value("event", "") == "modal_result" && e.value("class", "") == kBox;
    }, std::chrono::seconds(60)));
    EXPECT_TRUE(Logged(std::string("lies below ") + c.open + ", which users could rename")) << Log();
  } else {
    ASSERT_TRUE(WaitControl("install_path_edit", "text", picked_path));
  }
  ASSERT_EQ(Vwin({"click", kWindow, "authorize_option"}), 0);
  ASSERT_EQ(Vwin({"click", kWindow, "install_btn"}), 0);
  EXPECT_EQ(program->Wait(), 0) << Log();
  EXPECT_EQ(InstallPath(), c.open != nullptr ? std::wstring(L"C:\\Program Files\\Morvane\\Veltris")
                                             : platform::Utf8ToWide(picked_path));
  if (c.open != nullptr) {
    EXPECT_FALSE(fs::exists(machine_.Host(platform::Utf8ToWide(picked_path)))) << "nothing made there";
    EXPECT_EQ(Shown(kBox).size(), 1u);
  } else {
    EXPECT_TRUE(Shown(kBox).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Picks, OpenWayPickTest,
                         ::testing::Values(OpenWayPickCase{"BelowAnotherProgramsFolder", "E:\\Apps\\Games", "E:\\Apps"},
                                           OpenWayPickCase{"AUsersOwnFolder", "E:\\Mine", "E:\\Mine"},
                                           OpenWayPickCase{"BelowAnAdministratorsFolder", "E:\\Admins\\Games", nullptr}),
                         [](const ::testing::TestParamInfo<OpenWayPickCase>& info) {
                           return std::string(info.param.name);
                         });

// A user's link "D:\Apps" leads to E:\RealApps, where the user keeps other
// programs. A folder below it picked on the custom card is taken at its
// real place: the card shows it and the install goes there, never through
// the link. When the install path comes through the link anyway (the
// product's registered install path names it, and the window repairs the
// product), the job is refused (code 5, the link's error 681 as its detail)
// and the log names the link. Either way the link stays and nothing the
// user had changes.
struct PickedThroughALinkCase {
  const char* name;
  bool registered_through_link;  // after the install, its path registered through the link, then repaired
  int code;
};

class PickedThroughALinkTest : public WindowInstallTest,
                               public ::testing::WithParamInterface<PickedThroughALinkCase> {};

TEST_P(PickedThroughALinkTest, TheInstallGoesToTheRealPlaceOrIsRefused) {
  const PickedThroughALinkCase c = GetParam();
  // The user keeps other programs in E:\RealApps, which an administrator
  // closed: only administrators can change it.
  machine_.Update([](json& j) {
    j["drives"].push_back({{"letter", "D"}, {"ssd", false}});
    j["admin_only_folders"] = {"E:\\RealApps"};
    j["owners"] = {{"E:\\RealApps", "Administrators"}};
  });
  fs::create_directories(machine_.root() / "drive_d");
  machine_.WriteFile(L"E:\\RealApps\\Other\\Other.exe", "another program");
  fs::create_directories(machine_.Host(L"E:\\RealApps\\Games"));
  fs::create_directory_symlink(machine_.Host(L"E:\\RealApps"), machine_.Host(L"D:\\Apps"));
  Answers("folder_picker", "D:\\Apps\\Games");
  const std::wstring real = L"E:\\RealApps\\Games\\Veltris";
  {
    auto program = Start();
    ASSERT_EQ(Vwin({"click", kWindow, "authorize_option"}), 0);
    ASSERT_EQ(Vwin({"click", kWindow, "expand_btn"}), 0);
    ASSERT_EQ(Vwin({"click", kWindow, "browse_btn"}), 0);
    ASSERT_TRUE(WaitControl("install_path_edit", "text", platform::WideToUtf8(real)));
    ASSERT_TRUE(WaitControl("disk_label", "text", "HDD"));
    ASSERT_EQ(Vwin({"click", kWindow, "install_btn"}), 0);
    ASSERT_EQ(program->Wait(), 0) << Log();
  }
  EXPECT_EQ(InstallPath(), real);
  EXPECT_TRUE(fs::exists(machine_.Host(real + L"\\Application")));
  EXPECT_TRUE(Logged("the folder picked, D:\\Apps\\Games, lies at E:\\RealApps\\Games")) << Log();

  if (c.registered_through_link) {
    const std::wstring through = L"D:\\Apps\\Games\\Veltris";
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", through));
    std::size_t removed = 0;
    for (const auto& e : fs::recursive_directory_iterator(machine_.Host(real))) {
      if (e.path().filename() == "store_ui_dll.dll") removed += fs::remove(e.path()) ? 1 : 0;
    }
    ASSERT_EQ(removed, 1u);
    block_ = Block(2);
    Answers("message_box", json{{kBox, "confirm_btn"}});  // the quit question
    auto program = Start();
    ASSERT_EQ(Vwin({"click", kWindow, "authorize_option"}), 0);
    ASSERT_EQ(Vwin({"click", kWindow, "install_btn"}), 0);
    // The failure, naming the link, stays on the card until the user closes
    // the window.
    ASSERT_TRUE(WaitControl("installing_precent_label", "text", "安装目录位于链接 D:\\Apps 之后，请选择其他目录"))
        << Log();
    ASSERT_EQ(Vwin({"close", kWindow}), 0);
    EXPECT_EQ(program->Wait(), c.code) << Log();
    EXPECT_TRUE(Logged("the install folder D:\\Apps\\Games\\Veltris lies behind a link that is not the "
                       "installer's: D:\\Apps, error 681"))
        << Log();
    for (const auto& e : fs::recursive_directory_iterator(machine_.Host(real))) {
      EXPECT_NE(e.path().filename(), "store_ui_dll.dll") << "nothing was written through the link";
    }
  }
  EXPECT_TRUE(fs::is_symlink(machine_.Host(L"D:\\Apps")));
  EXPECT_EQ(machine_.ReadFile(L"E:\\RealApps\\Other\\Other.exe"), "another program");
}

INSTANTIATE_TEST_SUITE_P(Paths, PickedThroughALinkTest,
                         ::testing::Values(PickedThroughALinkCase{"Picked", false, 0},
                                           PickedThroughALinkCase{"RegisteredThroughTheLink", true, 5}),
                         [](const ::testing::TestParamInfo<PickedThroughALinkCase>& info) {
                           return std::string(info.param.name);
                         });

// A removable FAT32 drive is refused with the advice box; the path stays.
TEST_F(WindowInstallTest, ANonNtfsDriveIsRefused) {
  Answers("folder_picker", "F:\\");
  Answers("message_box", json{{kBox, "confirm_btn"}});
  auto program = Start();
  ASSERT_EQ(Vwin({"click", kWindow, "expand_btn"}), 0);
  ASSERT_EQ(Vwin({"click", kWindow, "browse_btn"}), 0);
  ASSERT_TRUE(windowtest::WaitForEvent([](const json& e) {
    return e.value("event", "") == "modal_result" && e.value("class", "") == kBox;
  }, std::chrono::seconds(60)));
  for (const auto& e : windowtest::Events("control_changed")) {
    if (e.value("class", "") == kWindow && e.value("control", "") == "install_path_edit") {
      EXPECT_EQ(e["value"], "C:\\Program Files\\Morvane\\Veltris");
    }
  }
  ASSERT_EQ(Vwin({"click", kWindow, "authorize_option"}), 0);
  ASSERT_EQ(Vwin({"click", kWindow, "install_btn"}), 0);
  EXPECT_EQ(program->Wait(), 0) << Log();
  EXPECT_EQ(InstallPath(), L"C:\\Program Files\\Morvane\\Veltris");
}

// The quit confirmation declined keeps the window; confirmed ends the run.
TEST_F(WindowInstallTest, QuitConfirmationBothWays) {
  Answers("message_box", json{{kBox, json::array({"cancel_btn", "confirm_btn"})}});
  auto program = Start();
  ASSERT_EQ(Vwin({"click", kWindow, "close_btn"}), 0);
  ASSERT_TRUE(windowtest::WaitForEvent([](const json& e) {
    return e.value("event", "") == "modal_result" && e.value("class", "") == kBox && e.value("result", 0) == 2;
  }, std::chrono::seconds(60)));
  EXPECT_EQ(Vwin({"wait", kWindow, "1"}), 0) << "the window stays";
  ASSERT_EQ(Vwin({"click", kWindow, "close_btn"}), 0);
  EXPECT_EQ(program->Wait(), 0) << Log();
  EXPECT_TRUE(InstallPath().empty()) << "nothing was installed";
}

// A quit from the window leaves nothing the run made in its own temporary
// folder (the engine library's folder, made when the job was), and keeps
// what was there before it: another run's download of a newer installer.
struct QuitCase {
  const char* name;
  bool earlier_download;  // an earlier run's newer installer lies in the folder
};

class QuitLeavesNothingTest : public WindowInstallTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitLeavesNothingTest, TheQuitTakesAwayWhatTheRunMadeAndNothingElse) {
  const QuitCase c = GetParam();
  const std::wstring kept = std::wstring(kE2eOwnTemp) + L"\\install_update\\0123\\VeltrisInstaller.exe";
  if (c.earlier_download) machine_.WriteFile(kept, "a newer installer");
  const std::wstring system_temp = L"C:\\Windows\\SystemTemp";
  fs::create_directories(machine_.Host(system_temp));
  const racetest::Picture before = racetest::Take(machine_.Host(system_temp));
  Answers("message_box", json{{kBox, "confirm_btn"}});
  auto program = Start();
  EXPECT_TRUE(fs::is_directory(machine_.Host(std::wstring(kE2eOwnTemp) + L"\\install-resources")))
      << "the run made it";
  ASSERT_EQ(Vwin({"click", kWindow, "close_btn"}), 0);
  EXPECT_EQ(program->Wait(), 0) << Log();
  EXPECT_EQ(racetest::Take(machine_.Host(system_temp)), before) << Log();
  EXPECT_EQ(fs::exists(machine_.Host(L"C:\\Windows\\SystemTemp\\Morvane")), c.earlier_download);
  EXPECT_TRUE(InstallPath().empty()) << "nothing was installed";
}

INSTANTIATE_TEST_SUITE_P(Folders, QuitLeavesNothingTest,
                         ::testing::Values(QuitCase{"CleanMachine", false}, QuitCase{"AnEarlierDownloadKept", true}),
                         [](const ::testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

// A diagnosis from the start card of a fresh machine (nothing installed, no
// engine library written yet): the quit question's feedback link packs the
// logs with the engine library the program carries and uploads the archive;
// the quit is then confirmed. The diagnosis works in the installer's own
// temporary folder (the system's temporary folder of elevated runs, never
// the person's), and the quit leaves nothing the run made: no data root.
TEST_F(WindowInstallTest, ADiagnosisFromTheStartCardUploadsAnArchive) {
  gateway_.Reply("/upload/callback_log", R"({"code":0})");
  auto program = Start();
  ASSERT_EQ(Vwin({"click", kWindow, "close_btn"}), 0);
  ASSERT_EQ(Vwin({"wait", kBox, "60"}), 0);
  ASSERT_EQ(Vwin({"click", kBox, "feedback_label"}), 0);
  std::vector<json> uploads;
  for (int i = 0; i < 1200 && uploads.empty(); ++i) {
    for (auto& r : gateway_.Requests()) {
      if (r["path"] == "/upload/callback_log") uploads.push_back(r);
    }
    if (uploads.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(uploads.size(), 1u) << Log();
  const std::string target = uploads[0]["target"];
  const std::string remote_path = target.substr(target.find('=') + 1);
  ASSERT_EQ(remote_path.rfind("veltris/diagnosis/", 0), 0u) << target;
  // The archive arrived whole: the installer's own log is in it.
  const std::string archive = testsupport::Slurp(gateway_.root() / "state" / "uploads" / remote_path);
  ASSERT_GT(archive.size(), 32u);
  EXPECT_EQ(archive.substr(0, 6), std::string("7z\xbc\xaf\x27\x1c", 6));
  std::string local;
  for (const auto& e : fs::directory_iterator(machine_.Host(kE2eOwnTemp))) {
    if (e.path().extension() == ".7z") {
      local = machine_.ReadFile(std::wstring(kE2eOwnTemp) + L"\\" + e.path().filename().wstring());
    }
  }
  EXPECT_EQ(local, archive) << "the archive kept in the temporary folder is the one uploaded";
  EXPECT_TRUE(Logged("release 7za for diagnosis")) << Log();
  ASSERT_EQ(Vwin({"click", kBox, "confirm_btn"}), 0);
  EXPECT_EQ(program->Wait(), 0) << Log();
  EXPECT_TRUE(InstallPath().empty()) << "nothing was installed";
  EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\VeltrisData"))) << "the quit leaves no data root";
  EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\Program Files\\Morvane"))) << "nor an install folder";
  for (const wchar_t* name : {L"\\install-resources", L"\\VeltrisDiagnosis"}) {
    EXPECT_FALSE(fs::exists(machine_.Host(std::wstring(kE2eProductTemp) + name))) << "in the person's temporary folder";
  }
  for (const auto& e : fs::directory_iterator(machine_.Host(kE2eProductTemp))) {
    EXPECT_NE(e.path().extension(), ".7z") << "no archive in the person's temporary folder";
  }
}

// Messages 16 and 17 posted by another process with made-up numbers crash
// nothing; the install then runs to its end.
TEST_F(WindowInstallTest, HostilePostedMessagesCrashNothing) {
  auto program = Start();
  const HWND hwnd = platform::FindWindowW(L"veltris_install", nullptr);
  ASSERT_NE(hwnd, nullptr);
  const std::string handle = platform::HandleText(hwnd);
  for (const char* w : {"0", "1", "0xdeadbeef", "0xffffffffffffffff", "0x7fff00001000"}) {
    EXPECT_EQ(Vwin({"post", handle, "WM_USER+16", w, "0"}), 0);
    EXPECT_EQ(Vwin({"post", handle, "WM_USER+17", w, "-1"}), 0);
    EXPECT_EQ(Vwin({"post", handle, "WM_USER+18", w, "5"}), 0);
  }
  ASSERT_EQ(Vwin({"click", kWindow, "authorize_option"}), 0);
  ASSERT_EQ(Vwin({"click", kWindow, "install_btn"}), 0);
  EXPECT_EQ(program->Wait(), 0) << Log();
  EXPECT_EQ(InstallPath(), L"C:\\Program Files\\Morvane\\Veltris");
}

// install_mode 1 starts at once; a second run on the fully installed
// product goes straight to the finish without the start page.
TEST_F(WindowInstallTest, AutoInstallThenFullyInstalled) {
  block_ = Block(1);
  auto program = Start();
  EXPECT_EQ(program->Wait(), 0) << Log();
  EXPECT_EQ(InstallPath(), L"C:\\Program Files\\Morvane\\Veltris");
  block_ = Block(0);
  SpawnedPeer again(PlaceInstaller(block_), {"--engine-type=1"});
  EXPECT_EQ(again.Wait(), 0) << Log();
  EXPECT_TRUE(Logged("veltris already install"));
}

// A product whose last install did not finish, then a download-only run of
// the window: it installs nothing, so the product stays recorded as
// unfinished for the next run to install.
TEST_F(WindowInstallTest, ADownloadOnlyRunLeavesAnUnfinishedInstallRecorded) {
  block_ = Block(2);
  ASSERT_EQ(SpawnedPeer(PlaceInstaller(block_), {"--engine-type=1"}).Wait(), 0) << Log();
  // As if the run had ended right before its last step.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"InstallUnfinished", 1));
  block_ = Block(1);
  auto program = Start({"--install-action=1", "--engine-type=1"});
  EXPECT_EQ(program->Wait(), 0) << Log();
  EXPECT_TRUE(Logged("the last install did not finish; installing again"));
  EXPECT_TRUE(Logged("the last install has not finished; its record stays")) << Log();
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"InstallUnfinished", 0), 1u);
}

// The shortcut files in a folder of the machine.
std::vector<std::string> Links(const testsupport::TempMachine& machine, const std::wstring& folder) {
  std::vector<std::string> out;
  const fs::path host = machine.Host(folder);
  if (!fs::exists(host)) return out;
  for (const auto& e : fs::directory_iterator(host)) {
    if (e.path().extension() == ".lnk") out.push_back(e.path().filename().string());
  }
  return out;
}

// A fresh machine, download-only runs through the window and then silent:
// nothing is installed, so no shortcut and no desktop-link mark point at a
// launcher that is not there. The full install afterwards makes both links.
TEST_F(WindowInstallTest, DownloadOnlyRunsMakeNoLinksTheInstallAfterThemDoes) {
  const std::wstring desktop = L"C:\\Users\\User\\Desktop";
  const std::wstring start_menu = L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
  const std::wstring mark_key = std::wstring(kProductKey) + L"\\Mark";
  auto no_links = [&](const char* run) {
    EXPECT_TRUE(Links(machine_, desktop).empty()) << run;
    EXPECT_TRUE(Links(machine_, start_menu).empty()) << run;
    EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, mark_key, L"pczqx.sdk.desktop_link.mark", 0), 0u) << run;
  };
  block_ = Block(1);
  auto window = Start({"--install-action=1", "--engine-type=1"});
  ASSERT_EQ(window->Wait(), 0) << Log();
  EXPECT_TRUE(Logged("download only, no links")) << Log();
  EXPECT_EQ(InstallPath(), L"");
  no_links("window");

  block_ = Block(2);
  ASSERT_EQ(SpawnedPeer(PlaceInstaller(block_), {"--install-action=1", "--engine-type=1"}).Wait(), 0) << Log();
  no_links("silent");

  ASSERT_EQ(SpawnedPeer(PlaceInstaller(block_), {"--engine-type=1"}).Wait(), 0) << Log();
  EXPECT_EQ(InstallPath(), L"C:\\Program Files\\Morvane\\Veltris");
  EXPECT_EQ(Links(machine_, desktop).size(), 1u);
  EXPECT_EQ(Links(machine_, start_menu).size(), 1u);
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, mark_key, L"pczqx.sdk.desktop_link.mark", 0), 1u);
}

// On an installed product a run's finish makes the links as the
// configuration asks, a download-only run's too: the window run for an app
// (no job: the finish codes at once) makes the Start-menu link the user
// deleted again. The desktop link is made once per user, so it stays
// deleted; the silent front end on an installed product makes no link.
TEST_F(WindowInstallTest, ARunOnAnInstalledProductMakesTheLinksTheUserDeleted) {
  const std::wstring desktop = L"C:\\Users\\User\\Desktop";
  const std::wstring start_menu = L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
  block_ = Block(2);
  ASSERT_EQ(SpawnedPeer(PlaceInstaller(block_), {"--engine-type=1"}).Wait(), 0) << Log();
  ASSERT_EQ(Links(machine_, desktop).size(), 1u);
  ASSERT_EQ(Links(machine_, start_menu).size(), 1u);
  struct Case {
    const char* road;
    int install_mode;
    const char* action;
    std::size_t start_menu_links;
  } cases[] = {
      {"window, install", 1, "--install-action=0", 1},
      {"window, download only", 1, "--install-action=1", 1},
      {"silent, download only", 2, "--install-action=1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    for (const std::wstring& folder : {desktop, start_menu}) {
      for (const std::string& name : Links(machine_, folder)) fs::remove(machine_.Host(folder) / name);
    }
    block_ = Block(c.install_mode);
    block_["app_id"] = "com.game";
    block_["pullup_type"] = 0;
    ASSERT_EQ(SpawnedPeer(PlaceInstaller(block_), {c.action, "--engine-type=1"}).Wait(), 0) << Log();
    EXPECT_EQ(Links(machine_, start_menu).size(), c.start_menu_links);
    EXPECT_TRUE(Links(machine_, desktop).empty());
  }
}

// The store UI library of a finished install: removing it leaves the
// product partially installed.
void RemoveStoreUiLibrary(const testsupport::TempMachine& machine) {
  for (const auto& e : fs::recursive_directory_iterator(machine.Host(L"C:\\Program Files\\Morvane\\Veltris"))) {
    if (e.path().filename() == "store_ui_dll.dll") fs::remove(e.path());
  }
}

bool StoreUiLibraryExists(const testsupport::TempMachine& machine) {
  for (const auto& e : fs::recursive_directory_iterator(machine.Host(L"C:\\Program Files\\Morvane\\Veltris"))) {
    if (e.path().filename() == "store_ui_dll.dll") return true;
  }
  return false;
}

// A partially installed product: the window (even in silent mode) shows
// half progress and repairs it with the Reinstall job.
TEST_F(WindowInstallTest, APartialInstallIsRepairedByReinstall) {
  block_ = Block(2);
  ASSERT_EQ(SpawnedPeer(PlaceInstaller(block_), {"--engine-type=1"}).Wait(), 0) << Log();
  RemoveStoreUiLibrary(machine_);
  auto program = Start();
  ASSERT_TRUE(WaitControl("installing_precent_label", "text", "50.00% 正在下载，请稍候..."));
  ASSERT_EQ(Vwin({"click", kWindow, "authorize_option"}), 0);
  ASSERT_EQ(Vwin({"click", kWindow, "install_btn"}), 0);
  EXPECT_EQ(program->Wait(), 0) << Log();
  EXPECT_TRUE(StoreUiLibraryExists(machine_));
}

// The engine bit on a partial install: no job; the install button shows the
// install phase and finishes.
TEST_F(WindowInstallTest, EngineOnlyOnAnInstalledProductRunsNoJob) {
  block_ = Block(2);
  ASSERT_EQ(SpawnedPeer(PlaceInstaller(block_), {"--engine-type=1"}).Wait(), 0) << Log();
  RemoveStoreUiLibrary(machine_);
  block_ = Block(0);
  block_["ctrl_code"] = 2;
  auto program = Start();
  ASSERT_EQ(Vwin({"click", kWindow, "authorize_option"}), 0);
  ASSERT_EQ(Vwin({"click", kWindow, "install_btn"}), 0);
  EXPECT_EQ(program->Wait(), 0) << Log();
  EXPECT_TRUE(Logged("alreay install engine. target is engine. no actual install"));
  EXPECT_TRUE(WaitControl("installing_progress", "value", 100));
  EXPECT_FALSE(StoreUiLibraryExists(machine_)) << "nothing was repaired";
}

// After a logon the launcher starts the installer with the saved task: the
// window starts installing at once, without the start page's button.
TEST_F(WindowInstallTest, ContinueAfterLogonInstallsAtOnce) {
  json task = {{"count", 1}, {"display_name", ""}, {"installer_param", Block(0).dump()}, {"timestamp", 1}};
  // Saved by an elevated run: where administrators alone can change it.
  machine_.Update([](json& j) { j["admin_only_folders"] = {"C:\\VeltrisData\\continue_install_task"}; });
  machine_.WriteFile(L"C:\\VeltrisData\\continue_install_task\\task.json", task.dump());
  auto program = Start({"--engine-type=1", "--auto-continue-install=1"});
  EXPECT_EQ(program->Wait(), 0) << Log();
  EXPECT_EQ(InstallPath(), L"C:\\Program Files\\Morvane\\Veltris");
  EXPECT_TRUE(WaitControl("installing_card", "visible", true));
}

using testsupport::SendToInstaller;

// Runs whose main archive comes slowly, in real time (the stop budget and
// the stall watch count real seconds here), so the test steers them while
// they download.
class SteeredWindowTest : public WindowInstallTest {
 protected:
  SteeredWindowTest() : WindowInstallTest(1.0) { gateway_.PaceSampleArchive("Veltris.7z", 8); }
  bool WaitLogged(const std::string& text) {
    for (int i = 0; i < 1200; ++i) {
      if (Logged(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

// Pause and resume reach the job while the window downloads; the window's
// close, confirmed, stops the run as cancelled and installs nothing.
TEST_F(SteeredWindowTest, PauseResumeAndStopWhileDownloading) {
  Answers("message_box", json{{kBox, "confirm_btn"}});
  auto program = Start();
  ASSERT_EQ(Vwin({"click", kWindow, "authorize_option"}), 0);
  ASSERT_EQ(Vwin({"click", kWindow, "install_btn"}), 0);
  ASSERT_TRUE(windowtest::WaitForEvent([](const json& e) {
    return e.value("event", "") == "control_changed" && e.value("control", "") == "installing_precent_label" &&
           e["value"].is_string() && e["value"].get<std::string>().find("正在下载舟匣组件") != std::string::npos;
  }, std::chrono::seconds(120)));
  EXPECT_TRUE(SendToInstaller(50002, {{"code", 1}}));
  EXPECT_TRUE(WaitLogged("[user-ctrl] pause"));
  EXPECT_TRUE(SendToInstaller(50002, {{"code", 0}}));
  EXPECT_TRUE(WaitLogged("[user-ctrl] resume"));
  ASSERT_EQ(Vwin({"click", kWindow, "close_btn"}), 0);
  EXPECT_EQ(program->Wait(), 102) << Log();
  EXPECT_TRUE(InstallPath().empty());
  EXPECT_EQ(Shown(kBox).size(), 1u) << "one quit confirmation";
}

class RealTimeWindowTest : public WindowInstallTest {
 protected:
  RealTimeWindowTest() : WindowInstallTest(1.0) {}
  bool WaitLogged(const std::string& text) {
    for (int i = 0; i < 2400; ++i) {
      if (Logged(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

// App-install mode with the device check required: after the install the
// store is asked for its check; a failed check (message 50005, result 4)
// shows the failure card with the check's message and ends the run; the
// task saved for a continued install is removed again.
TEST_F(RealTimeWindowTest, AppInstallModeDeviceCheckFails) {
  constexpr wchar_t kTask[] = L"C:\\Program Files\\Morvane\\VeltrisData\\continue_install_task\\task.json";
  Answers("message_box", json{{kBox, "confirm_btn"}});
  block_["app_id"] = "com.game";
  block_["ctrl_code"] = 5;  // device check required, app-install mode
  auto program = Start();
  ASSERT_EQ(Vwin({"click", kWindow, "authorize_option"}), 0);
  ASSERT_EQ(Vwin({"click", kWindow, "install_btn"}), 0);
  // The completion logs that the check is required before it saves the
  // task; the save logs its own line once the file is written whole.
  ASSERT_TRUE(WaitLogged("save task info")) << Log();
  const std::string log = Log();
  EXPECT_LT(log.find("check env require"), log.find("save task info")) << log;
  ASSERT_TRUE(fs::exists(machine_.Host(kTask))) << log;
  const json task = json::parse(machine_.ReadFile(kTask));
  EXPECT_EQ(task["count"], 1);
  EXPECT_EQ(json::parse(task["installer_param"].get<std::string>()).value("app_id", ""), "com.game");
  EXPECT_TRUE(SendToInstaller(50005, {{"result", 4}, {"msg", "设备不支持"}}));
  EXPECT_EQ(program->Wait(), 0) << Log();
  ASSERT_EQ(Shown(kBox).size(), 1u);
  EXPECT_TRUE(windowtest::WaitForEvent([](const json& e) {
    return e.value("event", "") == "control_changed" && e.value("class", "") == kBox &&
           e.value("control", "") == "title_label" && e["value"] == "设备不支持";
  }, std::chrono::seconds(5)));
  EXPECT_FALSE(fs::exists(machine_.Host(kTask)));
  // The store's result is the one taken, not a check that gave up before.
  EXPECT_TRUE(Logged("[check env] result 12 is_already_handled false")) << Log();
}

}  // namespace
