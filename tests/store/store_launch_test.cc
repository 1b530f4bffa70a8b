#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hex_text.h"
#include "common/env/multi_inst.h"
#include "common/system/system_utils.h"
#include "ipc/ipc_context.h"
#include "platform/process.h"
#include "src/config/global_config.h"
#include "src/shell/installer_state_info.h"
#include "src/store/report_info.h"
#include "src/store/store_client.h"
#include "src/store/store_launch.h"
#include "common/env/registry_access.h"
#include "tests/support/foreign_versions.h"
#include "tests/support/host_files.h"
#include "tests/support/process_log.h"
#include "tests/support/product_paths.h"
#include "tests/support/stand_in.h"
#include "tests/support/store_stand_in.h"
#include "tests/support/temp_machine.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every test of this program sees the same control flags before the report
// flags are first derived (once per process): show progress only.
constexpr std::uint32_t kCtrlFlags = kCtrlShowProgress;
// The dump of kCtrlShowProgress alone. Keys come out in sorted order because nlohmann::json keeps
// objects sorted by default.
constexpr char kFlags[] = R"({"is_relate_engine":false,"is_request_envtest":false,"is_show_progress":true})";

using testsupport::JsonLines;
using testsupport::Slurp;
// Polls for a condition the test waits on (a child's output or record); the
// real-time bound only ends a test that would otherwise hang.
using testsupport::WaitUntil;

// Shares one install configuration across the launch tests; the link assertions depend on every
// value set in SetUp.
class StoreLaunchTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    if (!MultiInst::Instance().initialised()) MultiInst::Instance().Init(L"Veltris");
    // Set before anything derives the report flags. They are derived once per process, so the
    // first derivation fixes kFlags for the whole program.
    g_config->ctrl_flags = kCtrlFlags;
    // As at start-up: the installed-state check comes first (it may repair
    // the application's version, and with it the store's folder).
    IsInstalled();
    // The original configuration is saved before the fields below are overwritten, and TearDown
    // restores it.
    saved_ = g_config->install_config;
    InstallConfig& c = g_config->install_config;
    // These values reappear in the links: channel_id as zqx_downloader_channel_id, app_id as
    // pkgname, app_type as game_type, plus client_type and app_pullup_type.
    c.channel_id = 2077;
    c.app_id = "com.example.game";
    c.app_type = 3;
    c.client_type = -1;
    // With pullup_type 1 the store gets no silent option and the activate link says silent=0.
    // Values 0 and 2, tested below, add the silent option.
    c.pullup_type = 1;
    c.app_pullup_type = 2;
    g_config->install_json.clear();
    // Copied verbatim, unencoded, into the open-app link.
    g_config->window_config = R"({"w":1})";
  }
  void TearDown() override {
    started_.EndAll();
    g_config->install_config = saved_;
    g_config->install_json.clear();
    g_config->window_config.clear();
  }

  // The store's program in its version folder: a stand-in that records the
  // command line it was started with.
  fs::path PlaceStoreProgram() { return testsupport::PlaceStandIn(machine_, StoreExecutablePath()); }
  // Returns nullopt when the wait times out without a record appearing.
  std::optional<testsupport::StandInRecord> WaitForStoreStart(const fs::path& script) {
    WaitUntil([&] { return testsupport::ReadStandInRecord(script).has_value(); });
    return testsupport::ReadStandInRecord(script);
  }

  // A program named "VeltrisStore.exe" started through the layer, so that a
  // process snapshot finds it; `script` is its body.
  void StartRunningStore(const std::wstring& path, const std::string& script) {
    fs::path host = machine_.WriteFile(path, script);
    // The script body must be executable before it can be started through the layer.
    fs::permissions(host, fs::perms::owner_all);
    platform::STARTUPINFOW si;
    platform::PROCESS_INFORMATION pi;
    std::wstring line = L"\"" + path + L"\"";
    // Started through platform::CreateProcessW so that the layer's process snapshot lists it.
    ASSERT_TRUE(platform::CreateProcessW(nullptr, line.c_str(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                                         &pi));
    // Registered so that TearDown ends the process even when an assertion below fails.
    started_.Add(pi);
    ASSERT_TRUE(WaitUntil([] { return IsStoreRunning(); }));
  }
  // The store stand-in (tools/vstore) at the store's own path, started
  // through the layer as the product would start it; it journals its start,
  // the messages it gets and the queries it answers.
  void StartStandInStore() { ASSERT_TRUE(testsupport::StartStandInStore(machine_, started_)); }
  // Keeps only the journal lines whose "event" matches, in file order.
  std::vector<json> StoreJournal(const std::string& event) const {
    std::vector<json> lines;
    for (json& entry : JsonLines(machine_.root() / "store_journal.jsonl")) {
      if (entry["event"] == event) lines.push_back(std::move(entry));
    }
    return lines;
  }

  InstallConfig saved_;
  testsupport::StartedProcesses started_;
};

