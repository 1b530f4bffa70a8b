// The installer's report events end to end: a peer process
// (tests/support/peers/report_events_peer.cc) sets the configuration, reports
// through the report queue and the report SDK, and the collector decodes what
// arrives over loopback.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "base/hex_text.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/process/named_mutex.h"
#include "platform/module.h"
#include "report/transport_mgr.h"
#include "src/app/entry.h"
#include "src/config/global_config.h"
#include "src/report/install_report.h"
#include "src/report/report_params.h"
#include "src/report/reporter.h"
#include "src/report/window_report.h"
#include "tests/support/fresh_installer_run.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/installer_window_closer.h"
#include "tests/support/report_collector.h"
#include "tests/support/report_store.h"
#include "tests/support/spawned_peer.h"

namespace {

using json = nlohmann::json;
using testsupport::Collector;

const char* const kCommonKeys[] = {"appid",         "apptype",          "channel_id",         "build_id",
                                   "installer_version", "from_source",  "new_install",        "exp_id",
                                   "sdk_product",   "engine_type",      "brand_code",         "disk_strategy",
                                   "is_relate_engine", "is_request_envtest", "is_show_progress", "from",
                                   "is_update"};

const char* const kStaticKeys[] = {"architecture", "architecture_machine", "biz_id", "cpu_core_number",
                                   "logic_cpu_core_number", "windows_manufacturer", "locale", "system_type",
                                   "system_version", "physical_memory", "session_id", "install_source",
                                   "cpu_vendor", "cpu_model", "laptop", "ac_status", "power_strategy",
                                   "opengl_demo_enable", "image_type", "win_oaid", "mobile_oaid", "pc_oaid",
                                   "pc_old_oaid"};
const char* const kVolatileKeys[] = {
    "orvil_version", "main_version", "brix_version", "applet_version", "veltris_version", "image_version",
    "client_type", "hyperv_enable", "vt_enable", "media_channel", "dpi", "screen_inch", "resolution", "imei",
    "login_openid", "login_type", "region", "memory_avail_phys", "graphics_type", "graphics_vendor",
    "opengl_version", "graphics_driver_version", "graphics_driver_publish_date", "graphics_card_count",
    "second_graphics_type", "second_graphics_vendor", "second_graphics_driver_version",
    "second_graphics_driver_publish_date", "vdi_disc_type", "vdi_disk_bus_type", "cpu_special_instruction",
    "security_software_type", "q36", "guid", "kuvo40", "kuvo32", "is_system_tray_mode", "image_boot_count",
    "virtual_engine_type", "wifi"};

// ---- the test side ----

class ReportEventsTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    ASSERT_GT(collector_.port(), 0);
    testsupport::RouteReportHost(machine_, collector_.port());
  }
  std::vector<std::string> RunPeer(const std::string& scenario, std::map<std::string, std::string> env = {},
                                   std::vector<std::string> args = {}) {
    env["REPORT_EVENTS_PEER"] = scenario;
    auto peer = testsupport::StartPeer("report_events_peer", env, args);
    EXPECT_EQ(peer->Wait(), 0);
    return peer->Lines();
  }
  // Each expected event's match among `events`, in the order of `expected`:
  // the first event not taken yet that `matches` it (null when none does).
  // The hand-over order is not the order of the reports: once the first
  // queued event is handed over, later reports go inline on their caller's
  // thread and may pass events still in the queue.
  template <typename Expected, typename Matches>
  static std::vector<const json*> InReportOrder(const std::vector<json>& events, const std::vector<Expected>& expected,
                                                Matches matches) {
    std::vector<bool> taken(events.size(), false);
    std::vector<const json*> out;
    for (const auto& want : expected) {
      const json* found = nullptr;
      for (std::size_t i = 0; i < events.size() && found == nullptr; ++i) {
        if (!taken[i] && matches(events[i], want)) {
          taken[i] = true;
          found = &events[i];
        }
      }
      out.push_back(found);
    }
    return out;
  }
  // The events in the order the SDK numbered them.
  std::vector<json> Events(std::size_t n) {
    EXPECT_TRUE(collector_.WaitForEvents(n)) << testing::PrintToString(collector_.Lines());
    std::map<int, json> by_seq;
    for (const auto& e : collector_.Events()) by_seq[std::stoi(e["params"]["seq"].get<std::string>())] = e;
    std::vector<json> out;
    for (auto& [seq, e] : by_seq) out.push_back(e);
    return out;
  }
  static void ExpectCommonKeys(const json& p, bool sdk_variant) {
    for (const char* key : kCommonKeys) EXPECT_TRUE(p.contains(key)) << key;
    EXPECT_EQ(p["appid"], "com.game");
    EXPECT_EQ(p["apptype"], "3");
    EXPECT_EQ(p["channel_id"], "2001");
    EXPECT_EQ(p["build_id"], "77");
    EXPECT_EQ(p["installer_version"], "2.0.1.0");
    EXPECT_EQ(p["from_source"], R"({"channel_id":2001})");
    EXPECT_EQ(p["new_install"], "1");
    EXPECT_EQ(p["exp_id"], "exp9");
    EXPECT_EQ(p["sdk_product"], sdk_variant ? "Tolvern" : "");
    EXPECT_EQ(p["engine_type"], "5");
    EXPECT_EQ(p["brand_code"], "0");
    EXPECT_EQ(p["disk_strategy"], "-1");
    EXPECT_EQ(p["is_relate_engine"], sdk_variant ? "1" : "0");
    EXPECT_EQ(p["is_request_envtest"], sdk_variant ? "0" : "1");
    EXPECT_EQ(p["is_show_progress"], sdk_variant ? "1" : "0");
    EXPECT_EQ(p["from"], "9");
    EXPECT_EQ(p["is_update"], sdk_variant ? "1" : "0");
  }
  Collector collector_;
};

