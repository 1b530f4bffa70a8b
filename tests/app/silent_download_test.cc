// Silent runs that download: a download-only run that is not elevated, and
// runs steered over IPC while they download (a stop, a pause and a resume, a
// download-only run stopped by a second installer).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/hex_text.h"
#include "common/env/registry_access.h"
#include "platform/security.h"
#include "tests/app/silent_install_fixture.h"
#include "tests/support/planted_link.h"

namespace silenttest {
namespace {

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

  // An elevated install after it: "D:\Program Files" is the user's now, one
  // users could rename and rebuild below, so the install passes over D: and
  // completes on C:; the user's folders on D: stay as they are, theirs.
  const auto users_tree = testsupport::TreeOf(machine_.Host(L"D:\\Program Files"));
  machine_.Update([](json& j) { j["elevated"] = true; });
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  EXPECT_TRUE(Logged("the default folders of drive D:/ lie below D:\\Program Files, which users could rename, "
                     "remove or take over: not the default install drive"))
      << Log();
  ExpectInstalled();
  EXPECT_EQ(testsupport::TreeOf(machine_.Host(L"D:\\Program Files")), users_tree);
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

}  // namespace
}  // namespace silenttest
