// Silent installs end to end, the install itself: a fresh install, archives
// already at hand, the failures a run ends with (its code, the rollback, the
// folders it made), and a newer installer the self-update policy offers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "base/hex_text.h"
#include "base/md5.h"
#include "common/env/registry_access.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "tests/app/silent_install_fixture.h"
#include "tests/support/stand_in.h"

namespace silenttest {
namespace {

constexpr wchar_t kDownloadDir[] = L"C:\\Program Files\\Morvane\\VeltrisData\\Component";

bool KeyExists(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  if (platform::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  platform::RegCloseKey(key);
  return true;
}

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
  if (c.failure == Failure::kHostileName) {
    EXPECT_TRUE(FileGets().empty()) << gateway_.Requests().size();
  }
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
  if (FileGets().empty()) {
    EXPECT_FALSE(fs::exists(morvane));
  }
  if (fs::exists(morvane)) {
    EXPECT_FALSE(fs::is_empty(morvane));
    for (const auto& e : fs::recursive_directory_iterator(morvane)) {
      if (e.is_directory() && !e.is_symlink()) {
        EXPECT_FALSE(fs::is_empty(e.path())) << e.path();
      }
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
}  // namespace silenttest
