/*
 * Checks the environment record in two ways. EnvInfoToJson writes a fixed set of keys with their
 * defaults and types, and dumps them compactly in key order without losing 64-bit values.
 * FillEnvInfo builds the record from a temporary machine: Windows version, processor, memory,
 * product version from the registry, install time from the install root's creation, and whether a
 * program at the store path is running. FillEnvInfoTest::Start must run first in each of these
 * tests. It builds the machine from the description, drops answers cached earlier in the process,
 * initialises MultiInst and fixes the device id source, and TearDown clears that source again.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>

#include "common/env/device_id.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/probes/env_info.h"
#include "common/process/process_utils.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/services.h"
#include "tests/support/fresh_run.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace {

TEST(EnvInfoTest, NewRecordWritesAllKeysWithTheirTypes) {
  EnvInfo e;
  auto j = EnvInfoToJson(e);
  // A default record produces exactly 30 keys. Adding a field without changing EnvInfoToJson, or
  // the reverse, changes this count.
  ASSERT_EQ(j.size(), 30u);
  EXPECT_EQ(j["client_type"], -1);
  EXPECT_EQ(j["vt_state"], -2);
  EXPECT_EQ(j["hyperv_state"], -2);
  EXPECT_EQ(j["is_support_hyperv"], 1);
  EXPECT_EQ(j["guid"], "");
  EXPECT_TRUE(j["max_disk_size"].is_number_unsigned());
  // 18446744073709551615 is 2^64 - 1. It survives only because max_disk_size is written as an
  // unsigned number and not narrowed to a signed one.
  e.max_disk_size = 18446744073709551615ull;
  e.zqx_open_time = 1700000000123ull;
  e.media_channel = "2000";
  e.cpu_model = "Intel\xc2\xae Core";
  j = EnvInfoToJson(e);
  EXPECT_EQ(j["max_disk_size"].get<std::uint64_t>(), 18446744073709551615ull);
  // Dumped compactly with sorted keys, non-ASCII text as UTF-8.
  std::string text = j.dump();
  // rfind(..., 0) == 0 checks that the dump starts with this text, which shows sorted keys and no
  // spaces.
  EXPECT_EQ(text.rfind("{\"architecture\":\"\",\"architecture_machine\":\"\",\"brix_version\":\"\",\"client_type\":-1,", 0),
            0u);
  EXPECT_NE(text.find("\"cpu_model\":\"Intel\xc2\xae Core\""), std::string::npos);
  EXPECT_NE(text.find("\"max_disk_size\":18446744073709551615"), std::string::npos);
}

class FillEnvInfoTest : public ::testing::Test {
 protected:
  void Start(const testsupport::MachineSetup& desc) {
    machine_ = std::make_unique<testsupport::TempMachine>(desc);
    // The machine is created before the run answers are forgotten and MultiInst is initialised, so
    // both work against the new machine's registry and folders.
    testsupport::ForgetRunAnswers();
    MultiInst::Instance().Init(L"Veltris");
    // Start-up names the report SDK's device id as the source.
    SetDeviceIdSource([] { return std::string("0123456789abcdef0123456789abcdef"); });
  }
  // Without this reset, later tests in the process would keep getting the fixed id.
  void TearDown() override { SetDeviceIdSource(nullptr); }
  std::unique_ptr<testsupport::TempMachine> machine_;
};

// Worked numbers: installed_kb of 8 * 1024 * 1024 = 8388608 is reported as physical_memory 8.
// Build 22631 on the default major and minor version gives "10.0.22631".
TEST_F(FillEnvInfoTest, DescribesTheMachineAndTheProduct) {
  testsupport::MachineSetup desc;
  desc.windows_build = 22631;
  desc.extra["processor"] = {{"vendor", "GenuineIntel"}, {"brand", "Intel(R) Core(TM) i5"}, {"hypervisor", false},
                             {"virtualization", true}, {"virtualization_firmware", true}};
  desc.extra["memory"] = {{"installed_kb", 8ull * 1024 * 1024}};
  Start(desc);
  // The same version is written in both roots, so main_version does not depend on which root
  // FillEnvInfo reads first.
  const std::wstring product = MultiInst::Instance().ComponentRegKey(kComponentProductData);
  RegWriteString(HKEY_LOCAL_MACHINE, product, L"Version", L"3.1.0.0");
  RegWriteString(HKEY_CURRENT_USER, product, L"Version", L"3.1.0.0");

  const EnvInfo e = FillEnvInfo();
  EXPECT_EQ(e.system_version, "10.0.22631");
  EXPECT_EQ(e.cpu_vendor, "Intel");
  EXPECT_EQ(e.cpu_model, "Intel(R) Core(TM) i5");
  EXPECT_EQ(e.physical_memory, 8);
  EXPECT_EQ(e.main_version, "3.1.0.0");
  EXPECT_EQ(e.media_channel, "2000");
  EXPECT_EQ(e.hyperv_state, 0);
  EXPECT_EQ(e.vt_state, 1);
  EXPECT_EQ(e.oem_type, 0);
  EXPECT_EQ(e.is_support_hyperv, 1);
  EXPECT_EQ(e.is_open_market, 0);
  EXPECT_EQ(e.graphics_vendor, "UNKNOWN");
  EXPECT_TRUE(e.login_openid.empty() && e.login_type.empty());
  EXPECT_EQ(e.dravi, "") << "no device-identity library";
  EXPECT_EQ(e.guid.size(), 32u) << "the report SDK's device id";
  // Every character of region must be non-lower-case, and region must not be empty.
  for (char c : e.region) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << e.region;
  EXPECT_FALSE(e.region.empty());
}

// zqx_install_time is 0 while the install root does not exist. After InstallRoot(true) it is the
// folder's creation time in seconds since the epoch, accepted within 120 seconds of now.
TEST_F(FillEnvInfoTest, InstallTimeIsTheRootFoldersCreation) {
  Start(testsupport::MachineSetup());
  const std::wstring root = L"C:\\Program Files\\Morvane\\Veltris";
  ASSERT_TRUE(MultiInst::Instance().SetInstallRoot(root));
  EXPECT_EQ(FillEnvInfo().zqx_install_time, 0u) << "the folder does not exist";
  MultiInst::Instance().InstallRoot(true);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const auto created = static_cast<long long>(FillEnvInfo().zqx_install_time);
  EXPECT_LE(std::llabs(created - now), 120) << created << " vs " << now;
}

// is_open_market follows whether a process at the store path is alive. It is 0 before launch, 1
// once the launched program has written its record, and 0 again after it is terminated and waited
// for.
TEST_F(FillEnvInfoTest, OpenMarketWhileTheStoreRuns) {
  testsupport::MachineSetup desc;
  Start(desc);
  testsupport::StandInOptions alive;
  alive.stay_alive = true;
  const std::wstring store = L"C:\\Program Files\\Morvane\\Veltris\\Application\\3.0.0.0\\VeltrisStore.exe";
  auto script = testsupport::PlaceStandIn(*machine_, store, alive);
  EXPECT_EQ(FillEnvInfo().is_open_market, 0);
  HANDLE process = LaunchProcess(store, L"");
  ASSERT_NE(process, nullptr);
  // Polls for at most 500 × 100 ms = 50 s, until the launched program proves it started.
  for (int i = 0; i < 500 && !testsupport::ReadStandInRecord(script); ++i) platform::Sleep(100);
  EXPECT_EQ(FillEnvInfo().is_open_market, 1);
  platform::TerminateProcess(process, 1);
  platform::WaitForSingleObject(process, INFINITE);
  platform::CloseHandle(process);
  EXPECT_EQ(FillEnvInfo().is_open_market, 0);
}

// On Windows 7 a processor without VMX or SVM, or of another vendor, is
// reported disabled without a driver being installed. (The processor facts
// are kept once per process: each case starts as a run of its own.)
class Windows7VtTest : public FillEnvInfoTest, public ::testing::WithParamInterface<nlohmann::json> {};

// Windows 6.1 build 7601 with each processor description must report vt_state 0 without
// registering any service, which the check on services.json shows.
TEST_P(Windows7VtTest, WithoutVirtualizationSupportNoDriverIsInstalled) {
  testsupport::MachineSetup desc;
  desc.windows_major = 6;
  desc.windows_minor = 1;
  desc.windows_build = 7601;
  desc.extra["processor"] = GetParam();
  Start(desc);
  EXPECT_EQ(FillEnvInfo().vt_state, 0);
  EXPECT_FALSE(std::filesystem::exists(machine_->root() / "services.json")) << "no service was registered";
}

// One processor has the vendor the first test maps to Intel but no virtualization. The other has a
// different vendor string and no virtualization key at all.
INSTANTIATE_TEST_SUITE_P(Processors, Windows7VtTest,
                         ::testing::Values(nlohmann::json{{"vendor", "GenuineIntel"}, {"virtualization", false},
                                                          {"hypervisor", false}},
                                           nlohmann::json{{"vendor", "CentaurHauls"}, {"hypervisor", false}}));

}  // namespace
