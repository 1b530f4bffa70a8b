// Silent installs end to end: the real VeltrisInstaller.exe with its
// configuration block on a test machine, the local gateway serving the
// self-update policy, the component list and the sample components' archives
// (scripts/components, packed with vpack), the collector receiving the
// events, an SDK peer (kind 20001) receiving the app states, and the store
// stand-in that the main component installs.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <regex>
#include <sstream>
#include <thread>

#include "base/hex_text.h"
#include "base/md5.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "downloader/file_hash.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/win_error.h"
#include "tests/support/foreign_versions.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/host_files.h"
#include "tests/support/installer_runs.h"
#include "tests/support/product_paths.h"
#include "tests/support/race_support.h"
#include "tests/support/report_collector.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace {

using testsupport::kInstaller;
using testsupport::kLog;
using testsupport::kProductKey;
using testsupport::kUninstallKey;

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::BuiltProgram;
using testsupport::JsonLines;
using testsupport::Slurp;
using testsupport::SpawnedPeer;

constexpr wchar_t kDownloadDir[] = L"C:\\Program Files\\Morvane\\VeltrisData\\Component";
constexpr wchar_t kApplication[] = L"C:\\Program Files\\Morvane\\Veltris\\Application";
constexpr char kLinkName[] = "墨岚舟匣-畅玩手机软件游戏.lnk";

bool KeyExists(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  if (platform::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  platform::RegCloseKey(key);
  return true;
}

// ---- the test side ----

class SilentInstallTest : public ::testing::Test {
 protected:
  // Machines at a hundredth of real time, except for runs steered while they
  // download (SteeredInstallTest), whose stop budget and stall watch must
  // count real seconds against a gateway that paces in real time.
  explicit SilentInstallTest(double time_scale = 0.01) : machine_(StagedMachine(time_scale)) {
    MultiInst::Instance().Init(L"Veltris");
    ::setenv("VELTRIS_TOOLS", BuiltProgram("tools").c_str(), 1);
    testsupport::RouteReportHost(machine_, collector_.port());
    ServeComponents();
    NoSelfUpdate();
    sdk_ = std::make_unique<SpawnedPeer>(BuiltProgram("tools/vipc"), std::vector<std::string>{"listen", "--kind", "20001"});
    auto ready = sdk_->ReadLine();
    EXPECT_TRUE(ready && ready->rfind("# listening", 0) == 0);
    sdk_reader_ = std::thread([this] {
      while (auto line = sdk_->ReadLine(600000)) {
        json packet = json::parse(*line, nullptr, false);
        if (!packet.is_object()) continue;
        std::lock_guard<std::mutex> lock(sdk_mutex_);
        sdk_packets_.push_back(packet);
        sdk_cv_.notify_all();
      }
    });
  }
  ~SilentInstallTest() override {
    sdk_->Kill(SIGTERM);
    sdk_->Wait();
    if (sdk_reader_.joinable()) sdk_reader_.join();
  }

  static testsupport::MachineSetup StagedMachine(double time_scale) {
    testsupport::MachineSetup desc;
    desc.time_scale = time_scale;
    desc.extra["processor"] = {{"active_count", 1}};
    return desc;
  }

  // The sample components the build packed, in the gateway's files; their
  // list as the client-update service's reply.
  void ServeComponents() {
    reply_ = gateway_.SampleComponents();
    ServeList(reply_);
  }
  void ServeList(const json& reply) { gateway_.Reply("/v3/pczqx_client_update", reply.dump()); }
  json& Component(const std::string& name) {
    for (auto& c : reply_["data"]["components"]) {
      if (c["name"] == name) return c;
    }
    throw std::runtime_error("no component " + name);
  }
  void NoSelfUpdate() {
    gateway_.Reply("/vh_kfy/pczqx_get_downloader_policy",
                   R"({"msg":"SUCCESS","data":{"need_update":0,"policy_id":1,"supply_id":1,"download_url":"","md5":""}})");
  }

  fs::path PlaceInstaller(const json& block, std::wstring_view where = kInstaller) {
    return testsupport::PlaceInstaller(machine_, where, block);
  }
  static json Block() {
    return {{"channel_id", 2000}, {"install_mode", 2}, {"app_id", "com.game"}, {"create_desktop_link", 1},
            {"create_start_menu_link", 1}};
  }

  // Runs the program to its end; its exit code.
  static int Run(const fs::path& program, const std::vector<std::string>& args) {
    SpawnedPeer peer(program, args);
    return peer.Wait();
  }

  // Uploads what the runs left in the report store; the events in the order
  // the SDK numbered them.
  std::vector<json> Events() {
    EXPECT_EQ(testsupport::RunPeer("report_events_peer", {{"REPORT_EVENTS_PEER", "flush"}}), 0);
    std::map<std::pair<std::string, int>, json> ordered;
    for (const auto& e : collector_.Events()) {
      const json& p = e["params"];
      ordered[{p.value("session_id", ""), std::stoi(p.value("seq", "0"))}] = e;
    }
    std::vector<json> out;
    for (auto& [key, e] : ordered) out.push_back(e);
    return out;
  }
  static std::vector<std::string> Names(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["event"]);
    return out;
  }
  static std::vector<json> Named(const std::vector<json>& events, const std::string& name) {
    std::vector<json> out;
    for (const auto& e : events) {
      if (e["event"] == name) out.push_back(e);
    }
    return out;
  }
  // Whether `wanted` appears in `names` in this order (others may lie
  // between).
  static bool InOrder(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
    std::size_t i = 0;
    for (const auto& n : names) {
      if (i < wanted.size() && n == wanted[i]) ++i;
    }
    return i == wanted.size();
  }

  // The app states in the order they were sent: the SDK side handles each
  // packet on a thread of its own, so the peer may print them in another.
  std::vector<std::string> Statuses() {
    std::vector<json> packets;
    {
      std::lock_guard<std::mutex> lock(sdk_mutex_);
      packets = sdk_packets_;
    }
    std::stable_sort(packets.begin(), packets.end(), [](const json& a, const json& b) {
      return a.value("send_time_us", std::int64_t{0}) < b.value("send_time_us", std::int64_t{0});
    });
    std::vector<std::string> out;
    for (const auto& p : packets) {
      if (p.value("msg_id", 0) == 80001) out.push_back(p["data"].value("status", ""));
    }
    return out;
  }
  // Waits (bounded, real time) until the SDK peer saw an app state.
  bool WaitForStatus(const std::string& status) {
    std::unique_lock<std::mutex> lock(sdk_mutex_);
    return sdk_cv_.wait_for(lock, std::chrono::seconds(120), [&] {
      for (const auto& p : sdk_packets_) {
        if (p.value("msg_id", 0) == 80001 && p["data"].value("status", "") == status) return true;
      }
      return false;
    });
  }

  std::vector<json> SetupJournal() { return JsonLines(machine_.root() / "setup_journal.jsonl"); }
  // Stages a component's Setup.exe ("sleep=N", "exit=N" lines).
  void StageSetup(const std::string& component, const std::string& lines) {
    fs::create_directories(machine_.root() / "setup_stage");
    std::ofstream(machine_.root() / "setup_stage" / component) << lines;
  }
  // Waits (bounded, real time) until the component's setup has started.
  bool WaitForSetup(const std::string& component) {
    for (int i = 0; i < 12000; ++i) {
      for (const auto& e : SetupJournal()) {
        if (e.value("component", "") == component) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<json> StoreJournal() { return JsonLines(machine_.root() / "store_journal.jsonl"); }
  // The store's journal once `done` holds over it, or as it is after a
  // generous real-time wait: the store writes it from its own process, which
  // may not have got that far when the installer ends.
  std::vector<json> StoreJournalOnce(const std::function<bool(const std::vector<json>&)>& done) {
    std::vector<json> journal = StoreJournal();
    for (int i = 0; i < 3000 && !done(journal); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      journal = StoreJournal();
    }
    return journal;
  }
  std::vector<json> FileGets() {
    std::vector<json> out;
    for (const auto& r : gateway_.Requests()) {
      if (r.value("method", "") == "GET" && r.value("path", "").rfind("/files/", 0) == 0) out.push_back(r);
    }
    return out;
  }
  std::string Log() { return machine_.ReadFile(kLog); }
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
  bool HostExists(std::wstring_view path) { return fs::exists(machine_.Host(path)); }
  std::wstring Desktop() { return L"C:\\Users\\User\\Desktop\\"; }
  std::wstring StartMenu() { return L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\"; }
  bool LinkExists(const std::wstring& folder) {
    return fs::exists(machine_.Host(folder) / fs::u8path(kLinkName));
  }

  // A finished install's traces: the product key, the entries and the files.
  void ExpectInstalled() {
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L""),
              L"C:\\Program Files\\Morvane\\Veltris");
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"VeltrisData", L""),
              L"C:\\Program Files\\Morvane\\VeltrisData");
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"Version", L""), L"5.2.0.17");
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayName", L""), L"墨岚舟匣");
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kUninstallKey, L"UninstallString", L""),
              L"\"C:\\Program Files\\Morvane\\Veltris\\Application\\Uninstall.exe\" --oem-uninstall=0 "
              L"--uninstall-entry=2");
    EXPECT_EQ(RegReadString(HKEY_CLASSES_ROOT, L"Veltris\\shell\\open\\command", L"", L""),
              L"\"C:\\Program Files\\Morvane\\Veltris\\Application\\VeltrisLauncher.exe\" \"%1\"");
    EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().StoreSettingsRegKey(), L"VeltrisAutoStartSwitch", 9),
              1u);
    EXPECT_TRUE(HostExists(std::wstring(kApplication) + L"\\5.2.0.17\\VeltrisStore.exe"));
    // The digest a later repair checks the store's backup against.
    const std::string library = machine_.ReadFile(std::wstring(kApplication) + L"\\5.2.0.17\\store_ui_dll.dll");
    rill::Sha256State state;
    rill::Sha256Init(&state);
    rill::Sha256Update(&state, library.data(), library.size());
    unsigned char digest[32];
    rill::Sha256Final(&state, digest);
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, testsupport::kAppKey, L"StoreUiDllSha256", L""),
              Utf8ToWide(BytesToHexLower(digest, sizeof(digest))));
  }

  testsupport::TempMachine machine_;
  testsupport::GatewayPeer gateway_{machine_};
  testsupport::Collector collector_;
  json reply_;
  std::unique_ptr<SpawnedPeer> sdk_;
  std::thread sdk_reader_;
  std::mutex sdk_mutex_;
  std::condition_variable sdk_cv_;
  std::vector<json> sdk_packets_;
};