struct InstallEvent {
  const char* event;
  std::map<std::string, std::string> own;  // own keys and their values
  std::vector<std::string> absent;
};

class InstallEventsTest : public ReportEventsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(InstallEventsTest, EveryEventCarriesItsKeysAndTheCommonParameters) {
  const bool sdk = GetParam();
  std::map<std::string, std::string> env;
  if (sdk) env["PEER_SDK"] = "1";
  RunPeer("install", env);
  const std::vector<InstallEvent> expected = {
      {"installer_stage", {{"state", "1"}, {"begin", "1"}, {"type", "2"}, {"duration", "0"}, {"error_code", "2"}}, {}},
      {"installer_stage", {{"state", "1"}, {"begin", "0"}, {"type", "2"}, {"duration", "1500"}}, {}},
      {"installer_download_complete", {{"error_code", "2"}, {"result", "0"}, {"duration", "700"}}, {}},
      {"installer_install_complete", {{"error_code", "2"}, {"result", "0"}, {"duration", "800"}}, {}},
      {"installer_download_complete", {{"error_code", "2"}, {"result", "-1"}}, {"duration"}},
      {"installer_install_complete", {{"error_code", "2"}, {"result", "-2"}}, {"duration"}},
      {"installer_launch_store", {{"result", "1"}, {"protocol", "veltris://open"}}, {}},
      {"engine_install_failed", {{"msg", "extract error"}}, {}},
      {"install_to_disk_event",
       {{"drive_letter", "D:\\Veltris"}, {"is_ssd", "1"}, {"is_current_disk_content_sufficient", "0"},
        {"is_recommended_drive_letter", "1"}, {"pkgname", "com.game"}, {"drive_current_storage", "1024"}},
       {}},
      {"installer_update_end", {{"result", "2"}}, {}},
      {"installer_update_exception", {{"type", "3"}}, {}},
      {"vf_error",
       {{"page_id", sdk ? "popup_sdk_install" : "popup_install"}, {"card_id", "installing_card"},
        {"current_component", "engine"}, {"error_code", "2"}, {"detail_code_0", "11"}, {"detail_code_1", "12"},
        {"detail_code_2", "13"}, {"detail_code_3", "14"}, {"error_message", "https://cdn/x.7z"},
        {"error_message_1", "md5"}, {"error_message_2", ""}, {"duration_time", "123456789"}, {"extra", "e"}},
       {}},
  };
  const auto all = Events(expected.size());
  ASSERT_EQ(all.size(), expected.size());
  const auto events = InReportOrder(all, expected, [](const json& e, const InstallEvent& want) {
    if (e["event"] != want.event) return false;
    for (const auto& [k, v] : want.own) {
      if (e["params"].value(k, "<absent>") != v) return false;
    }
    return true;
  });
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(testing::Message() << i << " " << expected[i].event);
    ASSERT_NE(events[i], nullptr) << "no such event among " << json(all).dump();
    const auto& e = *events[i];
    for (const auto& [k, v] : expected[i].own) EXPECT_EQ(e["params"].value(k, "<absent>"), v) << k;
    for (const auto& k : expected[i].absent) EXPECT_FALSE(e["params"].contains(k)) << k;
    ExpectCommonKeys(e["params"], sdk);  // the caller's "appid" lost to the common one
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, InstallEventsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "SdkPage" : "Normal"; });

