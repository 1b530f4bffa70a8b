// The reinstall road of WinMain: a partially installed product makes
// start-up ask for the window front end and a Reinstall job, which the front
// end then runs. A front end that runs the job as the window would stands
// in for the window until it lands (tests/support/peers/reinstall_entry_peer).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "platform/text.h"
#include "src/config/global_config.h"
#include "src/install/reinstall.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/product_paths.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

constexpr wchar_t kAppKey[] = L"SOFTWARE\\Morvane\\Veltris\\Veltris";
using testsupport::kUninstallKey;

class ReinstallEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().Init(L"Veltris");
    ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kAppKey, L"Version", L"3.1.0.0"));
    ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kAppKey, L"BrandCode", 10));
    const std::wstring dir = MultiInst::Instance().ComponentVersionDir(kComponentApplication, false);
    machine_.WriteFile(dir + L"\\Veltris.exe", "x");
    machine_.WriteFile(dir + L"\\VeltrisStore.exe", "x");
  }
  std::vector<std::string> Run(const std::vector<std::string>& args) {
    auto peer = testsupport::StartPeer("reinstall_entry_peer", {}, args);
    EXPECT_EQ(peer->Wait(), 0);
    std::vector<std::string> lines = peer->Lines();
    if (::testing::Test::HasFailure() || std::getenv("SHOW_LOG")) {
      std::cerr << machine_.ReadFile(L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\veltris_install.log");
    }
    return lines;
  }

  testsupport::TempMachine machine_;
  testsupport::GatewayPeer gateway_{machine_};
};

TEST_F(ReinstallEntryTest, APartiallyInstalledProductIsRepairedThroughTheWindowRoad) {
  // As an install left it: the library's digest recorded, then the library
  // lost; the store kept its backup.
  machine_.WriteFile(GetStoreUiDllPath(), "the store's ui library");
  ASSERT_TRUE(store_ui::support::RecordStoreUiDll());
  ASSERT_TRUE(std::filesystem::remove(machine_.Host(GetStoreUiDllPath())));
  machine_.WriteFile(StoreUiDllBackupPath(), "the store's ui library");
  // Silent mode asked for: a partially installed product still gets the
  // window.
  const std::vector<std::string> lines = Run({"--mode=2"});
  EXPECT_EQ(lines, (std::vector<std::string>{"front end window", "notice 1", "notice 5", "notice 7", "notice 8",
                                             "exit 0"}));
  EXPECT_EQ(machine_.ReadFile(GetStoreUiDllPath()), "the store's ui library");
  EXPECT_TRUE(RegReadString(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayVersion", L"").size() > 0)
      << "the uninstall entry is written again";
}

TEST_F(ReinstallEntryTest, ARepairThatFailsEndsWithItsCode) {
  machine_.Update([](nlohmann::json& j) { j["drives"][0]["read_only"] = true; });
  const std::vector<std::string> lines = Run({});
  EXPECT_EQ(lines, (std::vector<std::string>{"front end window", "notice 1", "notice 5", "notice 100", "exit 9"}))
      << "an error, never a completion";
}

// A product installed before the store library's digest was recorded: its
// library is there, no record. An elevated run of the installer records the
// library's digest where only administrators can change the library; the
// repair after the library was lost then takes back a backup of the same
// bytes, and still refuses one of other bytes. A run that is not elevated,
// or a library in a folder users can change, records nothing, and the
// repair makes an empty library.
struct RecordCase {
  const char* name;
  bool elevated;
  bool users_can_change_folder;
  const char* backup;
  bool recorded;
  const char* restored;
};

class RecordFoundLibraryTest : public ReinstallEntryTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordFoundLibraryTest, TheRepairAfterAnElevatedRunTakesBackTheMatchingBackup) {
  const RecordCase& c = GetParam();
  const std::string released = "the store's ui library";
  machine_.WriteFile(GetStoreUiDllPath(), released);
  machine_.WriteFile(StoreUiDllBackupPath(), c.backup);
  const std::wstring version_dir = MultiInst::Instance().ComponentVersionDir(kComponentApplication, false);
  machine_.Update([&](nlohmann::json& j) {
    j["elevated"] = c.elevated;
    if (c.users_can_change_folder) j["user_writable_folders"] = {platform::WideToUtf8(version_dir)};
  });
  ASSERT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kAppKey, L"StoreUiDllSha256", L""), L"");

  std::vector<std::string> lines = Run({});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "exit 0");
  EXPECT_EQ(machine_.ReadFile(GetStoreUiDllPath()), released) << "a run of an installed product changes nothing";
  EXPECT_EQ(!RegReadString(HKEY_LOCAL_MACHINE, kAppKey, L"StoreUiDllSha256", L"").empty(), c.recorded);

  // The library lost; the repair runs elevated.
  ASSERT_TRUE(std::filesystem::remove(machine_.Host(GetStoreUiDllPath())));
  machine_.Update([](nlohmann::json& j) { j["elevated"] = true; });
  lines = Run({});
  EXPECT_EQ(lines, (std::vector<std::string>{"front end window", "notice 1", "notice 5", "notice 7", "notice 8",
                                             "exit 0"}));
  EXPECT_EQ(machine_.ReadFile(GetStoreUiDllPath()), c.restored);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RecordFoundLibraryTest,
    ::testing::Values(RecordCase{"TheLibrarysBackup", true, false, "the store's ui library", true,
                                 "the store's ui library"},
                      RecordCase{"ABackupOfOtherBytes", true, false, "the user's own library", true, ""},
                      RecordCase{"ARunNotElevated", false, false, "the store's ui library", false, ""},
                      RecordCase{"AFolderUsersCanChange", true, true, "the store's ui library", false, ""}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

}  // namespace