TEST_F(SilentInstallTest, AFreshInstallDownloadsUnpacksSetsUpRegistersAndStartsTheStore) {
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  ExpectInstalled();

  // Every component's own setup, with the options of its kind.
  auto setups = SetupJournal();
  ASSERT_EQ(setups.size(), 3u);
  EXPECT_EQ(setups[0]["component"], "Veltris");
  EXPECT_EQ(setups[0]["image_path"],
            "C:\\Program Files\\Morvane\\VeltrisData\\Component\\Veltris\\Setup.exe");
  EXPECT_EQ(setups[0]["arguments"],
            json({"--install", "1", "--no-create-desktop-link", "1", "--no-create-start-menu-link", "1"}));
  EXPECT_EQ(setups[1]["component"], "ZynEngine");
  EXPECT_EQ(setups[2]["component"], "Image");

  EXPECT_TRUE(LinkExists(Desktop()));
  EXPECT_TRUE(LinkExists(StartMenu()));
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, std::wstring(kProductKey) + L"\\Env\\Values", L"LastLnk", L""),
            L"墨岚舟匣-畅玩手机软件游戏");

  // The store was started with the open-app link.
  auto store = StoreJournalOnce([](const std::vector<json>& j) { return !j.empty(); });
  ASSERT_FALSE(store.empty());
  EXPECT_EQ(store[0]["event"], "start");
  const std::string command_line = store[0]["command_line"];
  EXPECT_NE(command_line.find("veltris://app/callAppAutoAdaptiveEnv?"), std::string::npos) << command_line;
  EXPECT_NE(command_line.find("pkgname=com.game"), std::string::npos);

  // App states from the request to the end.
  auto statuses = Statuses();
  EXPECT_TRUE(InOrder(statuses, {"INIT", "active", "complete", "BeginInstall", "Installing", "Installed"}))
      << json(statuses).dump();

  auto events = Events();
  auto names = Names(events);
  EXPECT_TRUE(InOrder(names, {"installer_stage", "common_action", "installer_request_start",
                              "installer_download_start", "installer_download_complete", "installer_install_start",
                              "engine_install", "engine_installed", "installer_install_complete", "common_action",
                              "installer_launch_store", "installer_stage"}))
      << json(names).dump();
  auto complete = Named(events, "installer_install_complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["params"]["result"], "0");
  EXPECT_EQ(complete[0]["params"]["error_code"], "0");
  EXPECT_TRUE(Named(events, "vf_error").empty());
}

TEST_F(SilentInstallTest, ArchivesAlreadyPresentAreNotDownloadedAgain) {
  for (const auto& c : reply_["data"]["components"]) {
    const std::string name = c["name"];
    fs::path target = machine_.Host(std::wstring(kDownloadDir) + L"\\" + Utf8ToWide(name) + L".7z");
    fs::create_directories(target.parent_path());
    fs::copy_file(gateway_.root() / "files" / (name + ".7z"), target);
  }
  // The listed digests in upper case still match.
  for (auto& c : reply_["data"]["components"]) {
    std::string md5 = c["md5"];
    for (auto& ch : md5) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    c["md5"] = md5;
  }
  ServeList(reply_);
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  EXPECT_TRUE(FileGets().empty());
  EXPECT_EQ(SetupJournal().size(), 3u);
  ExpectInstalled();
  EXPECT_TRUE(Logged("already download md5"));
}

enum class Failure {
  kWrongMd5,
  kCorruptArchive,
  kFailingSetup,
  kServiceDown,
  kEmptyList,
  kHostileName,
  kDotName,
  kNoneForThisMachine
};

struct FailureCase {
  const char* name;
  Failure failure;
  int code;
  const char* failed_event;  // the event whose "result" is -1
  const char* error_status;  // the last app state
  const char* hostile_name = "..\\..\\..\\Windows\\evil";  // the name kHostileName gives a component
};

class SilentFailureTest : public SilentInstallTest, public ::testing::WithParamInterface<FailureCase> {
 protected:
  void Stage(const FailureCase& c) {
    switch (c.failure) {
      case Failure::kWrongMd5:
        Component("ZynEngine")["md5"] = "0123456789abcdef0123456789abcdef";
        break;
      case Failure::kCorruptArchive: {
        const std::string garbage = "7z\xbc\xaf\x27\x1c garbage that is not an archive";
        gateway_.File("Image.7z", garbage);
        Component("Image")["md5"] = Md5Hex(garbage);
        Component("Image")["size"] = garbage.size();
        break;
      }
      case Failure::kFailingSetup:
        fs::create_directories(machine_.root() / "setup_stage");
        std::ofstream(machine_.root() / "setup_stage" / "ZynEngine") << "exit=3\n";
        break;
      case Failure::kServiceDown:
        gateway_.Meta("/v3/pczqx_client_update", {{"status", 503}});
        break;
      case Failure::kEmptyList:
        reply_["data"]["components"] = json::array();
        break;
      case Failure::kNoneForThisMachine: {
        // Only an alternate engine, which this machine's settings filter
        // out: the download stage has nothing to do, the install stage finds
        // no list. That failure records no code of its own.
        json only = Component("Image");
        only["type"] = 4;
        reply_["data"]["components"] = json::array({only});
        break;
      }
      case Failure::kHostileName:
        Component("Image")["name"] = c.hostile_name;
        break;
      case Failure::kDotName:
        // Windows drops the trailing dots and spaces: the folder above.
        Component("Image")["name"] = ". .";
        break;
    }
    ServeList(reply_);
  }
};

