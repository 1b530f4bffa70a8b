// The self-update hand-over inside the job: when the window front end waits
// for the newer installer's ready message, which app ids may name the folder
// of the resources handed over, and where their images come from.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/md5.h"
#include "base/windows_path.h"
#include "common/env/multi_inst.h"
#include "platform/skin_zip.h"
#include "src/config/skin_archive.h"
#include "src/install/install.h"
#include "src/install/self_update.h"
#include "tests/install/job_harness.h"
#include "platform/file_version.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/host_files.h"
#include "tests/support/wait_until.h"
#include "tests/support/window_test_util.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using jobtest::RecordingFrontEnd;

class HandOverJobTest : public testsupport::MachineTest {
 protected:
  HandOverJobTest() {
    jobtest::PrepareProduct();
    g_config->disable_self_update = false;
    g_config->sdk_product = "";
    g_config->install_config.app_id = "com.game";
    g_config->app_from_caller = false;
  }
  // The tests change the install configuration (the window's rule or a
  // silent run): later tests of the process find it as it was.
  ~HandOverJobTest() override { g_config->install_config = saved_; }

  // The policy offers a recording stand-in as the newer installer.
  fs::path OfferNewerInstaller() {
    const fs::path staged = testsupport::PlaceStandIn(machine_, L"C:\\stage\\VeltrisInstaller.exe");
    OfferNewerInstaller(testsupport::Slurp(staged));
    return staged;
  }
  // The policy offers `bytes` as the newer installer.
  void OfferNewerInstaller(const std::string& bytes) {
    gateway_.File("VeltrisInstaller.exe", bytes);
    gateway_.Reply("/vh_kfy/pczqx_get_downloader_policy",
                   json({{"msg", "SUCCESS"},
                         {"data",
                          {{"need_update", 1},
                           {"policy_id", 1},
                           {"supply_id", 1},
                           {"download_url", "https://pcapi.morvane.com/files/VeltrisInstaller.exe"},
                           {"md5", Md5Hex(bytes)}}}})
                       .dump());
  }
  bool Notified(int code) {
    for (int c : front_end_->codes()) {
      if (c == code) return true;
    }
    return false;
  }

  const InstallConfig saved_ = g_config->install_config;
  testsupport::GatewayPeer gateway_{machine_};
  std::shared_ptr<RecordingFrontEnd> front_end_ = std::make_shared<RecordingFrontEnd>();
};

TEST_F(HandOverJobTest, TheWindowWaitsForTheReadyMessageAndSends14OnlyWithoutIt) {
  g_config->install_config.install_mode = 0;  // the window's rule
  auto newer = OfferNewerInstaller();
  {
    Install job(front_end_);
    job.NotifyChildInstallerReady();
    job.NotifyChildInstallerReady();  // a second message changes nothing
    EXPECT_EQ(job.HandleSelfUpdate(), kInstHandedOver);
    EXPECT_FALSE(Notified(kEventHandedOver));
    // The newer installer runs on its own; its record comes when it has run.
    auto record = testsupport::WaitForStandInRecord(newer);
    ASSERT_TRUE(record);
    EXPECT_NE(record->command_line.find("--mode \"1\""), std::string::npos) << record->command_line;
  }
  {
    Install job(front_end_);
    EXPECT_EQ(job.HandleSelfUpdate(), kInstHandedOver);  // 5 s of the machine's clock
    EXPECT_TRUE(Notified(kEventHandedOver));
  }
  EXPECT_EQ(g_config->error_code(), kInstHandedOver);
}