TEST_F(ReportEventsTest, WindowEventsNameThePageCardAndElement) {
  RunPeer("window");
  struct WindowEvent {
    const char* event;
    const char* page;
    const char* card;
    const char* element;
    std::map<std::string, std::string> keys;  // further keys with their values
  };
  const std::string ms = "12345";  // 123456789 100-ns units
  const std::vector<WindowEvent> expected = {
      // The SDK page's start card at the window's stop: five end exposures.
      {"vf_imp_end", "popup_sdk_install", "install_start_card", "install_btn", {{"legacy", "1"}}},
      {"vf_imp_end", "popup_sdk_install", "install_start_card", "cancel_btn", {{"legacy", "1"}}},
      {"vf_imp_end", "popup_sdk_install", "install_start_card", "authorize_option", {{"legacy", "1"}, {"setup", "enable"}}},
      {"vf_imp_end", "popup_sdk_install", "install_start_card", "terms_label", {{"legacy", "1"}}},
      {"vf_imp_end", "popup_sdk_install", "install_start_card", "close_btn", {{"legacy", "1"}}},
      {"vf_imp_end", "popup_sdk_install", "installing_card", "none_element", {{"error_code", "2"}, {"duration_time", ms}}},
      {"vf_imp_end", "popup_sdk_install", "installing_card", "close_btn", {{"error_code", "2"}, {"duration_time", ms}}},
      // The normal page.
      {"vf_imp", "popup_install", "installing_card", "close_btn", {{"legacy", "0"}}},
      {"vf_imp", "popup_install", "installing_card", "mini_btn", {{"legacy", "0"}}},
      {"vf_imp", "popup_install", "installing_card", "feedback_icon", {}},
      {"vf_imp", "popup_install", "installing_card", "feedback_label", {}},
      {"vf_imp_end", "popup_install", "installing_card", "close_btn", {{"legacy", "0"}, {"error_code", "2"}, {"duration_time", ms}}},
      {"vf_imp_end", "popup_install", "installing_card", "mini_btn", {{"legacy", "0"}, {"error_code", "2"}, {"duration_time", ms}}},
      {"vf_imp_end", "popup_install", "installing_card", "feedback_icon", {{"error_code", "2"}, {"duration_time", ms}}},
      {"vf_imp_end", "popup_install", "installing_card", "feedback_label", {{"error_code", "2"}, {"duration_time", ms}}},
      {"vf_imp", "popup_install", "custom_install_card", "browse_btn", {}},
      {"vf_imp", "popup_install", "custom_install_card", "start_menu_option", {{"setup", "enable"}}},
      {"vf_imp", "popup_install", "custom_install_card", "desktop_link_option", {{"setup", "disable"}}},
      {"vf_imp", "popup_install", "custom_install_card", "auto_start_option", {{"setup", "enable"}}},
      {"vf_imp", "popup_install", "install_start_card", "close_btn", {{"legacy", "0"}}},
      {"vf_imp", "popup_install", "install_start_card", "mini_btn", {{"legacy", "0"}}},
      {"vf_imp", "popup_install", "install_start_card", "install_btn", {{"legacy", "0"}}},
      {"vf_imp", "popup_install", "install_start_card", "authorize_option", {{"legacy", "0"}, {"setup", "enable"}}},
      {"vf_imp", "popup_install", "install_start_card", "terms_label", {{"legacy", "0"}}},
      {"vf_imp", "popup_install", "install_start_card", "expand_btn", {{"legacy", "0"}}},
      {"vf_imp", "popup_install", "install_feedback_tip_card", "close_btn", {{"source_card_id", "installing_card"}, {"error_code", "2"}}},
      {"vf_imp", "popup_install", "install_feedback_tip_card", "joinvexo_btn", {{"source_card_id", "installing_card"}, {"error_code", "2"}}},
      {"vf_imp", "popup_install", "install_feedback_tip_card", "forum_btn", {{"source_card_id", "installing_card"}, {"error_code", "2"}}},
      {"vf_imp_end", "popup_install", "install_failed_card", "close_btn", {{"source_card_id", "installing_card"}, {"error_code", "2"}}},
      {"vf_imp_end", "popup_install", "install_failed_card", "confirm_btn", {{"source_card_id", "installing_card"}, {"error_code", "2"}}},
      {"vf_imp_end", "popup_install", "install_failed_card", "cancel_btn", {{"source_card_id", "installing_card"}, {"error_code", "2"}}},
      {"vf_imp_end", "popup_install", "install_failed_card", "feedback_label", {{"source_card_id", "installing_card"}, {"error_code", "2"}}},
      {"vf_imp_end", "popup_install", "install_failed_card", "feedback_icon", {{"source_card_id", "installing_card"}, {"error_code", "2"}}},
      {"vf_clck", "popup_install", "quit_install_card", "confirm_btn", {{"source_card_id", "installing_card"}, {"error_code", "2"}, {"duration_time", ms}}},
      {"vf_clck", "popup_install", "quit_install_card", "cancel_btn", {{"source_card_id", "installing_card"}, {"error_code", "2"}}},
      {"vf_clck", "popup_install", "install_start_card", "install_btn", {{"legacy", "1"}}},
  };
  const auto all = Events(expected.size());
  ASSERT_EQ(all.size(), expected.size());
  // Each event is told apart by its name, page, card and element.
  const auto events = InReportOrder(all, expected, [](const json& e, const WindowEvent& want) {
    const auto& p = e["params"];
    return e["event"] == want.event && p.value("page_id", "") == want.page && p.value("card_id", "") == want.card &&
           p.value("element_id", "") == want.element;
  });
  const std::set<std::string> optional_keys = {"legacy", "setup", "source_card_id", "error_code", "duration_time"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(testing::Message() << i << " " << expected[i].event << " " << expected[i].page << " "
                                    << expected[i].card << " " << expected[i].element);
    ASSERT_NE(events[i], nullptr) << "no such event among " << json(all).dump();
    const auto& p = (*events[i])["params"];
    for (const auto& key : optional_keys) {
      auto it = expected[i].keys.find(key);
      if (it == expected[i].keys.end()) {
        EXPECT_FALSE(p.contains(key)) << key;
      } else {
        EXPECT_EQ(p.value(key, "<absent>"), it->second) << key;
      }
    }
    for (const char* key : kCommonKeys) EXPECT_TRUE(p.contains(key)) << key;
  }
}