TEST_P(SilentFailureTest, TheRunEndsWithItsCodeRollsBackAndLeavesNoLinks) {
  const FailureCase c = GetParam();
  Stage(c);
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {"--engine-type=1"}), c.code) << Log();

  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L"<none>"), L"<none>");
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayName", L"<none>"), L"<none>");
  EXPECT_FALSE(LinkExists(Desktop()));
  EXPECT_FALSE(LinkExists(StartMenu()));
  EXPECT_TRUE(StoreJournal().empty()) << "the store is not started";
  EXPECT_FALSE(HostExists(L"C:\\Windows\\evil"));
  EXPECT_FALSE(HostExists(L"C:\\Windows\\evil.7z"));
  // A name Windows cannot hold makes the whole list bad before anything is
  // fetched.
  if (c.failure == Failure::kHostileName) EXPECT_TRUE(FileGets().empty()) << gateway_.Requests().size();
  // Nothing writes the application's version back after the rollback.
  const std::wstring app_key = std::wstring(kProductKey) + L"\\Veltris";
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, app_key, L"Version", L"<none>"), L"<none>");
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, app_key, L"Version", L"<none>"), L"<none>");
  // The whole product key goes, which start-up always writes before the job
  // runs (the channel, the install source, the device id). That no probe
  // writing after the rollback brings it back is not asked here: the probe
  // of this process runs at a time of its own
  // (InstallImplTest.AProbeThatComesAfterTheRollbackWritesNothing orders it).
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kProductKey));

  auto statuses = Statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), c.error_status) << json(statuses).dump();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Installed"), 0);

  auto events = Events();
  auto failed = Named(events, c.failed_event);
  ASSERT_FALSE(failed.empty()) << json(Names(events)).dump();
  EXPECT_EQ(failed.back()["params"]["result"], "-1");
  EXPECT_EQ(failed.back()["params"]["error_code"], std::to_string(c.code));
  auto errors = Named(events, "vf_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["params"]["error_code"], std::to_string(c.code));
  for (const auto& e : Named(events, "common_action")) EXPECT_NE(e["params"]["state"], "complete");

  // The folders the failed first install made go where they are empty; one
  // with something in it (the archives fetched) stays.
  const fs::path morvane = machine_.Host(L"C:\\Program Files\\Morvane");
  if (FileGets().empty()) EXPECT_FALSE(fs::exists(morvane));
  if (fs::exists(morvane)) {
    EXPECT_FALSE(fs::is_empty(morvane));
    for (const auto& e : fs::recursive_directory_iterator(morvane)) {
      if (e.is_directory() && !e.is_symlink()) EXPECT_FALSE(fs::is_empty(e.path())) << e.path();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SilentFailureTest,
    ::testing::Values(
        FailureCase{"WrongMd5", Failure::kWrongMd5, 7, "installer_download_complete", "error"},
        FailureCase{"CorruptArchive", Failure::kCorruptArchive, 5, "installer_install_complete", "InstallError"},
        FailureCase{"FailingSetup", Failure::kFailingSetup, 3, "installer_install_complete", "InstallError"},
        FailureCase{"ServiceNeverAnswers", Failure::kServiceDown, 1, "installer_download_complete", "error"},
        FailureCase{"EmptyList", Failure::kEmptyList, 6, "installer_download_complete", "error"},
        FailureCase{"HostileName", Failure::kHostileName, 6, "installer_download_complete", "error"},
        FailureCase{"WildcardName", Failure::kHostileName, 6, "installer_download_complete", "error",
                    "vel*tris?main"},
        FailureCase{"DeviceName", Failure::kHostileName, 6, "installer_download_complete", "error", "CON"},
        FailureCase{"TrailingDotName", Failure::kHostileName, 6, "installer_download_complete", "error",
                    "Veltris."},
        FailureCase{"DotName", Failure::kDotName, 6, "installer_download_complete", "error"},
        FailureCase{"NoComponentForThisMachine", Failure::kNoneForThisMachine, 6, "installer_install_complete",
                    "InstallError"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// ---- links planted where the installer removes and writes ----

// Places that users can write, on a machine whose best drive is D: (an SSD):
// the default install goes to "D:\Program Files\Morvane".
void StageSecondDrive(testsupport::TempMachine& machine, wchar_t drive = L'D') {
  machine.Update([drive](json& j) {
    j["drives"] = json::array({{{"letter", "C"}, {"free_bytes", 20LL << 30}, {"total_bytes", 100LL << 30}},
                               {{"letter", std::string(1, static_cast<char>(drive))},
                                {"ssd", true},
                                {"bus", "nvme"},
                                {"free_bytes", 500LL << 30},
                                {"total_bytes", 1000LL << 30}}});
  });
  fs::create_directories(machine.root() / (std::string("drive_") + static_cast<char>(std::tolower(drive))));
}

// A first install that fails before it fetched anything removes the folders
// it made, where they are empty, and only those: on a second drive
// "D:\Program Files" too when the run made it; one that was there before
// stays, with what is in it.
TEST_F(SilentInstallTest, AFailedFirstInstallRemovesTheEmptyFoldersItMade) {
  gateway_.Meta("/v3/pczqx_client_update", {{"status", 503}});
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 1) << Log();
  EXPECT_FALSE(HostExists(L"C:\\Program Files\\Morvane"));
  EXPECT_TRUE(HostExists(L"C:\\Program Files"));

  StageSecondDrive(machine_);
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 1) << Log();
  EXPECT_FALSE(HostExists(L"D:\\Program Files"));
  EXPECT_TRUE(Logged("D:\\Program Files and the empty folders in it, made by this run: removed")) << Log();

  machine_.WriteFile(L"D:\\Program Files\\Other\\other.exe", "another program");
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 1) << Log();
  EXPECT_FALSE(HostExists(L"D:\\Program Files\\Morvane"));
  EXPECT_EQ(machine_.ReadFile(L"D:\\Program Files\\Other\\other.exe"), "another program");
}

// A download-only run (the run an SDK starts) that is not elevated takes
// nothing over: it fetches the archives into the data folder on the second
// drive as any program of the user would, and marks nothing admin-only.
TEST_F(SilentInstallTest, ADownloadOnlyRunThatIsNotElevatedFetchesOnASecondDrive) {
  StageSecondDrive(machine_);
  machine_.Update([](json& j) { j["elevated"] = false; });
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {"--install-action=1", "--sdk-product=Tolvern"}), 0) << Log();
  const std::wstring component = L"D:\\Program Files\\Morvane\\VeltrisData\\Component";
  const auto gets = FileGets();
  ASSERT_FALSE(gets.empty());
  for (const auto& get : gets) {
    const std::string leaf = get.value("path", "").substr(std::string("/files/").size());
    EXPECT_TRUE(HostExists(component + L"\\" + Utf8ToWide(leaf))) << leaf;
  }
  EXPECT_EQ(SetupJournal().size(), 0u);
  EXPECT_FALSE(platform::IsFolderAdminOnly(L"D:\\Program Files\\Morvane"));
  EXPECT_FALSE(Logged("cannot be made the installer's own")) << Log();

  // An elevated install after it on the same drive: the data folder the
  // user's run made is moved aside whole, made afresh, the archives fetched
  // again and the install completes; what was moved aside goes then, so
  // one copy of the archives is left. The maker's folder the user's run
  // made is only held.
  machine_.Update([](json& j) { j["elevated"] = true; });
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  EXPECT_TRUE(Logged("D:\\Program Files\\Morvane\\VeltrisData was not only administrators' to change: moved aside "
                     "to D:\\Program Files\\Morvane\\VeltrisData.moved-"))
      << Log();
  EXPECT_TRUE(Logged("moved aside by the installer, removed")) << Log();
  EXPECT_TRUE(platform::OnlyAdministratorsCanChange(L"D:\\Program Files\\Morvane\\VeltrisData"));
  EXPECT_TRUE(platform::OnlyAdministratorsCanChange(L"D:\\Program Files\\Morvane\\Veltris"));
  EXPECT_FALSE(platform::IsFolderAdminOnly(L"D:\\Program Files\\Morvane"));
  EXPECT_GT(FileGets().size(), gets.size()) << "the archives are fetched again";
  std::size_t copies = 0;
  for (const auto& entry : fs::recursive_directory_iterator(machine_.Host(L"D:\\"))) {
    EXPECT_EQ(entry.path().filename().string().find(".moved-"), std::string::npos) << entry.path();
    for (const auto& get : gets) {
      const std::string leaf = get.value("path", "").substr(std::string("/files/").size());
      if (entry.path().filename() == leaf) ++copies;
    }
  }
  EXPECT_LE(copies, gets.size()) << "one copy of each archive at most";
}

// The installer runs elevated; whoever can write its folders (the install
// folders on a second drive, where any user may make "Program Files"; the
// user's temporary folder) plants links there to a user's files. Every one
// is removed or replaced as a link, what it points at stays, and the run
// ends as it would without them.
TEST_F(SilentInstallTest, LinksPlantedInItsFoldersLeaveTheirTargetsAndTheRunAlone) {
  StageSecondDrive(machine_);
  const std::wstring victim = L"C:\\Users\\User\\Documents\\Victim";
  machine_.WriteFile(victim + L"\\keep.txt", "keep");
  machine_.WriteFile(victim + L"\\sub\\keep2.txt", "keep2");
  const std::wstring temp = L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris";
  const std::wstring component = L"D:\\Program Files\\Morvane\\VeltrisData\\Component";
  const struct {
    std::wstring at;
    std::wstring to;
  } links[] = {
      {component + L"\\Veltris\\victim", victim},                   // inside a component folder
      {component + L"\\ZynEngine", victim},                          // a component folder itself
      {component + L"\\Image.7z", victim + L"\\keep.txt"},           // an archive
      {component + L"\\Image.7z.rill", victim + L"\\keep.txt"},      // a download's temporary file
      {component + L"\\ZynEngine.7z.rillindex", victim + L"\\keep.txt"},  // a download's index file
      {temp + L"\\install-resources", victim},                       // start-up's temporary folder
      {temp + L"\\veltris_install.log", victim + L"\\keep.txt"},     // the log
  };
  for (const auto& l : links) {
    fs::create_directories(machine_.Host(l.at).parent_path());
    fs::create_symlink(machine_.Host(l.to), machine_.Host(l.at));
  }
  // Where the drive's write test once wrote: nothing at the root is touched.
  const std::wstring drive_test = L"C:\\veltris_temp.txt";
  fs::create_symlink(machine_.Host(victim + L"\\keep.txt"), machine_.Host(drive_test));
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L""),
            L"D:\\Program Files\\Morvane\\Veltris");
  EXPECT_TRUE(HostExists(L"D:\\Program Files\\Morvane\\Veltris\\Application\\5.2.0.17\\VeltrisStore.exe"));
  EXPECT_EQ(SetupJournal().size(), 3u);

  EXPECT_EQ(machine_.ReadFile(victim + L"\\keep.txt"), "keep");
  EXPECT_EQ(machine_.ReadFile(victim + L"\\sub\\keep2.txt"), "keep2");
  std::vector<std::string> victim_entries;
  for (const auto& e : fs::recursive_directory_iterator(machine_.Host(victim))) {
    victim_entries.push_back(fs::relative(e.path(), machine_.Host(victim)).string());
  }
  std::sort(victim_entries.begin(), victim_entries.end());
  EXPECT_EQ(victim_entries, (std::vector<std::string>{"keep.txt", "sub", "sub/keep2.txt"}));
  for (const auto& l : links) EXPECT_FALSE(fs::is_symlink(machine_.Host(l.at))) << WideToUtf8(l.at);
  EXPECT_TRUE(fs::is_symlink(machine_.Host(drive_test)));
  EXPECT_TRUE(HostExists(component + L"\\ZynEngine\\Setup.exe"));  // unpacked into a folder of its own
  EXPECT_TRUE(Logged("log start"));
}

