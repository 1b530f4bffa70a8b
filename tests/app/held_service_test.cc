// A silent install against a service that takes the self-update policy or
// the component list and never answers: the run gives each its bound on the
// machine's clock and ends, with the code of a failed request and a line that
// names the request, instead of waiting out every POST's own limit (120 s of
// real time, which the guard below would never see pass).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/gateway_peer.h"
#include "tests/support/installer_runs.h"
#include "tests/support/product_paths.h"
#include "tests/support/report_collector.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr char kPolicy[] = "/vh_kfy/pczqx_get_downloader_policy";
constexpr char kList[] = "/v3/pczqx_client_update";
constexpr char kPolicyGivenUp[] = "self update policy request given up, 45 s at most without a window, url: https://";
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
    bool policy_held;
    bool list_held;
    int code;  // the run's exit code
  };
  const Row rows[] = {
      // The policy's failure only skips the self-update; the list's reply
      // then refuses the install (6), as it would without the wait.
      {"policy", true, false, 6},
      {"list", false, true, 1},
      {"both", true, true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TempMachine machine;  // the project's time scale
    testsupport::GatewayPeer gateway(machine);
    testsupport::RouteReportHost(machine, testsupport::ClosedPort());
    gateway.Reply(kPolicy,
                  R"({"msg":"SUCCESS","data":{"need_update":0,"policy_id":1,"supply_id":1,"download_url":"","md5":""}})",
                  row.policy_held ? kHeld : json(nullptr));
    gateway.Reply(kList, R"({"code":1})", row.list_held ? kHeld : json(nullptr));
    const fs::path program = testsupport::PlaceInstaller(machine, testsupport::kInstaller,
                                                         {{"channel_id", 2000}, {"install_mode", 2}});
    // A guard, not a measure: a run that waits out one POST's own limit is
    // killed here.
    testsupport::SpawnedPeer run("/usr/bin/timeout", {"-s", "KILL", "120", program.string()});
    const int code = run.Wait();
    const std::string log = machine.ReadFile(testsupport::kLog);
    EXPECT_EQ(code, row.code) << log;
    EXPECT_EQ(Count(log, kPolicyGivenUp), row.policy_held ? 1u : 0u) << log;
    EXPECT_EQ(Count(log, kListGivenUp), row.list_held ? 1u : 0u) << log;
    if (row.list_held) {
      // Every try is made, each within its own bound.
      EXPECT_EQ(Count(log, "retry update api, http code: 0 error code: 28 "), 15u) << log;
      EXPECT_EQ(Count(log, "[RequestClientUpdateInfo]: winhttp post error, "), 1u) << log;
    }
  }
}

}  // namespace