// Start-up and shut-down as WinMain runs them.
class WinMainReportsTest : public ReportEventsTest {
 protected:
  // All events in sequence order, once `n` named `name` have arrived
  // (bounded real-time wait).
  std::vector<json> WaitNamed(const std::string& name, std::size_t n) {
    for (int i = 0; i < 3000; ++i) {
      auto events = Events(0);
      if (Named(events, name).size() >= n) return events;
      ::usleep(10000);
    }
    ADD_FAILURE() << "no " << n << " " << name << ": " << testing::PrintToString(collector_.Lines());
    return Events(0);
  }
  // The static and volatile parameters start-up hands to the SDK, the same
  // session for every event of a run.
  static void ExpectRunParameters(const json& event, const json& first) {
    const auto& p = event["params"];
    SCOPED_TRACE(event.dump());
    for (const char* key : kStaticKeys) EXPECT_TRUE(p.contains(key)) << key;
    for (const char* key : kVolatileKeys) EXPECT_TRUE(p.contains(key)) << key;
    EXPECT_EQ(p.value("biz_id", ""), "Veltris");
    EXPECT_EQ(p.value("system_type", ""), "windows");
    EXPECT_EQ(p.value("power_strategy", ""), "0");
    EXPECT_EQ(p.value("region", ""), "CN");
    EXPECT_EQ(p.value("media_channel", ""), "2000");
    EXPECT_EQ(p.value("guid", ""), event["device_id"]);
    EXPECT_EQ(p.value("session_id", "?"), first["params"].value("session_id", "!"));
    EXPECT_EQ(p.value("kuvo40", "?"), "");
    EXPECT_EQ(p.value("kuvo32", "?"), "");
  }
  // A run with an error: its stage and error events in sequence order, once
  // both stages and the error have arrived (start-up's service requests
  // report "cgi_monitor" besides them).
  //
  // Returned in the order the program reports them: the stage begin, the
  // error, the stage end. Their sequence numbers may show the last two the
  // other way round: the error can still wait in the report queue, behind the
  // start-up events, when the stage end is already handed over inline (the
  // queue promises no order between the two).
  std::vector<json> StagesAndError() {
    WaitNamed("installer_stage", 2);
    std::vector<json> events;
    for (const auto& e : WaitNamed("vf_error", 1)) {
      if (e["event"] == "installer_stage" || e["event"] == "vf_error") events.push_back(e);
    }
    auto rank = [](const json& e) {
      if (e["event"] == "vf_error") return 1;
      return e["params"].value("begin", "") == "1" ? 0 : 2;
    };
    std::stable_sort(events.begin(), events.end(), [&](const json& a, const json& b) { return rank(a) < rank(b); });
    return events;
  }
  std::vector<json> Named(const std::vector<json>& events, const std::string& name) {
    std::vector<json> out;
    for (const auto& e : events) {
      if (e["event"] == name) out.push_back(e);
    }
    return out;
  }
};

