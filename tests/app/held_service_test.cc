// An install against a service that takes the app-detail request at
// start-up, the self-update policy or the component list and never answers
// (reads each request and never replies, or never completes TLS): a silent
// run gives each its bound on the machine's clock and ends, with the code of
// a failed request and a line that names the request, instead of waiting out
// every POST's own limit (120 s of real time, which the guard below would
// never see pass); the window shows within seconds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net/service_hosts.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/installer_runs.h"
#include "tests/support/product_paths.h"
#include "tests/support/report_collector.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/temp_machine.h"
#include "tests/support/window_test_util.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr char kAppDetail[] = "/pc_zqx_client/pczqx_get_app_detail";
constexpr char kPolicy[] = "/vh_kfy/pczqx_get_downloader_policy";
constexpr char kList[] = "/v3/pczqx_client_update";
constexpr char kPolicyGivenUp[] = "self update policy request given up, 45 s at most without a window, url: https://";
constexpr char kAppDetailGivenUp[] = "[RequestAppInfo]: app info request given up, 5 s at most, url: https://";
constexpr char kListGivenUp[] = "component list request given up, 210 s at most without a window, url: https://";

// Held far longer than any bound: the gateway lets go only when it stops.
const json kHeld = {{"delay_ms", 3600000}};

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(HeldServiceTest, ASilentRunGivesAHeldRequestItsBoundAndEnds) {
  struct Row {
    const char* name;
    bool app_detail_held;
    bool policy_held;
    bool list_held;
    bool no_tls;  // the service host takes connections and never speaks: every request held
    int code;     // the run's exit code
  };
  const Row rows[] = {
      // The app detail's and the policy's failures only cost the run its
      // disk requirement and the self-update; the list's reply then refuses
      // the install (6), as it would without the wait.
      {"app_detail", true, false, false, false, 6},
      {"policy", false, true, false, false, 6},
      {"list", false, false, true, false, 1},
      {"every_request", true, true, true, false, 1},
      {"tls_never_completes", true, true, true, true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TempMachine machine;  // the project's time scale
    testsupport::GatewayPeer gateway(machine);
    testsupport::TcpPeer silent_host(testsupport::TcpPeer::Mode::kHold);
    testsupport::RouteReportHost(machine, testsupport::ClosedPort());
    gateway.Reply(kAppDetail, R"({"code":0,"data":{}})", row.app_detail_held ? kHeld : json(nullptr));
    gateway.Reply(kPolicy,
                  R"({"msg":"SUCCESS","data":{"need_update":0,"policy_id":1,"supply_id":1,"download_url":"","md5":""}})",
                  row.policy_held ? kHeld : json(nullptr));
    gateway.Reply(kList, R"({"code":1})", row.list_held ? kHeld : json(nullptr));
    if (row.no_tls) machine.MapHost(kServiceHostProduction, silent_host.port());
    const fs::path program = testsupport::PlaceInstaller(machine, testsupport::kInstaller,
                                                         {{"channel_id", 2000}, {"install_mode", 2}});
    // A guard, not a measure: a run that waits out one POST's own limit is
    // killed here.
    testsupport::SpawnedPeer run("/usr/bin/timeout", {"-s", "KILL", "120", program.string()});
    const int code = run.Wait();
    const std::string log = machine.ReadFile(testsupport::kLog);
    EXPECT_EQ(code, row.code) << log;
    EXPECT_EQ(Count(log, kAppDetailGivenUp), row.app_detail_held ? 1u : 0u) << log;
    EXPECT_EQ(Count(log, kPolicyGivenUp), row.policy_held ? 1u : 0u) << log;
    EXPECT_EQ(Count(log, kListGivenUp), row.list_held ? 1u : 0u) << log;
    if (row.list_held) {
      // Every try is made, each within its own bound.
      EXPECT_EQ(Count(log, "[PostToUpdateApi]: retry update api, http code: 0 error code: 28 "), 15u) << log;
      EXPECT_EQ(Count(log, "[RequestClientUpdateInfo]: winhttp post error, "), 1u) << log;
    }
    if (row.no_tls) {
      EXPECT_GT(silent_host.Accepted(), 0u);
    }
  }
}

// With the window the app-detail request comes before the window is made:
// a service that holds it delays the window by its bound (5 s), not by the
// WinHTTP layer's own limits (90 s, or 180 s when TLS never completes).
TEST(HeldServiceTest, TheWindowShowsWithinSecondsWhateverTheServiceDoes) {
  for (const bool no_tls : {false, true}) {
    SCOPED_TRACE(no_tls ? "tls_never_completes" : "never_replies");
    testsupport::TempMachine machine;
    testsupport::GatewayPeer gateway(machine);
    testsupport::TcpPeer silent_host(testsupport::TcpPeer::Mode::kHold);
    testsupport::RouteReportHost(machine, testsupport::ClosedPort());
    gateway.Reply(kAppDetail, R"({"code":0,"data":{}})", kHeld);
    if (no_tls) machine.MapHost(kServiceHostProduction, silent_host.port());
    // The quit the test asks for at the end is confirmed.
    machine.Update([](json& j) { j["answers"]["message_box"]["veltris_install_messagebox"] = "confirm_btn"; });
    // The window waits for the user (install mode 0): no job starts.
    const fs::path program = testsupport::PlaceInstaller(machine, testsupport::kInstaller,
                                                         {{"channel_id", 2000}, {"install_mode", 0}});
    testsupport::SpawnedPeer run("/usr/bin/timeout", {"-s", "KILL", "120", program.string()});
    // About 3 s of real time at this time scale (the libcurl try's 2 s are
    // real, WinHTTP's are at least 1 s); generous for a loaded machine, and
    // well short of the layer's own limits.
    EXPECT_EQ(windowtest::RunVwin({"wait", "veltris_install", "60"}), 0);
    windowtest::RunVwin({"close", "veltris_install"});
    run.Wait();
    // Given up at start-up, where the disk list is made before the window
    // (the window's own refreshes ask again while it shows).
    const std::string log = machine.ReadFile(testsupport::kLog);
    const std::size_t given_up = log.find(kAppDetailGivenUp);
    EXPECT_NE(given_up, std::string::npos) << log;
    EXPECT_LT(given_up, log.find("[DiskInfoList]: ")) << log;
  }
}

}  // namespace