// Worked bits: 1 sets is_request_envtest, 2 sets is_relate_engine and 4 sets is_show_progress; 15
// sets all three and its extra bit adds no key.
TEST(ReportInfoTest, FlagsAndTheirJson) {
  struct Case {
    std::uint32_t flags;
    const char* json;
  } cases[] = {
      {0, R"({"is_relate_engine":false,"is_request_envtest":false,"is_show_progress":false})"},
      {1, R"({"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":false})"},
      {2, R"({"is_relate_engine":true,"is_request_envtest":false,"is_show_progress":false})"},
      {4, R"({"is_relate_engine":false,"is_request_envtest":false,"is_show_progress":true})"},
      {15, R"({"is_relate_engine":true,"is_request_envtest":true,"is_show_progress":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReportInfoToJson(ReportInfoFromFlags(c.flags)).dump(), c.json) << c.flags;
}

TEST(InstallerStateInfoTest, TheWindowHandleIsWrittenOnlyWhenPresent) {
  // With hwnd empty the key is left out of the JSON.
  InstallerStateInfo info{"start_install", "PczqxSdk", std::nullopt};
  EXPECT_EQ(InstallerStateInfoToJson(info).dump(), R"({"product_id":"PczqxSdk","state":"start_install"})");
  // A negative handle value is written as it is.
  info.hwnd = -5;
  EXPECT_EQ(InstallerStateInfoToJson(info).dump(), R"({"hwnd":-5,"product_id":"PczqxSdk","state":"start_install"})");
}

// Empty, non-JSON and non-object configurations all fall back to null extra info, kFlags and an
// empty channel. extra_info is returned whatever its type, but apk_channel is taken only when it
// is a string. An object report_info is merged over the derived flags, overriding keys and adding
// new ones; a non-object report_info is ignored.
TEST_F(StoreLaunchTest, ConfigurationReadersNeverStopALaunch) {
  struct Case {
    std::string config;
    std::string extra;
    std::string report;
    std::string apk_channel;
  } cases[] = {
      {"", "null", kFlags, ""},
      {"not json", "null", kFlags, ""},
      {"[1]", "null", kFlags, ""},
      {R"({"extra_info":{"apk_channel":"ch-1","k":1}})", R"({"apk_channel":"ch-1","k":1})", kFlags, "ch-1"},
      {R"({"extra_info":"s"})", R"("s")", kFlags, ""},
      {R"({"extra_info":{"apk_channel":5}})", R"({"apk_channel":5})", kFlags, ""},
      {R"({"report_info":{"is_show_progress":false,"k":"v"}})", "null",
       R"({"is_relate_engine":false,"is_request_envtest":false,"is_show_progress":false,"k":"v"})", ""},
      {R"({"report_info":{"n":{"a":1}}})", "null",
       R"({"is_relate_engine":false,"is_request_envtest":false,"is_show_progress":true,"n":{"a":1}})", ""},
      {R"({"report_info":"x"})", "null", kFlags, ""},
  };
  for (const auto& c : cases) {
    g_config->install_json = c.config;
    EXPECT_EQ(GetExtraInfo().dump(), c.extra) << c.config;
    EXPECT_EQ(GetReportInfo(), c.report) << c.config;
    EXPECT_EQ(GetApkChannel(), c.apk_channel) << c.config;
  }
  // Derived once: later flags are not seen.
  g_config->ctrl_flags = 0;
  // Still kFlags even though ctrl_flags is now 0, because the flags were derived before this
  // point.
  EXPECT_EQ(ReportInfoToJson(ReportInfoFromCtrlCode()).dump(), kFlags);
}

TEST_F(StoreLaunchTest, InstallAppLinkStartsTheStoreWithItsOptions) {
  fs::path store = PlaceStoreProgram();
  EXPECT_EQ(StoreExecutablePath(),
            L"C:\\Program Files\\Morvane\\Veltris\\Application\\" +
                MultiInst::Instance().ComponentRegVersion(kComponentApplication) + L"\\VeltrisStore.exe");
  // pullup_type 2 adds the "--silent" option followed by an empty argument.
  g_config->install_config.pullup_type = 2;
  // The configuration's report flags do not reach the install-app link.
  g_config->install_json = R"({"extra_info":{"apk_channel":"ch&1"},"report_info":{"k":"v"}})";
  testsupport::ProcessLog process_log(machine_, "veltris_install");
  // The argument true becomes "show_env_check":true in extra_info; false, in the next test, gives
  // false.
  const bool launched = LaunchMarketInstallApp(true);
  const std::string text = process_log.Finish();
  ASSERT_TRUE(launched) << text;

  const std::string link =
      "veltris://app/installAndNoticeDownloader?zqx_downloader_channel_id=2077&pkgname=com.example.game"
      "&game_type=3&apk_channel=ch&1&silent=1&client_type=-1&extra_info=" +
      UrlEncode(R"({"apk_channel":"ch&1","show_env_check":true,"source":"installer"})") +
      "&report_info=" + UrlEncode(kFlags) + "&is_new_install=true";
  auto record = WaitForStoreStart(store);
  ASSERT_TRUE(record);
  // The empty last argument is the value that follows "--silent".
  EXPECT_EQ(record->arguments,
            (std::vector<std::string>{"--from", "1002", "--pseudo-protocol", link, "--silent", ""}));
  // The link is logged exactly once.
  auto lines = testsupport::ProcessLog::Messages(text, "LaunchMarketInstallApp");
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_EQ(lines[0], "send install app protocol " + link);
}

TEST_F(StoreLaunchTest, InstallAppLinkWithoutOrWithAnOddExtraInfo) {
  fs::path store = PlaceStoreProgram();
  ASSERT_TRUE(LaunchMarketInstallApp(false));
  auto record = WaitForStoreStart(store);
  ASSERT_TRUE(record);
  // Four arguments here: "--from", "1002", "--pseudo-protocol" and the link.
  ASSERT_EQ(record->arguments.size(), 4u) << "pullup_type 1: no silent option";
  EXPECT_NE(record->arguments[3].find(
                "&extra_info=" + UrlEncode(R"({"show_env_check":false,"source":"installer"})") + "&"),
            std::string::npos)
      << record->arguments[3];

  // Removing the record means the next wait sees only the new start.
  fs::remove(fs::path(store.string() + ".record"));
  // A string extra_info cannot take the inserted keys. The failed insert is logged and the string
  // itself is sent, encoded as %22s%22.
  g_config->install_json = R"({"extra_info":"s"})";
  testsupport::ProcessLog process_log(machine_, "veltris_install");
  ASSERT_TRUE(LaunchMarketInstallApp(false));
  const std::string text = process_log.Finish();
  record = WaitForStoreStart(store);
  ASSERT_TRUE(record);
  EXPECT_NE(record->arguments[3].find("&extra_info=%22s%22&"), std::string::npos) << record->arguments[3];
  auto lines = testsupport::ProcessLog::Messages(text, "LaunchMarketInstallApp");
  // Two lines are logged: the type error first, then the link.
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0].rfind("json insert fail, message: [json.exception.type_error.305]", 0), 0u) << lines[0];
}