TEST_F(WinMainReportsTest, ARunReportsItsBeginAndEndStagesAndWritesTheDeviceId) {
  auto lines = RunPeer("winmain", {}, {"--from=7"});
  EXPECT_NE(std::find(lines.begin(), lines.end(), "exit 0"), lines.end()) << testing::PrintToString(lines);
  RunPeer("flush");
  // Besides the stages, env_status (from its own thread) and cgi_monitor
  // (start-up's service requests) may arrive.
  auto events = WaitNamed("installer_stage", 2);
  auto stages = Named(events, "installer_stage");
  ASSERT_EQ(stages.size(), 2u) << testing::PrintToString(collector_.Lines());
  EXPECT_EQ(stages[0]["params"]["begin"], "1");
  EXPECT_EQ(stages[1]["params"]["begin"], "0");
  for (const auto& s : stages) {
    EXPECT_EQ(s["params"]["state"], "0");
    EXPECT_EQ(s["params"]["type"], "0");
    EXPECT_EQ(s["params"]["error_code"], "0");
    EXPECT_EQ(s["params"]["from"], "7");
    EXPECT_EQ(s["params"]["channel_id"], "2000");
  }
  EXPECT_EQ(stages[0]["params"]["duration"], "0");
  EXPECT_GE(std::stoll(stages[1]["params"]["duration"].get<std::string>()), 0);
  EXPECT_TRUE(Named(events, "vf_error").empty());
  for (const auto& s : stages) ExpectRunParameters(s, stages[0]);
  // The device id the events carry is the one written as "svid".
  testsupport::ForgetInstallerRunAnswers();
  MultiInst::Instance().Init(L"Veltris");
  const std::wstring env_key = MultiInst::Instance().EnvRegKey();
  const std::string device_id = stages[0]["device_id"];
  EXPECT_EQ(device_id.size(), 32u);
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, env_key, L"svid", L""), Utf8ToWide(device_id));
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, env_key, L"svid", L""), Utf8ToWide(device_id));
}