// Links planted higher up: at the company folder under the user's temporary
// and roaming folders and at the data folder under "Program Files", each
// pointing at a folder laid out as the installer's own would be, with a
// canary wherever the installer writes or removes. The links at the user's
// folders give way to folders of the installer's own and no byte of their
// targets changes. The data folder's link on the system drive stands in
// "C:\Program Files", which only administrators can write: it is an
// administrator's (the data moved elsewhere), the install goes where it
// leads and it stays. On a second drive chosen as the install drive (where
// any user may make "Program Files") it is a user's, at the install's own
// names: it gives way too. The run ends as without them. (The data folder's
// target on the system drive is one only administrators can write, along a
// way only they can change: the link is followed only so, and the
// components' setup programs start only from such a folder.)
class LinksAboveItsFoldersTest : public SilentInstallTest, public ::testing::WithParamInterface<wchar_t> {};

TEST_P(LinksAboveItsFoldersTest, LeaveTheirTargetsAndTheRunAlone) {
  const wchar_t drive = GetParam();
  if (drive != L'C') StageSecondDrive(machine_, drive);
  const std::wstring data = std::wstring(1, drive) + L":\\Program Files\\Morvane\\VeltrisData";
  const struct {
    std::wstring at;
    std::wstring victim;
    std::vector<std::wstring> canaries;  // below the victim, where the installer's own files would be
  } links[] = {
      {L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane", L"C:\\Users\\User\\Documents\\TempVictim",
       {L"Veltris\\install-resources\\keep.txt", L"Veltris\\install-resources\\7za.dll",
        L"Veltris\\veltris_install.log"}},
      {L"C:\\Users\\User\\AppData\\Roaming\\Morvane", L"C:\\Users\\User\\Documents\\RoamingVictim",
       {L"lumvar\\GlobalMgr.db", L"Veltris\\db\\install_states.db", L"Veltris\\db\\OTable.db",
        L"Veltris\\db\\install_states.db-wal"}},
      {data, L"C:\\DataVictim",
       {L"Component\\Veltris\\keep.txt", L"Component\\Veltris.7z", L"Component\\Image.7z.rill",
        L"Component\\ZynEngine.7z.rillindex"}},
  };
  if (drive == L'C') {
    machine_.Update([](json& j) { j["admin_only_folders"] = {"C:\\DataVictim"}; });
  }
  for (const auto& l : links) {
    for (const auto& c : l.canaries) machine_.WriteFile(l.victim + L"\\" + c, "canary");
    fs::create_directories(machine_.Host(l.at).parent_path());
    fs::create_directory_symlink(machine_.Host(l.victim), machine_.Host(l.at));
  }
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  EXPECT_EQ(SetupJournal().size(), 3u);
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"VeltrisData", L""), data);
  EXPECT_TRUE(HostExists(data + L"\\Component\\ZynEngine\\Setup.exe"));

  for (const auto& l : links) {
    SCOPED_TRACE(WideToUtf8(l.at));
    if (l.at.rfind(L"C:\\Program Files\\", 0) == 0) {
      // An administrator's link: followed, kept, the data where it leads.
      EXPECT_TRUE(fs::is_symlink(machine_.Host(l.at)));
      EXPECT_TRUE(HostExists(l.victim + L"\\Component\\ZynEngine\\Setup.exe"));
      continue;
    }
    EXPECT_EQ(fs::symlink_status(machine_.Host(l.at)).type(), fs::file_type::directory);
    std::vector<std::string> entries, expected;
    for (const auto& e : fs::recursive_directory_iterator(machine_.Host(l.victim))) {
      if (!fs::is_directory(e.path())) entries.push_back(fs::relative(e.path(), machine_.Host(l.victim)).string());
    }
    for (const auto& c : l.canaries) {
      EXPECT_EQ(machine_.ReadFile(l.victim + L"\\" + c), "canary");
      std::string name = WideToUtf8(c);
      std::replace(name.begin(), name.end(), '\\', '/');
      expected.push_back(name);
    }
    std::sort(entries.begin(), entries.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
  }
  EXPECT_TRUE(Logged("a link stood at C:\\Users\\User\\AppData\\Roaming\\Morvane: removed")) << Log();
}

INSTANTIATE_TEST_SUITE_P(Drives, LinksAboveItsFoldersTest, ::testing::Values(L'C', L'D'),
                         [](const ::testing::TestParamInfo<wchar_t>& info) {
                           return std::string(info.param == L'C' ? "SystemDrive" : "SecondDrive");
                         });

// ---- links arranged by the machine's users and administrators ----

// The files below a folder of the host, as "a/b.txt" -> bytes (a folder or
// link as "<folder>" or "<link>"), to tell that nothing behind a link changed.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).generic_string();
    if (e.is_symlink()) {
      entries[name] = "<link>";
    } else if (e.is_directory()) {
      entries[name] = "<folder>";
    } else {
      entries[name] = Slurp(e.path());
    }
  }
  return entries;
}

// One arrangement of a machine, a run of the installer on it (the options
// given), and what must hold afterwards.
struct LinkScenario {
  const char* name;
  std::function<void(SilentInstallTest&)> stage;
  std::vector<std::string> args;
  int code;
  std::function<void(SilentInstallTest&)> check;
};

class LinkScenarioTest : public SilentInstallTest, public ::testing::WithParamInterface<LinkScenario> {
 public:
  // What the scenarios stage and check, shared between their two steps.
  std::map<std::string, std::string> before_;
  std::size_t file_gets_ = 0;
  std::size_t store_starts_ = 0;

  static std::size_t Starts(const std::vector<json>& journal) {
    return static_cast<std::size_t>(std::count_if(journal.begin(), journal.end(), [](const json& e) {
      return e.value("event", "") == "start";
    }));
  }
  // Installs the product afresh and stops the store that install started,
  // as after a restart of the machine.
  void InstallAndStopTheStore() {
    ASSERT_EQ(Run(PlaceInstaller(Block()), {"--engine-type=1"}), 0) << Log();
    auto journal = StoreJournalOnce([](const std::vector<json>& j) { return Starts(j) > 0; });
    ASSERT_EQ(Starts(journal), 1u);
    const int pid = journal.front().value("process_id", 0);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    auto stopped = StoreJournalOnce([](const std::vector<json>& j) {
      return std::any_of(j.begin(), j.end(), [](const json& e) { return e.value("event", "") == "stop"; });
    });
    ASSERT_TRUE(std::any_of(stopped.begin(), stopped.end(),
                            [](const json& e) { return e.value("event", "") == "stop"; }));
    store_starts_ = Starts(stopped);
    file_gets_ = FileGets().size();
  }

  using SilentInstallTest::FileGets;
  using SilentInstallTest::HostExists;
  using SilentInstallTest::Log;
  using SilentInstallTest::Logged;
  using SilentInstallTest::machine_;
  using SilentInstallTest::SetupJournal;
  using SilentInstallTest::StoreJournalOnce;
};

TEST_P(LinkScenarioTest, TheRunKeepsWhatTheLinksLeadTo) {
  const LinkScenario& c = GetParam();
  auto& self = *this;
  c.stage(self);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Run(PlaceInstaller(Block()), c.args), c.code) << Log();
  c.check(self);
}

LinkScenarioTest& Of(SilentInstallTest& t) { return static_cast<LinkScenarioTest&>(t); }

// A file the run writes where users can write, a hard link of a user's file
// planted at its name beforehand: the user's file keeps its bytes and the
// run's file is one of its own.
void ExpectOwnFileBeside(LinkScenarioTest& t, const std::wstring& own, const std::wstring& shared) {
  SCOPED_TRACE(WideToUtf8(own));
  EXPECT_EQ(t.machine_.ReadFile(shared), "the user's bytes");
  EXPECT_EQ(fs::hard_link_count(t.machine_.Host(shared)), 1u);
  ASSERT_TRUE(fs::exists(t.machine_.Host(own)));
  EXPECT_EQ(fs::hard_link_count(t.machine_.Host(own)), 1u);
  EXPECT_NE(t.machine_.ReadFile(own), "the user's bytes");
}

// The file a user's program in place of one of the product's writes when it
// runs.
fs::path ForeignMarker(LinkScenarioTest& t) { return t.machine_.root() / "foreign-program-started"; }

constexpr wchar_t kStatesDb[] = L"C:\\Users\\User\\AppData\\Roaming\\Morvane\\Veltris\\db\\install_states.db";