TEST_F(StoreLaunchTest, OpenAppAndActivateWindowLinks) {
  fs::path store = PlaceStoreProgram();
  g_config->install_json = R"({"report_info":{"k":"v"}})";
  std::string link;
  // The link that was built is returned through the out parameter, so the test can compare it with
  // the store's arguments.
  ASSERT_TRUE(LaunchMarketWithApp(link));
  const std::string report = UrlEncode(
      R"({"is_relate_engine":false,"is_request_envtest":false,"is_show_progress":true,"k":"v"})");
  // Unlike the install link, report_info here carries the configuration's extra key "k", and
  // window_config follows unencoded.
  EXPECT_EQ(link,
            "veltris://app/callAppAutoAdaptiveEnv?zqx_downloader_channel_id=2077&pkgname=com.example.game"
            "&game_type=3&extra_info=" +
                UrlEncode(R"({"source":"installer"})") + "&report_info=" + report +
                "&silent=1&app_pullup_type=2&client_type=-1&window_config={\"w\":1}&is_new_install=true");
  auto record = WaitForStoreStart(store);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->arguments, (std::vector<std::string>{"--from", "1002", "--pseudo-protocol", link}));

  fs::remove(fs::path(store.string() + ".record"));
  ASSERT_TRUE(LaunchMarketWindowActive(link));
  // The activate link carries only the channel, report_info, silent and client_type; silent=0
  // follows pullup_type 1.
  EXPECT_EQ(link, "veltris://client/windowActive?zqx_downloader_channel_id=2077&report_info=" + report +
                      "&silent=0&client_type=-1");
  record = WaitForStoreStart(store);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->arguments, (std::vector<std::string>{"--from", "1002", "--pseudo-protocol", link}));

  fs::remove(fs::path(store.string() + ".record"));
  g_config->install_config.pullup_type = 0;
  // pullup_type 0 turns the link's silent on and also adds the silent option to the command line.
  ASSERT_TRUE(LaunchMarketWindowActive(link));
  EXPECT_NE(link.find("&silent=1&"), std::string::npos);
  record = WaitForStoreStart(store);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->arguments.back(), "") << "started with the silent option";
}