class SecondInstallerReportsTest : public WinMainReportsTest, public ::testing::WithParamInterface<int> {};

TEST_P(SecondInstallerReportsTest, ASecondInstallerReportsError101BetweenItsStages) {
  const int install_ui = GetParam();
  ASSERT_FALSE(AcquireInstallerMutex(2000, 0, true)) << "this test holds the installer mutex";
  auto lines = RunPeer("winmain", {}, {"--mode=2", "--install-ui=" + std::to_string(install_ui)});
  EXPECT_NE(std::find(lines.begin(), lines.end(), "exit 0"), lines.end()) << testing::PrintToString(lines);
  RunPeer("flush");
  std::vector<json> events = StagesAndError();
  ASSERT_EQ(events.size(), 3u) << testing::PrintToString(collector_.Lines());
  EXPECT_EQ(events[0]["event"], "installer_stage");
  EXPECT_EQ(events[0]["params"]["begin"], "1");
  EXPECT_EQ(events[0]["params"]["error_code"], "0");
  EXPECT_EQ(events[1]["event"], "vf_error");
  const auto& error = events[1]["params"];
  EXPECT_EQ(error["error_code"], "101");
  EXPECT_EQ(error["card_id"], "installing_card");
  EXPECT_EQ(error["page_id"], install_ui == 1 ? "popup_sdk_install" : "popup_install");
  EXPECT_EQ(error["duration_time"], "0");
  for (const char* key : kCommonKeys) EXPECT_TRUE(error.contains(key)) << key;
  EXPECT_EQ(events[2]["event"], "installer_stage");
  EXPECT_EQ(events[2]["params"]["begin"], "0");
  EXPECT_EQ(events[2]["params"]["error_code"], "101");
}

INSTANTIATE_TEST_SUITE_P(InstallUi, SecondInstallerReportsTest, ::testing::Values(0, 1));

// The program itself, as a user starts it: VeltrisInstaller.exe with its
// configuration block, on a machine whose report host is the collector.
class InstallerRunReportsTest : public WinMainReportsTest {
 protected:
  std::filesystem::path PlaceInstaller(const json& block) {
    namespace fs = std::filesystem;
    fs::path program = machine_.Host(L"C:\\Users\\User\\Downloads\\VeltrisInstaller.exe");
    fs::create_directories(program.parent_path());
    fs::copy_file(testsupport::BuiltProgram("src/veltris_install"), program, fs::copy_options::overwrite_existing);
    fs::path block_file = machine_.root() / "block.json";
    std::ofstream(block_file) << block.dump();
    EXPECT_EQ(RunProgram(testsupport::BuiltProgram("tools/vblock"), {"append", program.string(), block_file.string()}),
              0);
    return program;
  }
  static int RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args) {
    testsupport::SpawnedPeer peer(program, args);
    while (peer.ReadLine()) {
    }
    return peer.Wait();
  }
  testsupport::GatewayPeer gateway_{machine_};  // start-up's service requests stay on the machine
  testsupport::InstallerWindowCloser closer_{machine_};  // a window run's window is closed at once
};