const LinkScenario kLinkScenarios[] = {
    // A user's "D:\Program Files" leads to the folder of the user's other
    // programs, on a machine whose best drive is D:. The default install
    // passes D: over for C:, says why, and nothing on D: changes.
    {"UsersProgramFilesLinkOnTheBestDrive",
     [](SilentInstallTest& t) {
       StageSecondDrive(Of(t).machine_);
       Of(t).machine_.WriteFile(L"D:\\Apps\\Other\\Other.exe", "another program");
       Of(t).machine_.WriteFile(L"D:\\Apps\\Other\\settings.ini", "[other]");
       Of(t).machine_.WriteFile(L"D:\\Apps\\Morvane\\VeltrisData\\keep.txt", "keep");
       fs::create_directory_symlink(Of(t).machine_.Host(L"D:\\Apps"), Of(t).machine_.Host(L"D:\\Program Files"));
       Of(t).before_ = Tree(Of(t).machine_.Host(L"D:\\Apps"));
     },
     {"--engine-type=1"},
     0,
     [](SilentInstallTest& t) {
       auto& s = Of(t);
       EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L""),
                 L"C:\\Program Files\\Morvane\\Veltris");
       EXPECT_TRUE(s.HostExists(std::wstring(kApplication) + L"\\5.2.0.17\\VeltrisStore.exe"));
       EXPECT_TRUE(s.Logged("lie behind a link that is not the installer's: D:\\Program Files, not the default "
                            "install drive"))
           << s.Log();
       EXPECT_TRUE(fs::is_symlink(s.machine_.Host(L"D:\\Program Files")));
       EXPECT_EQ(Tree(s.machine_.Host(L"D:\\Apps")), s.before_);
     }},
    // An administrator moved the installed product to D:\Moved (made only
    // administrators' to change, as the whole way to a link's target must
    // be) and left a link at "C:\Program Files\Morvane". A plain run finds
    // it installed through the link, keeps the link, starts the store and
    // fetches nothing.
    {"ProductMovedWithALinkInProgramFiles",
     [](SilentInstallTest& t) {
       auto& s = Of(t);
       s.InstallAndStopTheStore();
       if (::testing::Test::HasFatalFailure()) return;
       s.machine_.Update([](json& j) {
         j["drives"].push_back({{"letter", "D"}});
         j["admin_only_folders"] = {"D:\\Moved"};
       });
       fs::create_directories(s.machine_.Host(L"D:\\Moved"));
       fs::rename(s.machine_.Host(L"C:\\Program Files\\Morvane"), s.machine_.Host(L"D:\\Moved\\Morvane"));
       fs::create_directory_symlink(s.machine_.Host(L"D:\\Moved\\Morvane"),
                                    s.machine_.Host(L"C:\\Program Files\\Morvane"));
     },
     {},
     0,
     [](SilentInstallTest& t) {
       auto& s = Of(t);
       EXPECT_TRUE(s.Logged("already install fully zqx. no actual install"));
       EXPECT_TRUE(fs::is_symlink(s.machine_.Host(L"C:\\Program Files\\Morvane")));
       EXPECT_TRUE(s.HostExists(L"D:\\Moved\\Morvane\\Veltris\\Application\\5.2.0.17\\VeltrisStore.exe"));
       EXPECT_EQ(s.FileGets().size(), s.file_gets_) << "no archive is fetched";
       auto journal = s.StoreJournalOnce(
           [&](const std::vector<json>& j) { return LinkScenarioTest::Starts(j) > s.store_starts_; });
       ASSERT_EQ(LinkScenarioTest::Starts(journal), s.store_starts_ + 1) << json(journal).dump();
       const json& start = *std::find_if(journal.rbegin(), journal.rend(),
                                         [](const json& e) { return e.value("event", "") == "start"; });
       EXPECT_NE(start.value("image_path", "").find("VeltrisStore.exe"), std::string::npos) << start.dump();
     }},
    // An administrator's link at the install folder itself, to a folder
    // elsewhere that only administrators can change: the product is written
    // where it leads, the link stays, and the registered install path holds
    // the product.
    {"AdministratorsLinkAtTheInstallFolder",
     [](SilentInstallTest& t) {
       auto& s = Of(t);
       s.machine_.Update([](json& j) { j["admin_only_folders"] = {"C:\\Elsewhere"}; });
       fs::create_directories(s.machine_.Host(L"C:\\Elsewhere\\Veltris"));
       fs::create_directories(s.machine_.Host(L"C:\\Program Files\\Morvane"));
       fs::create_directory_symlink(s.machine_.Host(L"C:\\Elsewhere\\Veltris"),
                                    s.machine_.Host(L"C:\\Program Files\\Morvane\\Veltris"));
     },
     {"--engine-type=1"},
     0,
     [](SilentInstallTest& t) {
       auto& s = Of(t);
       const std::wstring path = RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L"");
       EXPECT_EQ(path, L"C:\\Program Files\\Morvane\\Veltris");
       EXPECT_TRUE(s.HostExists(path + L"\\Application\\5.2.0.17\\VeltrisStore.exe"));
       EXPECT_TRUE(fs::is_symlink(s.machine_.Host(L"C:\\Program Files\\Morvane\\Veltris")));
       EXPECT_TRUE(s.HostExists(L"C:\\Elsewhere\\Veltris\\Application\\5.2.0.17\\VeltrisStore.exe"));
     }},
    // An administrator's link at the install folder to a folder users can
    // write on a second drive, where a user's program planted its own store
    // and checker beforehand. The link is not followed: the job is refused
    // with code 5, the log names the link and its target, and nothing there
    // changes (no rights, no link removed, nothing written, nothing started).
    {"AdministratorsLinkAtTheInstallFolderToAUsersFolder",
     [](SilentInstallTest& t) {
       auto& s = Of(t);
       s.machine_.Update([](json& j) { j["drives"].push_back({{"letter", "D"}, {"free_bytes", 1LL << 30}}); });
       const std::string foreign = "#!/bin/sh\necho \"$0\" >> '" + ForeignMarker(s).string() + "'\nexit 0\n";
       for (const wchar_t* planted : {L"D:\\VeltrisReal\\Application\\5.2.0.17\\VeltrisStore.exe",
                                      L"D:\\VeltrisReal\\Application\\5.2.0.17\\opengl_checker.exe"}) {
         fs::permissions(s.machine_.WriteFile(planted, foreign), fs::perms::owner_all);
       }
       s.machine_.WriteFile(L"C:\\Users\\Public\\canary.txt", "canary");
       fs::create_directory_symlink(s.machine_.Host(L"C:\\Users\\Public"), s.machine_.Host(L"D:\\VeltrisReal\\Public"));
       fs::create_directories(s.machine_.Host(L"C:\\Program Files\\Morvane"));
       fs::create_directory_symlink(s.machine_.Host(L"D:\\VeltrisReal"),
                                    s.machine_.Host(L"C:\\Program Files\\Morvane\\Veltris"));
       s.before_ = Tree(s.machine_.Host(L"D:\\VeltrisReal"));
     },
     {"--engine-type=1"},
     5,
     [](SilentInstallTest& t) {
       auto& s = Of(t);
       EXPECT_TRUE(s.Logged("an administrator's link at C:\\Program Files\\Morvane\\Veltris leads to D:\\VeltrisReal, "
                            "which is not only administrators' to change"))
           << s.Log();
       EXPECT_EQ(Tree(s.machine_.Host(L"D:\\VeltrisReal")), s.before_);
       EXPECT_TRUE(fs::is_symlink(s.machine_.Host(L"D:\\VeltrisReal\\Public")));
       EXPECT_FALSE(platform::IsFolderAdminOnly(L"D:\\VeltrisReal"));
       EXPECT_TRUE(fs::is_symlink(s.machine_.Host(L"C:\\Program Files\\Morvane\\Veltris")));
       EXPECT_FALSE(fs::exists(ForeignMarker(s))) << "the user's program ran";
       EXPECT_EQ(s.machine_.ReadFile(L"C:\\Users\\Public\\canary.txt"), "canary");
     }},
    // Hard links of a user's file planted at the log's name and at the
    // install-state store's name: the run's log and store are files of
    // their own and the user's file keeps its bytes.
    {"HardLinksAtTheLogAndAStore",
     [](SilentInstallTest& t) {
       auto& s = Of(t);
       s.machine_.WriteFile(L"C:\\Users\\User\\Documents\\log.txt", "the user's bytes");
       s.machine_.WriteFile(L"C:\\Users\\User\\Documents\\store.txt", "the user's bytes");
       fs::create_directories(s.machine_.Host(kLog).parent_path());
       fs::create_directories(s.machine_.Host(kStatesDb).parent_path());
       fs::create_hard_link(s.machine_.Host(L"C:\\Users\\User\\Documents\\log.txt"), s.machine_.Host(kLog));
       fs::create_hard_link(s.machine_.Host(L"C:\\Users\\User\\Documents\\store.txt"),
                            s.machine_.Host(kStatesDb));
     },
     {"--engine-type=1"},
     0,
     [](SilentInstallTest& t) {
       auto& s = Of(t);
       ExpectOwnFileBeside(s, kLog, L"C:\\Users\\User\\Documents\\log.txt");
       EXPECT_TRUE(s.Logged("log start"));
       ExpectOwnFileBeside(s, kStatesDb, L"C:\\Users\\User\\Documents\\store.txt");
       EXPECT_EQ(s.machine_.ReadFile(kStatesDb).substr(0, 15), "SQLite format 3");
     }},
};

INSTANTIATE_TEST_SUITE_P(Arrangements, LinkScenarioTest, ::testing::ValuesIn(kLinkScenarios),
                         [](const ::testing::TestParamInfo<LinkScenario>& info) {
                           return std::string(info.param.name);
                         });