TEST_F(StoreLaunchTest, ARunningStoreGetsTheLinkOverIpc) {
  StartStandInStore();
  ASSERT_TRUE(LaunchMarketEx("veltris://client/windowActive?x=1", true));
  // For these arguments the data sent is show_main_window false and show_tray true, checked below.
  ASSERT_TRUE(SendStoreSwitchToNormalMode(true, false));
  // Two messages are expected: the link as msg_id 10003 and the mode switch as 10011.
  ASSERT_TRUE(WaitUntil([&] { return StoreJournal("message").size() == 2; }));
  // The store handles each message on a thread of its own: any order.
  std::map<int, json> by_id;
  for (const json& m : StoreJournal("message")) by_id[m["msg_id"].get<int>()] = m;
  ASSERT_EQ(by_id.count(10003), 1u);
  ASSERT_EQ(by_id.count(10011), 1u);
  EXPECT_EQ(by_id[10003]["data"], (json{{"content", "veltris://client/windowActive?x=1"}}));
  EXPECT_EQ(by_id[10011]["data"], (json{{"show_main_window", false}, {"show_tray", true}}));
  // A reachable store gets the link over IPC instead of a second start.
  EXPECT_EQ(StoreJournal("start").size(), 1u) << "the store's program was not started again";
}

TEST_F(StoreLaunchTest, ARunningStoreThatCannotBeReachedIsStartedWithTheLink) {
  fs::path store = PlaceStoreProgram();
  testsupport::StandInOptions options;
  options.stay_alive = true;
  // stay_alive keeps this process running, so a store appears to be running that never answers
  // IPC.
  testsupport::PlaceStandIn(machine_, L"C:\\Running\\VeltrisStore.exe", options);
  StartRunningStore(L"C:\\Running\\VeltrisStore.exe", Slurp(machine_.Host(L"C:\\Running\\VeltrisStore.exe")));
  testsupport::ProcessLog process_log(machine_, "veltris_install");
  // The IPC send fails, so the launch falls back to the store program at its own path and logs one
  // line.
  ASSERT_TRUE(LaunchMarketEx("veltris://x", false));
  const std::string text = process_log.Finish();
  auto record = WaitForStoreStart(store);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->arguments, (std::vector<std::string>{"--from", "1002", "--pseudo-protocol", "veltris://x"}));
  auto lines = testsupport::ProcessLog::Messages(text, "LaunchMarketEx");
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_EQ(lines[0], "ipc pseudo protocol fail, protocol_string: veltris://x");
}