// The newer installer runs from a sealed copy of its checked bytes and still
// answers for its own file: its path, and the version block read by that
// path (from which it reports its version and repairs the product's).
TEST_F(HandOverJobTest, TheNewerInstallerReadsItsOwnFileVersion) {
  g_config->install_config.install_mode = 2;
  OfferNewerInstaller(testsupport::Slurp(testsupport::BuiltProgram("stand_ins/platform_probe")));
  const std::wstring out = L"C:\\probe\\newer.json";
  ASSERT_TRUE(fs::create_directories(machine_.Host(L"C:\\probe")));
  // The probe writes what it knows of itself whatever its arguments.
  ::setenv("PLATFORM_PROBE_WHOAMI", "C:\\probe\\newer.json", 1);
  {
    Install job(front_end_);
    EXPECT_EQ(job.HandleSelfUpdate(), kInstHandedOver);
  }
  ::unsetenv("PLATFORM_PROBE_WHOAMI");
  json me;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    if (!fs::exists(machine_.Host(out))) return false;
    me = json::parse(machine_.ReadFile(out), nullptr, false);
    return me.is_object();
  }));
  const std::string module = me["module"];
  EXPECT_EQ(module.substr(module.size() - std::string("\\VeltrisInstaller.exe").size()), "\\VeltrisInstaller.exe");
  EXPECT_EQ(me["version"], platform::GetOwnFileVersion().ToString());
  EXPECT_NE(me["version"], "");
}

TEST_F(HandOverJobTest, ASilentRunSends14AtOnce) {
  g_config->install_config.install_mode = 2;
  OfferNewerInstaller();
  Install job(front_end_);
  EXPECT_EQ(job.HandleSelfUpdate(), kInstHandedOver);
  EXPECT_EQ(front_end_->codes(), (std::vector<int>{kEventHandedOver}));
}

// The app id names a folder of the hand-over resources only as a plain name.
TEST_F(HandOverJobTest, OnlyAPlainAppIdNamesTheResourceFolder) {
  const std::wstring res = AppendPath(TempSubDir(0), L"installer_res");
  {
    Install job(front_end_);
    job.ReleaseResourceForSelfUpdate();
  }
  EXPECT_GT(fs::file_size(machine_.Host(AppendPath(res, L"com.game\\app.ico"))), 0u);
  for (const char* id : {"..", "../../evil", "a\\b", "com.game:stream", "名字"}) {
    g_config->install_config.app_id = id;
    Install job(front_end_);
    job.ReleaseResourceForSelfUpdate();
  }
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(machine_.Host(res))) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"com.game"});
  EXPECT_FALSE(fs::exists(machine_.Host(AppendPath(TempSubDir(0), L"app.ico"))));
  EXPECT_TRUE(IsPlainAppId("com.game-2_x"));
  EXPECT_FALSE(IsPlainAppId(""));
  EXPECT_FALSE(IsPlainAppId("."));
}

// The app's images come out of the skin archive start-up handed over (names
// without regard to case); those it does not hold are skipped.
TEST_F(HandOverJobTest, TheAppsImagesComeFromTheHandedOverSkinArchive) {
  const std::string zip =
      windowtest::MakeZip({{"IMG/App_Logo.png", "logo"}, {"img/main_app_btn_hover.png", "hover"}});
  std::shared_ptr<const platform::SkinZip> archive = platform::SkinZip::Open(zip.data(), zip.size());
  ASSERT_TRUE(archive);
  SetSkinArchive(archive);
  {
    Install job(front_end_);
    job.ReleaseResourceForSelfUpdate();
  }
  SetSkinArchive(nullptr);
  EXPECT_EQ(machine_.ReadFile(GetInstallerResDir("com.game", "img/app_logo.png")), "logo");
  EXPECT_EQ(machine_.ReadFile(GetInstallerResDir("com.game", "img/main_app_btn_hover.png")), "hover");
  for (const char* missing : {"img/main_app_btn_normal.png", "img/main_app_btn_disable.png"}) {
    EXPECT_FALSE(fs::exists(machine_.Host(GetInstallerResDir("com.game", missing)))) << missing;
  }
  EXPECT_GT(fs::file_size(machine_.Host(GetInstallerResDir("com.game", "app.ico"))), 0u);
}

}  // namespace