TEST_F(InstallerRunReportsTest, TheRunsEventsReachTheCollectorOnceWithTheCommonParameters) {
  // The program waits for its environment report a bounded time at its end
  // (two seconds of machine time): in real time here, so that a loaded
  // machine still sees env_status sent.
  machine_.Update([](json& j) { j["time_scale"] = 1.0; });
  auto program = PlaceInstaller({{"channel_id", 2000}, {"app_id", "com.game"}});
  ASSERT_EQ(RunProgram(program, {"--from=5"}), 0);
  RunPeer("flush");
  auto events = WaitNamed("installer_stage", 2);
  auto stages = Named(events, "installer_stage");
  ASSERT_EQ(stages.size(), 2u) << testing::PrintToString(collector_.Lines());
  EXPECT_EQ(stages[0]["params"]["begin"], "1");
  EXPECT_EQ(stages[1]["params"]["begin"], "0");
  // env_status comes from its own thread before the end of the run. (The
  // service requests of the configuration's set-up come before the report
  // parameters and the SDK's configuration exist; their "cgi_monitor" events
  // carry only the SDK's own parameters.)
  events = WaitNamed("env_status", 1);
  for (const auto& e : events) {
    if (e["event"] == "cgi_monitor") continue;
    ExpectRunParameters(e, stages[0]);
  }
  for (const auto& s : stages) {
    for (const char* key : kCommonKeys) EXPECT_TRUE(s["params"].contains(key)) << key;
    EXPECT_EQ(s["params"].value("from", ""), "5");
    EXPECT_EQ(s["params"].value("appid", ""), "com.game");
  }

  // Nothing is left and nothing is sent twice: an event arrives again only
  // after an attempt its sender saw fail (a reply slower than the receive
  // wait on a loaded machine), and then with a higher "report_count".
  RunPeer("flush");
  std::set<std::string> attempts, distinct;
  std::size_t stage_events = 0;
  const auto arrived = collector_.Events();  // as they came, resends included
  for (const auto& e : arrived) {
    const std::string id = e["params"].value("seq", "") + "/" + e["params"].value("session_id", "");
    EXPECT_TRUE(attempts.insert(id + "/" + e["params"].value("report_count", "")).second) << "twice: " << e.dump();
    if (distinct.insert(id).second && e["event"] == "installer_stage") ++stage_events;
  }
  EXPECT_EQ(stage_events, 2u);
}

// The program started while another installer holds the installer mutex:
// between its stages it reports error 101, and it ends with 0.
TEST_F(InstallerRunReportsTest, ASecondProgramReportsError101BetweenItsStages) {
  ASSERT_FALSE(AcquireInstallerMutex(2000, 0, true)) << "this test holds the installer mutex";
  auto program = PlaceInstaller({{"channel_id", 2000}});
  ASSERT_EQ(RunProgram(program, {"--mode=2"}), 0);
  RunPeer("flush");
  std::vector<json> events = StagesAndError();
  ASSERT_EQ(events.size(), 3u) << testing::PrintToString(collector_.Lines());
  EXPECT_EQ(events[0]["event"], "installer_stage");
  EXPECT_EQ(events[0]["params"]["begin"], "1");
  EXPECT_EQ(events[1]["event"], "vf_error");
  EXPECT_EQ(events[1]["params"]["error_code"], "101");
  EXPECT_EQ(events[2]["event"], "installer_stage");
  EXPECT_EQ(events[2]["params"]["begin"], "0");
  EXPECT_EQ(events[2]["params"]["error_code"], "101");
  for (const auto& e : events) {
    for (const char* key : kCommonKeys) EXPECT_TRUE(e["params"].contains(key)) << key;
    ExpectRunParameters(e, events[0]);
  }
}

}  // namespace