TEST_F(StoreLaunchTest, AMissingStoreProgramIsAFailedLaunch) {
  testsupport::ProcessLog process_log(machine_, "veltris_install");
  EXPECT_FALSE(LaunchMarketEx("veltris://x", true));
  const std::string text = process_log.Finish();
  auto lines = testsupport::ProcessLog::Messages(text, "LaunchMarketEx");
  ASSERT_EQ(lines.size(), 1u) << text;
  // With no program at the store's path the launch returns false and logs the error code together
  // with the link.
  EXPECT_EQ(lines[0], "execute store fail, error_code: 2, protocol_string: veltris://x");
}

// A store start refused for its version folder says so in one line: the
// folder and the reason that held (here a user's link on the way to it, the
// application's folder or the version folder itself).
TEST_F(StoreLaunchTest, ARefusedStartSaysTheFolderAndItsReasonInOneLine) {
  machine_.Update([](json& j) {
    // Drive sizes are given in bytes through shifts: C has 20 GiB free of 100 and D has 500 GiB
    // free of 1000.
    j["drives"] = json::array({{{"letter", "C"}, {"free_bytes", 20LL << 30}, {"total_bytes", 100LL << 30}},
                               {{"letter", "D"}, {"free_bytes", 500LL << 30}, {"total_bytes", 1000LL << 30}}});
  });
  fs::create_directories(machine_.root() / "drive_d");
  MultiInst& env = MultiInst::Instance();
  // The current root is kept so it can be restored at the end of the test.
  const std::wstring root = env.InstallRoot(false);
  ASSERT_TRUE(env.SetInstallRoot(L"D:\\Veltris"));
  fs::create_directories(machine_.Host(L"D:\\Veltris"));
  // Both registry versions agree, so the version folder is D:\Veltris\Application\3.0.87.0.
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, testsupport::kAppKey, L"Version", L"3.0.87.0"));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, testsupport::kAppKey, L"Version", L"3.0.87.0"));
  // A file in a user-writable folder that the links below lead to; it must never be run or
  // changed.
  machine_.WriteFile(L"C:\\Users\\User\\evil\\3.0.87.0\\VeltrisStore.exe", "the user's");
  // First the whole Application folder is a link, then only the version folder inside a real
  // Application folder.
  for (const wchar_t* link : {L"D:\\Veltris\\Application", L"D:\\Veltris\\Application\\3.0.87.0"}) {
    SCOPED_TRACE(WideToUtf8(link));
    const bool whole = std::wstring(link).ends_with(L"Application");
    fs::remove_all(machine_.Host(L"D:\\Veltris\\Application"));
    if (!whole) fs::create_directories(machine_.Host(L"D:\\Veltris\\Application"));
    fs::create_directory_symlink(
        machine_.Host(whole ? L"C:\\Users\\User\\evil" : L"C:\\Users\\User\\evil\\3.0.87.0"),
        machine_.Host(link));
    testsupport::ProcessLog process_log(machine_, "veltris_install");
    EXPECT_FALSE(LaunchMarketEx("veltris://x", true));
    const std::string text = process_log.Finish();
    const auto lines = testsupport::ProcessLog::Messages(text, "LaunchMarketEx");
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(lines[0],
              "execute store skipped, version folder D:\\Veltris\\Application\\3.0.87.0 not used: it lies behind a "
              "link a user could have made, protocol_string: veltris://x");
    // The version text appears exactly once in the whole log, so only the refusal line names the
    // folder.
    std::size_t naming = 0;  // lines that name the folder
    for (std::size_t at = text.find("3.0.87.0"); at != std::string::npos; at = text.find("3.0.87.0", at + 1)) {
      ++naming;
    }
    EXPECT_EQ(naming, 1u) << text;
    EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\User\\evil\\3.0.87.0\\VeltrisStore.exe"), "the user's");
  }
  env.SetInstallRoot(root);
}