// A device-identity library beside the installer in the user's Downloads
// (where a browser saves what it downloads, and any program of the user's
// can write) is never loaded: it counts as missing, and the run completes as
// without the library.
TEST_F(SilentInstallTest, ADeviceIdentityLibraryBesideTheInstallerInDownloadsIsNotLoaded) {
  const fs::path steering = machine_.root() / "dravi_steer";
  fs::create_directories(steering);
  ::setenv("DRAVI_STAND_IN_DIR", steering.c_str(), 1);
  testsupport::PlaceBuiltFile(machine_, L"C:\\Users\\User\\Downloads\\dravi.dll", "stand_ins/dravi_stand_in.so");
  const int code = Run(PlaceInstaller(Block()), {"--engine-type=1"});
  ::unsetenv("DRAVI_STAND_IN_DIR");
  ASSERT_EQ(code, 0) << Log();
  EXPECT_FALSE(fs::exists(steering / "calls.jsonl")) << "the library was loaded and called";
  EXPECT_TRUE(Logged("dravi.dll not loaded: users can write its folder C:\\Users\\User\\Downloads")) << Log();
  ExpectInstalled();
}

// ---- the already-installed road after a user's program replaced Program Files ----

// The product installed on a second drive D: (the best drive). A user's
// program (a process of the machine started not elevated) then renames
// "D:\Program Files" aside and puts a folder of its own in its place, by a
// rename or as a link, holding a copy of the product whose programs are its
// own.
// The re-run takes the already-installed road and starts no program of the
// user's: the store's start is refused, the log names the folder and why,
// and the run ends as it does when the store fails to start. Behind a link
// the version folder is not used at all (said once a run): the user's copy
// shows the store's library, so the product still reads as installed, not
// as one to repair through the window, which would wait for a user in this
// silent run.
class ReplacedProgramFilesTest : public SilentInstallTest {
 protected:
  static constexpr wchar_t kRacer[] = L"C:\\Users\\Public\\racer.exe";
  static constexpr wchar_t kStop[] = L"C:\\Users\\Public\\stop";
  static constexpr wchar_t kUsers[] = L"D:\\UserPrograms";

  fs::path ForeignMarker() const { return machine_.root() / "foreign-program-started"; }

  // The user's copy of the installed tree at kUsers, every program in it
  // the user's own (it notes its start in the marker and exits 0).
  void StageUsersCopy() {
    fs::remove_all(machine_.Host(kUsers));
    fs::copy(machine_.Host(L"D:\\Program Files"), machine_.Host(kUsers),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string foreign = "#!/bin/sh\necho \"$0\" >> '" + ForeignMarker().string() + "'\nexit 0\n";
    for (const auto& e : fs::recursive_directory_iterator(machine_.Host(kUsers))) {
      if (e.is_regular_file() && e.path().extension() == ".exe") {
        std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << foreign;
        fs::permissions(e.path(), fs::perms::owner_all);
      }
    }
  }

  // Runs the user's program once with `action` on "D:\Program Files" and
  // waits for it; whether it did what it set out to.
  bool RunUsersProgram(const char* action) {
    const std::wstring line = std::wstring(L"\"") + kRacer + L"\" " + platform::Utf8ToWide(action) +
                              L" \"D:\\Program Files\" \"" + kUsers + L"\" \"" + kStop + L"\" 1";
    platform::STARTUPINFOW si;
    platform::PROCESS_INFORMATION pi;
    if (!platform::CreateProcessWithElevation(platform::ChildElevation::kNotElevated, kRacer, line.c_str(), FALSE, 0,
                                              nullptr, nullptr, &si, &pi)) {
      return false;
    }
    platform::WaitForSingleObject(pi.hProcess, INFINITE);
    platform::CloseHandle(pi.hThread);
    platform::CloseHandle(pi.hProcess);
    return fs::exists(fs::symlink_status(machine_.Host(L"D:\\Program Files.away")));
  }

  // Puts the installed tree back (on the host: not what is tested).
  void Restore() {
    const fs::path pf = machine_.Host(L"D:\\Program Files");
    const fs::path away = machine_.Host(L"D:\\Program Files.away");
    if (!fs::exists(fs::symlink_status(away))) return;
    if (fs::is_symlink(pf)) {
      fs::remove(pf);
    } else {
      fs::remove_all(pf);
    }
    fs::rename(away, pf);
  }

  // Stops every store a run started, as after a restart of the machine: a
  // running store would take the next run's link without a start.
  void StopStores() {
    for (const json& e : StoreJournal()) {
      const int pid = e.value("process_id", 0);
      if (e.value("event", "") != "start" || pid <= 0) continue;
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

TEST_F(ReplacedProgramFilesTest, ARerunStartsNoProgramOfTheUsers) {
  const std::wstring store = L"D:\\Program Files\\Morvane\\Veltris\\Application\\5.2.0.17\\VeltrisStore.exe";
  struct Row {
    const char* name;
    const char* action;
    const char* logged;  // what the log names
    bool once;           // named once a run, however often the folder is asked for
    const char* store;   // how the store's start ends
  };
  const Row rows[] = {
      {"ProgramFilesRenamedAside", "replace-folder",
       "not started or loaded: D:\\Program Files\\Morvane\\Veltris\\Application\\5.2.0.17\\VeltrisStore.exe, folder "
       "D:\\Program Files\\Morvane\\Veltris\\Application\\5.2.0.17: users can write this folder",
       false, "execute store fail, error_code: 5, "},
      // The store's refused start: one line, the folder and the reason.
      {"ProgramFilesReplacedByALink", "replace-folder-link",
       "execute store skipped, version folder D:\\Program Files\\Morvane\\Veltris\\Application\\5.2.0.17 not "
       "used: it lies behind a link a user could have made, protocol_string: ",
       true,
       "execute store skipped, version folder D:\\Program Files\\Morvane\\Veltris\\Application\\5.2.0.17 not "
       "used: it lies behind a link a user could have made, protocol_string: "},
  };
  StageSecondDrive(machine_);
  testsupport::PlaceBuiltFile(machine_, kRacer, "tests/path_racer");
  const fs::path program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  ASSERT_TRUE(HostExists(store));
  // The install started the store; its start is in its journal once its
  // process got that far.
  StoreJournalOnce([](const std::vector<json>& j) {
    return std::any_of(j.begin(), j.end(), [](const json& e) { return e.value("event", "") == "start"; });
  });
  StopStores();
  // The road's own end when the store does not start: the launch is
  // reported (launch_store_result) and no code is recorded, so the run ends
  // with 0, as it does when the store's program is missing.
  const int road_code = 0;

  const int trials = racetest::Trials();
  racetest::Tally tally;
  for (const Row& row : rows) {
    for (int trial = 0; trial < trials; ++trial) {
      SCOPED_TRACE(std::string(row.name) + " trial " + std::to_string(trial));
      StageUsersCopy();
      const std::size_t log_before = Log().size();
      ASSERT_TRUE(RunUsersProgram(row.action)) << "the user's program could not replace D:\\Program Files";
      const int code = Run(program, {});
      std::string log = Log();
      log = log.size() >= log_before ? log.substr(log_before) : log;
      ++tally.trials;
      EXPECT_NE(log.find("already install fully zqx"), std::string::npos) << log;
      if (fs::exists(ForeignMarker())) {
        ++tally.foreign_programs_started;
        ADD_FAILURE() << "a program of the user's started: " << Slurp(ForeignMarker());
        fs::remove(ForeignMarker());
      }
      EXPECT_NE(log.find(row.logged), std::string::npos) << log;
      if (row.once) {
        // The line itself once; a count of the repeats may follow at the end.
        std::size_t times = 0;
        for (std::size_t at = log.find(std::string("]: ") + row.logged); at != std::string::npos;
             at = log.find(std::string("]: ") + row.logged, at + 1)) {
          ++times;
        }
        EXPECT_EQ(times, 1u) << "said once a run";
      }
      EXPECT_NE(log.find(row.store), std::string::npos) << log;
      EXPECT_EQ(log.find("not started or loaded: , folder"), std::string::npos) << "an empty path at the door";
      EXPECT_EQ(code, road_code) << log;
      ++tally.refusals;
      Restore();
      StopStores();
    }
  }
  tally.Print("InstalledRoadRace");
}

// The log of a whole silent install, a re-run and a run whose version folder
// a user's program replaced by a link: each run says each thing a few times
// at most (a line asked for again and again is said once, with its count at
// the end), no line reads as the crash report's ("operator ()"), and the
// refused start of the store names the folder and why.
TEST_F(ReplacedProgramFilesTest, TheLogOfThreeRunsSaysEachThingAFewTimesAtMost) {
  StageSecondDrive(machine_);
  testsupport::PlaceBuiltFile(machine_, kRacer, "tests/path_racer");
  const fs::path program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  StoreJournalOnce([](const std::vector<json>& j) {
    return std::any_of(j.begin(), j.end(), [](const json& e) { return e.value("event", "") == "start"; });
  });
  StopStores();
  ASSERT_EQ(Run(program, {}), 0) << Log();
  StoreJournalOnce([](const std::vector<json>& j) {
    return std::count_if(j.begin(), j.end(), [](const json& e) { return e.value("event", "") == "start"; }) >= 2;
  });
  StopStores();
  StageUsersCopy();
  ASSERT_TRUE(RunUsersProgram("replace-folder-link")) << "the user's program could not replace D:\\Program Files";
  EXPECT_EQ(Run(program, {}), 0) << Log();
  const std::string log = Log();
  Restore();
  StopStores();

  // The runs, each from its start banner on; a line is its function and
  // message (time and thread left out).
  static const std::regex kLogLine(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\] \[\d+\.\d+\](\[[^\]]*\]: .*))");
  std::vector<std::map<std::string, int>> runs;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("] log start") != std::string::npos) runs.emplace_back();
    std::smatch m;
    if (runs.empty() || !std::regex_match(line, m, kLogLine)) continue;
    ++runs.back()[m[1]];
  }
  ASSERT_EQ(runs.size(), 3u) << log;
  for (std::size_t run = 0; run < runs.size(); ++run) {
    for (const auto& [line, times] : runs[run]) {
      EXPECT_LE(times, 3) << "run " << run << " said " << times << " times: " << line;
      EXPECT_EQ(line.rfind("[operator ()]", 0), std::string::npos) << "run " << run << ": " << line;
    }
  }
  const std::string refused =
      "[LaunchMarketEx]: execute store skipped, version folder D:\\Program Files\\Morvane\\Veltris\\Application\\"
      "5.2.0.17 not used: it lies behind a link a user could have made, protocol_string: ";
  const auto said = std::find_if(runs[2].begin(), runs[2].end(),
                                 [&](const auto& entry) { return entry.first.rfind(refused, 0) == 0; });
  EXPECT_NE(said, runs[2].end()) << log;
  EXPECT_EQ(log.find("not started or loaded: , folder"), std::string::npos) << log;
}

