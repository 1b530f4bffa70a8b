// App install-state records: their JSON, what the store keeps, and the
// report to the SDK process (a real peer of kind 20001) and the store.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/windows_path.h"
#include "common/env/multi_inst.h"
#include "platform/paths.h"
#include "src/config/global_config.h"
#include "src/install/app_install_state.h"
#include "tests/support/fresh_installer_run.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

using json = nlohmann::json;

// A default record dumps only its always-present keys, in sorted order, with empty strings, false
// and 0. The optional members appear only once they are set.
TEST(AppInstallStateJsonTest, AFreshRecordWritesItsInitialValuesOnly) {
  const json j = AppInstallStateToJson(AppInstallState{});
  EXPECT_EQ(j.dump(),
            R"({"actualPkgname":"","completedLength":"","downloadSpeed":"","engineProgress":false,"gameType":0,)"
            R"("installing_market":false,"percent":"","pkgname":"","status":"","totalLength":""})");
  // Setting the optional members adds nested snake_case objects. An AppletReportInfo with only
  // appname set dumps only that key.
  AppInstallState s;
  s.progress_info = ProgressInfo{12.5f, 1, 2, 3};
  s.applet_report_info = AppletReportInfo{};
  s.applet_report_info->appname = "game";
  s.code = -3;
  const json k = AppInstallStateToJson(s);
  EXPECT_EQ(k["progress_info"].dump(),
            R"({"completed_length":1,"download_speed":3,"percent":12.5,"total_length":2})");
  EXPECT_EQ(k["applet_report_info"].dump(), R"({"appname":"game"})");
  EXPECT_EQ(k["code"], -3);
}

TEST(AppInstallStateJsonTest, TheStoreKeepsTheNormalisedStatus) {
  // The status is matched case-sensitively. Installed and the launch and update statuses are
  // stored as Installed. The install, uninstall, download and error statuses are stored as paused.
  // INIT, removed and lowercase installed give no copy at all, so nothing is stored for them.
  const std::pair<const char*, const char*> cases[] = {
      {"Installed", "Installed"},   {"paused", "paused"},          {"NeedUpdate", "Installed"},
      {"BeginLaunch", "Installed"}, {"CompleteLaunch", "Installed"}, {"LaunchError", "Installed"},
      {"BeginInstall", "paused"},   {"InstallError", "paused"},    {"Installing", "paused"},
      {"BeginUninstall", "paused"}, {"UnInstalling", "paused"},    {"UnInstallError", "paused"},
      {"active", "paused"},         {"error", "paused"},           {"complete", "paused"},
      {"INIT", nullptr},            {"removed", nullptr},          {"installed", nullptr},
  };
  for (const auto& [status, stored] : cases) {
    AppInstallState s;
    s.status = status;
    s.pkgname = "p";
    auto copy = NormalizeStateForStore(s);
    if (stored == nullptr) {
      EXPECT_FALSE(copy) << status;
    } else {
      ASSERT_TRUE(copy) << status;
      EXPECT_EQ(copy->status, stored) << status;
      // Normalisation changes the status only; pkgname is carried over unchanged.
      EXPECT_EQ(copy->pkgname, "p");
    }
  }
}

class SendAppStateTest : public testsupport::MachineTest {
 protected:
  SendAppStateTest() {
    testsupport::ForgetInstallerRunAnswers();
    MultiInst::Instance().Init(L"Veltris");
  }

  // The stored row of a package, or nothing.
  std::optional<json> Stored(const std::string& package) {
    // Reads the row straight from the SQLite file. It returns nullopt if the path has no host
    // equivalent, the file does not exist yet, or no row matches the package. The column holds the
    // stored record as JSON text.
    const std::wstring path = AppendPath(MultiInst::Instance().UserDataDir(4, true), L"install_states.db");
    auto host = platform::HostPath(path);
    if (!host || !std::filesystem::exists(*host)) return std::nullopt;
    SQLite::Database db(host->string());
    SQLite::Statement q(db, "SELECT install_state FROM install_states WHERE package_name = ?");
    q.bind(1, package);
    if (!q.executeStep()) return std::nullopt;
    return json::parse(q.getColumn(0).getString());
  }
};

TEST_F(SendAppStateTest, TheSdkPeerGetsTheRecordAsBuiltAndTheStoreItsNormalisedCopy) {
  // The listener registers as peer kind 20001. The test waits for its "# listening" line before
  // sending, so the packet cannot arrive before the listener is ready.
  testsupport::SpawnedPeer sdk(testsupport::BuiltProgram("tools/vipc"), {"listen", "--kind", "20001"});
  auto ready = sdk.ReadLine();
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->rfind("# listening", 0), 0u) << *ready;

  // The arguments are status, installing_market, source, app id, recommend id, percent, completed
  // length and total length.
  SendAppState("complete", true, "Tolvern", "com.game", "rid-1", 12.5f, "10", "80");
  std::optional<std::string> line = sdk.ReadLine();
  ASSERT_TRUE(line);
  const json packet = json::parse(*line);
  EXPECT_EQ(packet["msg_id"], 80001);
  EXPECT_EQ(packet["to"], 20001);
  const json& data = packet["data"];
  // The package name is a fixed prefix followed by the source argument, not the app id that was
  // passed in.
  EXPECT_EQ(data["pkgname"], "com.pczqxsdk.install.Tolvern");
  EXPECT_EQ(data["source"], "Tolvern");
  EXPECT_EQ(data["status"], "complete");
  // The percent is formatted with six decimals, so 12.5 becomes "12.500000".
  EXPECT_EQ(data["percent"], "12.500000");
  EXPECT_EQ(data["completedLength"], "10");
  EXPECT_EQ(data["totalLength"], "80");
  EXPECT_EQ(data["installing_market"], true);
  EXPECT_EQ(data["notify_source"], 2);
  EXPECT_EQ(data["recommend_id"], "rid-1");

  // The store is keyed by the same built package name as the packet.
  auto stored = Stored("com.pczqxsdk.install.Tolvern");
  ASSERT_TRUE(stored);
  // "complete" is normalised to paused in the stored copy, while the packet keeps "complete".
  EXPECT_EQ((*stored)["status"], "paused");
  EXPECT_EQ((*stored)["percent"], "12.500000");
  // Stops the listener so it does not outlive the test.
  sdk.Kill(SIGTERM);
}

TEST_F(SendAppStateTest, WithoutAnSdkProcessTheStoreIsStillWritten) {
  // With install_action 0 and no SDK product, the package name is taken from install_config.app_id
  // as it stands, and only the store is written.
  g_config->install_action = 0;
  g_config->sdk_product = "";
  g_config->install_config.app_id = "com.game";
  SendAppState("Installed");
  auto stored = Stored("com.game");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["status"], "Installed");
  EXPECT_EQ((*stored)["percent"], "") << "a percent of 0 is sent as the empty text";
  EXPECT_EQ((*stored)["source"], "");

  // Neither status yields a stored copy, so the earlier Installed row is kept.
  SendAppState("removed");
  SendAppState("INIT");
  EXPECT_EQ((*Stored("com.game"))["status"], "Installed") << "removed and INIT leave the store alone";
}

}  // namespace