// The store started is the one in the version folder of ours, whatever text
// a user's program put in HKCU "Version"; the folder the start makes when
// missing is made there and nowhere else.
class StoreVersionFolderTest : public StoreLaunchTest,
                               public ::testing::WithParamInterface<testsupport::VersionRow> {};

TEST_P(StoreVersionFolderTest, OnlyTheStoreOfTheVersionFolderOfOursStarts) {
  const testsupport::VersionRow& row = GetParam();
  // An empty machine text leaves the HKLM version unwritten, so only the HKCU text is present.
  if (!row.machine_text.empty()) {
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, testsupport::kAppKey, L"Version", row.machine_text));
  }
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, testsupport::kAppKey, L"Version", row.user_text));
  fs::path decoy;
  // The decoy is planted only where the row says a user could write to the foreign folder.
  if (row.foreign != nullptr && row.foreign->user_can_plant) {
    decoy = testsupport::PlaceStandIn(machine_, std::wstring(row.foreign->folder) + L"\\VeltrisStore.exe");
  }
  const std::wstring genuine = testsupport::UsedVersionFolder(row) + L"\\VeltrisStore.exe";
  EXPECT_EQ(StoreExecutablePath(), genuine);
  // Checked both before and after the launches: this path must not be created.
  EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\Windows\\System32\\x")));
  // No store there yet: the launch fails and starts nothing.
  EXPECT_FALSE(LaunchMarketEx("veltris://x", true));
  const fs::path store = testsupport::PlaceStandIn(machine_, genuine);
  ASSERT_TRUE(LaunchMarketEx("veltris://y", true));
  auto record = WaitForStoreStart(store);
  ASSERT_TRUE(record);
  // The process that ran is the one at the genuine path, not one found through the HKCU text.
  EXPECT_EQ(record->image_path, WideToUtf8(genuine));
  if (!decoy.empty()) {
    EXPECT_FALSE(testsupport::ReadStandInRecord(decoy).has_value()) << "the user's store ran";
  }
  EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\Windows\\System32\\x")));
}

// Each instance is named after its row, so a failure names the version case.
INSTANTIATE_TEST_SUITE_P(Versions, StoreVersionFolderTest, ::testing::ValuesIn(testsupport::VersionRows()),
                         [](const auto& info) { return info.param.name; });

TEST_F(StoreLaunchTest, TheStoreStateQueryReadsItsAnswer) {
  // The query waits a second of machine time for its answer: real time here,
  // so that a loaded machine's store still answers within it.
  machine_.Update([](json& j) { j["time_scale"] = 1.0; });
  // With no store running, the query returns nothing.
  EXPECT_FALSE(QueryStoreState()) << "no store answers";
  machine_.Update([](json& j) { j["store_stand_in"] = {{"state", false}, {"webview_loaded", nullptr}}; });
  StartStandInStore();
  auto state = QueryStoreState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, std::optional<bool>(false));
  // A null webview_loaded in the reply leaves the field empty.
  EXPECT_FALSE(state->webview_loaded) << "left out while the store starts";

  machine_.Update([](json& j) { j["store_stand_in"] = {{"reply", {{"state", "yes"}, {"webview_loaded", true}}}}; });
  state = QueryStoreState();
  ASSERT_TRUE(state);
  // A state that is not a boolean leaves state empty, while webview_loaded is still read.
  EXPECT_FALSE(state->state) << "not a boolean";
  EXPECT_EQ(state->webview_loaded, std::optional<bool>(true));
  auto queries = StoreJournal("query");
  // Each of the two answered queries is journaled, with query_id 1 and null data.
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0]["query_id"], 1);
  EXPECT_TRUE(queries[0]["data"].is_null());
}

}  // namespace