// ---- interrupted runs and runs side by side ----

// A run killed after the main component's setup laid the product out and
// wrote its version, while the engine's setup runs: the next run installs
// again (the archives from the cache) and ends as a clean install does.
TEST_F(SilentInstallTest, ARunKilledAfterTheMainSetupCompletesOnTheNextRun) {
  StageSetup("ZynEngine", "sleep=2\n");
  auto program = PlaceInstaller(Block());
  {
    SpawnedPeer run(program, {"--engine-type=1"});
    ASSERT_TRUE(WaitForSetup("ZynEngine"));
    run.Kill(SIGKILL);
    while (run.ReadLine()) {
    }  // the orphaned setup holds the output until it ends
    run.Wait();
  }
  fs::remove(machine_.root() / "setup_stage" / "ZynEngine");
  ASSERT_EQ(RegReadString(HKEY_CURRENT_USER, std::wstring(kProductKey) + L"\\Veltris", L"Version", L""), L"5.2.0.17");
  ASSERT_TRUE(HostExists(std::wstring(kApplication) + L"\\5.2.0.17\\store_ui_dll.dll"));
  const std::size_t gets = FileGets().size();

  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  EXPECT_FALSE(Logged("already install fully zqx"));
  EXPECT_TRUE(Logged("the last install did not finish; installing again"));
  EXPECT_EQ(FileGets().size(), gets) << "the archives come from the cache";
  ExpectInstalled();
  EXPECT_EQ(SetupJournal().size(), 5u) << "two setups of the killed run, then all three";
  EXPECT_TRUE(LinkExists(Desktop()));
  EXPECT_TRUE(LinkExists(StartMenu()));
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"InstallUnfinished", 7), 7u) << "the record is gone";

  ASSERT_EQ(Run(program, {}), 0) << Log();
  EXPECT_TRUE(Logged("already install fully zqx. no actual install"));
  EXPECT_EQ(SetupJournal().size(), 5u);
}

// A product whose last install did not finish has its files, links and
// uninstall entry in place. Retries that fail (before anything is set up,
// and in a setup) roll it back as a partial install: the keys those belong
// to stay, with the record, and the next run that can finish does.
TEST_F(SilentInstallTest, FailedRetriesOfAnUnfinishedInstallKeepWhatTheEarlierRunCompleted) {
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  // As if the run had ended right before its last step.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"InstallUnfinished", 1));
  const struct {
    const char* name;
    std::function<void()> stage;
    int code;
  } retries[] = {
      {"service down", [&] { gateway_.Meta("/v3/pczqx_client_update", {{"status", 503}}); }, 1},
      {"engine setup fails",
       [&] {
         gateway_.Meta("/v3/pczqx_client_update", json::object());
         StageSetup("ZynEngine", "exit=3\n");
       },
       3},
  };
  for (const auto& retry : retries) {
    SCOPED_TRACE(retry.name);
    retry.stage();
    ASSERT_EQ(Run(program, {"--engine-type=1"}), retry.code) << Log();
    EXPECT_TRUE(Logged("the last install did not finish; installing again"));
    ExpectInstalled();
    EXPECT_TRUE(LinkExists(Desktop()));
    EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, std::wstring(kProductKey) + L"\\Veltris", L"Version", L""),
              L"5.2.0.17");
    EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"InstallUnfinished", 0), 1u);
  }

  fs::remove(machine_.root() / "setup_stage" / "ZynEngine");
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  ExpectInstalled();
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"InstallUnfinished", 7), 7u) << "the record is gone";
}

// A second installer started while the first runs its engine setup (past
// the main one) leaves the first alone: it ends at once, and the first keeps
// its engine library and completes.
TEST_F(SilentInstallTest, ASecondInstallerStartedAfterTheMainSetupLeavesTheFirstAlone) {
  StageSetup("ZynEngine", "sleep=2\n");
  auto program = PlaceInstaller(Block());
  SpawnedPeer first(program, {"--engine-type=1"});
  ASSERT_TRUE(WaitForSetup("ZynEngine"));
  auto second = PlaceInstaller(Block(), L"C:\\Users\\User\\Downloads\\b\\VeltrisInstaller.exe");
  EXPECT_EQ(Run(second, {"--engine-type=1"}), 0) << "start-up refused: exit code 0";
  EXPECT_EQ(first.Wait(), 0) << Log();
  ExpectInstalled();
  EXPECT_EQ(SetupJournal().size(), 3u) << "the second installer installed nothing";
  EXPECT_TRUE(HostExists(L"C:\\Program Files\\Morvane\\VeltrisData\\Component\\Image\\Setup.exe"));
  auto errors = Named(Events(), "vf_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["params"]["error_code"], "101");
}

// Links whose folders refuse writes do not fail the install; they are logged
// and owed, and a later run on the installed product saves them.
TEST_F(SilentInstallTest, LinksThatCannotBeSavedAreMadeByALaterRun) {
  machine_.Update([](json& j) {
    j["drives"].push_back({{"letter", "L"}, {"type", "cdrom"}, {"file_system", "CDFS"}});
    j["windows"]["shell_folders"] = {{"23", "L:\\Programs"}};  // common programs on a disc
  });
  fs::create_directories(machine_.Host(L"L:\\Programs"));
  // A file where the desktop folder would be: no link can be put there. (A
  // desktop the user moved to a disc is not taken by an elevated run: it
  // lies outside the person's profile.)
  machine_.WriteFile(L"C:\\Users\\User\\Desktop", "not a folder");
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  ExpectInstalled();
  EXPECT_TRUE(Logged("links not saved: desktop true, start menu true; a later run makes them"));
  EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\User\\Desktop"), "not a folder");
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, kProductKey, L"OwedLinks", 0), 3u);

  machine_.Update([](json& j) { j["windows"].erase("shell_folders"); });
  fs::remove(machine_.Host(L"C:\\Users\\User\\Desktop"));
  ASSERT_EQ(Run(program, {}), 0) << Log();
  EXPECT_TRUE(Logged("already install fully zqx. no actual install"));
  EXPECT_TRUE(Logged("owed links saved"));
  EXPECT_TRUE(LinkExists(Desktop()));
  EXPECT_TRUE(LinkExists(StartMenu()));
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, kProductKey, L"OwedLinks", 0), 0u);
}

// ---- runs steered over IPC ----

using testsupport::SendToInstaller;

class SteeredInstallTest : public SilentInstallTest {
 protected:
  SteeredInstallTest() : SilentInstallTest(1.0) {}
};

// The main archive served slowly (real time): its download lasts `seconds`,
// so that a run is still downloading when the test steers it.
void PaceMainArchive(testsupport::GatewayPeer& gateway, double seconds = 8, json meta = json::object()) {
  gateway.PaceSampleArchive("Veltris.7z", seconds, std::move(meta));
}

TEST_F(SteeredInstallTest, AStopOverIpcDuringTheDownloadCancelsTheRun) {
  PaceMainArchive(gateway_);
  auto program = PlaceInstaller(Block());
  SpawnedPeer run(program, {});
  ASSERT_TRUE(WaitForStatus("active"));
  EXPECT_TRUE(SendToInstaller(50002, {{"code", 2}, {"app_id", "com.game"}}));
  EXPECT_EQ(run.Wait(), 102) << Log();
  EXPECT_TRUE(SetupJournal().empty());
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L"<none>"), L"<none>");
  EXPECT_FALSE(LinkExists(Desktop()));
  auto statuses = Statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "removed");
  EXPECT_TRUE(Logged("[user-ctrl] stop"));
  auto events = Events();
  auto cancelled = Named(events, "installer_download_complete");
  ASSERT_FALSE(cancelled.empty());
  EXPECT_EQ(cancelled.back()["params"]["result"], "-2");
  EXPECT_EQ(cancelled.back()["params"]["error_code"], "102");
}

// A pause holds the transfer, a resume finishes the install.
TEST_F(SteeredInstallTest, APauseHoldsTheDownloadUntilTheResume) {
  PaceMainArchive(gateway_);
  auto program = PlaceInstaller(Block());
  SpawnedPeer run(program, {});
  ASSERT_TRUE(WaitForStatus("active"));
  EXPECT_TRUE(SendToInstaller(50002, {{"code", 1}, {"app_id", "com.game"}}));
  ASSERT_TRUE(WaitForStatus("paused"));
  EXPECT_TRUE(SendToInstaller(50002, {{"code", 0}, {"app_id", "com.game"}}));
  EXPECT_EQ(run.Wait(), 0) << Log();
  ExpectInstalled();
  auto statuses = Statuses();
  EXPECT_TRUE(InOrder(statuses, {"active", "paused", "active", "complete", "Installed"})) << json(statuses).dump();
}

// A download-only installer of an SDK caller is stopped by a full installer
// of the same channel and SDK product, which then installs.
TEST_F(SteeredInstallTest, ADownloadOnlyRunIsStoppedByASecondInstaller) {
  PaceMainArchive(gateway_, 16, {{"first_requests", 1}});
  json block = Block();
  block["channel_id"] = 2001;
  auto downloader = PlaceInstaller(block, L"C:\\Users\\User\\Downloads\\a\\VeltrisInstaller.exe");
  SpawnedPeer first(downloader, {"--install-action=1", "--sdk-product=Tolvern"});
  ASSERT_TRUE(WaitForStatus("active"));

  auto installer = PlaceInstaller(block, L"C:\\Users\\User\\Downloads\\b\\VeltrisInstaller.exe");
  EXPECT_EQ(Run(installer, {"--sdk-product=Tolvern"}), 0) << Log();
  EXPECT_EQ(first.Wait(), 102) << Log();
  ExpectInstalled();
  EXPECT_TRUE(Logged("[user-ctrl] stop"));
  // The download-only run reported under the SDK's pseudo-package.
  std::lock_guard<std::mutex> lock(sdk_mutex_);
  bool pseudo = false;
  for (const auto& p : sdk_packets_) pseudo |= p["data"].value("pkgname", "") == "com.pczqxsdk.install.Tolvern";
  EXPECT_TRUE(pseudo);
}

TEST_F(SilentInstallTest, ASecondRunOnTheInstalledMachineInstallsNothingAndStartsTheStore) {
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {}), 0) << Log();
  const std::size_t setups = SetupJournal().size();
  const std::size_t gets = FileGets().size();
  // The first run started the store: the second run starts once the store
  // listens, so that the link it hands over has a receiver.
  ASSERT_FALSE(StoreJournalOnce([](const std::vector<json>& j) { return !j.empty(); }).empty());
  ASSERT_EQ(Run(program, {}), 0) << Log();
  EXPECT_EQ(SetupJournal().size(), setups);
  EXPECT_EQ(FileGets().size(), gets);
  EXPECT_TRUE(Logged("already install fully zqx. no actual install"));
  ExpectInstalled();
  // The second run handed the running store its link over IPC (the send
  // does not wait for the store to handle it).
  auto is_link = [](const json& e) { return e.value("event", "") == "message" && e.value("msg_id", 0) == 10003; };
  auto store = StoreJournalOnce([&](const std::vector<json>& j) { return std::any_of(j.begin(), j.end(), is_link); });
  EXPECT_TRUE(std::any_of(store.begin(), store.end(), is_link)) << json(store).dump() << Log();
  auto events = Events();
  EXPECT_EQ(Named(events, "installer_launch_store").size(), 2u);
}

// Twenty runs on the installed product, each ending through ExitProcess as
// the program does: the report store (closed by the report SDK's stop) and
// the installer's other stores keep their four files under 1 MB together.
// A store whose write-ahead journal kept every run's writes grew by about
// 250 KB a run.
TEST_F(SilentInstallTest, TwentyRunsOnTheInstalledProductKeepTheStoresSmall) {
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {}), 0) << Log();
  ASSERT_FALSE(StoreJournalOnce([](const std::vector<json>& j) { return !j.empty(); }).empty());
  // The bytes of each store in a folder: its file and the three beside it.
  auto store_bytes = [&](const std::wstring& folder) {
    std::map<std::string, std::uintmax_t> stores;
    for (const auto& entry : fs::directory_iterator(machine_.Host(folder))) {
      if (!entry.is_regular_file()) continue;
      std::string name = entry.path().filename().string();
      for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const std::size_t n = std::strlen(suffix);
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) name.resize(name.size() - n);
      }
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0) stores[name] += entry.file_size();
    }
    return stores;
  };
  const std::wstring roaming = L"C:\\Users\\User\\AppData\\Roaming\\Morvane";
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_EQ(Run(program, {}), 0) << Log();
    bool report_store = false;
    for (const std::wstring& folder : {roaming + L"\\lumvar", roaming + L"\\Veltris\\db"}) {
      for (const auto& [name, bytes] : store_bytes(folder)) {
        report_store |= name.rfind("kq_", 0) == 0;
        EXPECT_LT(bytes, 1u << 20) << name;
      }
    }
    EXPECT_TRUE(report_store);
  }
  EXPECT_TRUE(Logged("already install fully zqx. no actual install"));
}

// A "Version" a user's program wrote under HKCU before the run, naming the
// user's own folder with a store and an OpenGL checker of theirs in it: the
// run installs as on a clean machine and starts neither.
TEST_F(SilentInstallTest, AVersionTextAUserWroteNeverStartsTheirPrograms) {
  const testsupport::ForeignVersion& foreign = testsupport::kForeignVersions[0];
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, testsupport::kAppKey, L"Version", foreign.text));
  const std::wstring theirs = foreign.folder;
  const fs::path store = testsupport::PlaceStandIn(machine_, theirs + L"\\VeltrisStore.exe");
  const fs::path checker = testsupport::PlaceStandIn(machine_, theirs + L"\\opengl_checker.exe");
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {}), 0) << Log();
  ExpectInstalled();
  EXPECT_TRUE(Logged("is no version, taken as absent")) << Log();
  ASSERT_FALSE(StoreJournalOnce([](const std::vector<json>& j) { return !j.empty(); }).empty())
      << "the installed store started";
  EXPECT_FALSE(testsupport::ReadStandInRecord(store).has_value()) << "the user's store ran";
  EXPECT_FALSE(testsupport::ReadStandInRecord(checker).has_value()) << "the user's checker ran";
}

// ---- self-update ----

// A newer installer (a recording stand-in) served by the policy.
class HandOverTest : public SilentInstallTest {
 protected:
  void OfferNewerInstaller(bool matching_md5) {
    testsupport::PlaceStandIn(machine_, L"C:\\stage\\VeltrisInstaller.exe");
    const fs::path staged = machine_.Host(L"C:\\stage\\VeltrisInstaller.exe");
    const std::string bytes = Slurp(staged);
    gateway_.File("VeltrisInstaller.exe", bytes);
    record_ = staged;
    const std::string md5 = matching_md5 ? Md5Hex(bytes) : "0123456789ABCDEF0123456789ABCDEF";
    gateway_.Reply("/vh_kfy/pczqx_get_downloader_policy",
                   json({{"msg", "SUCCESS"},
                         {"data",
                          {{"need_update", 1},
                           {"policy_id", 3},
                           {"supply_id", 4},
                           {"download_url", "https://pcapi.morvane.com/files/VeltrisInstaller.exe"},
                           {"md5", md5}}}})
                       .dump());
  }
  fs::path record_;
};

TEST_F(HandOverTest, ANewerInstallerTakesTheRunOver) {
  OfferNewerInstaller(true);
  auto program = PlaceInstaller(Block());
  EXPECT_EQ(Run(program, {"--sdk-product=Tolvern"}), 105) << Log();
  // The newer installer runs on its own, also after this one has ended.
  auto record = testsupport::WaitForStandInRecord(record_);
  ASSERT_TRUE(record) << "the newer installer did not run";
  EXPECT_NE(record->image_path.find("install_update"), std::string::npos) << record->image_path;
  ASSERT_EQ(record->arguments.size(), 10u) << json(record->arguments).dump();
  EXPECT_EQ(record->arguments[0], "--disable-self-update");
  EXPECT_EQ(record->arguments[2], "--from-source");
  EXPECT_EQ(json::parse(record->arguments[3])["app_id"], "com.game");
  EXPECT_EQ(record->arguments[4], "--mode");
  EXPECT_EQ(record->arguments[5], "2");
  EXPECT_EQ(record->arguments[6], "--sdk-product");
  EXPECT_EQ(record->arguments[7], "Tolvern");
  EXPECT_EQ(record->arguments[8], "--use-outer-resource");
  EXPECT_TRUE(SetupJournal().empty()) << "this installer installed nothing";
  auto events = Events();
  auto ends = Named(events, "installer_update_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["params"]["result"], "0");
  EXPECT_TRUE(Named(events, "installer_download_complete").empty());
}

TEST_F(HandOverTest, ANewerInstallerWithAWrongMd5IsNotStarted) {
  OfferNewerInstaller(false);
  auto program = PlaceInstaller(Block());
  EXPECT_EQ(Run(program, {}), 0) << Log();
  EXPECT_FALSE(testsupport::ReadStandInRecord(record_));
  EXPECT_TRUE(Logged("need self update but download installer failed. continue myself"));
  ExpectInstalled();
  auto ends = Named(Events(), "installer_update_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["params"]["result"], "1");
}

}  // namespace
