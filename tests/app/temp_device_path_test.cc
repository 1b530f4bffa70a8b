// A whole elevated install with the person's TMP and TEMP at a device path
// (a user's program may write any text there): a device path names no
// folder on a drive, so the run does not use it, keeps its log in the
// system's temporary folder of elevated runs, and makes nothing at the
// system drive's root.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/env/registry_access.h"
#include "platform/text.h"
#include "tests/support/install_trial.h"
#include "tests/support/product_paths.h"
#include "tests/support/temp_machine.h"

// A namespace of its own: the suite is built as one unit.
namespace tempdevicepath {
namespace {

namespace fs = std::filesystem;
using platform::WideToUtf8;

constexpr wchar_t kSystemTemp[] = L"C:\\Windows\\SystemTemp";

testsupport::MachineSetup Machine() {
  testsupport::MachineSetup desc;
  desc.time_scale = 0.01;
  desc.extra["processor"] = {{"active_count", 1}};
  return desc;
}

std::set<std::string> RootOf(const testsupport::InstallTrial& t) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(t.Host(L"C:\\"))) names.insert(entry.path().filename().string());
  return names;
}

struct DeviceTempRow {
  const char* name;
  const wchar_t* temp;
};

const DeviceTempRow kRows[] = {
    {"GlobalRoot", L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\Temp"},
    {"GlobalRootThroughTheDeviceNamespace", L"\\\\.\\GLOBALROOT\\Device\\HarddiskVolume2\\Temp"},
    {"VolumeDevice", L"\\\\.\\HarddiskVolume2\\Temp"},
};

void PrintTo(const DeviceTempRow& row, std::ostream* os) { *os << row.name; }

class DeviceTempTest : public ::testing::TestWithParam<DeviceTempRow> {};

TEST_P(DeviceTempTest, AnElevatedRunDoesNotUseItAndMakesNothingAtTheDrivesRoot) {
  const DeviceTempRow& row = GetParam();
  testsupport::InstallTrial t(Machine());
  for (const wchar_t* value : {L"Environment\\TEMP", L"Environment\\TMP"}) {
    ASSERT_TRUE(testsupport::InstallTrial::Did(t.User("set-user-value", value, row.temp))) << WideToUtf8(value);
  }
  const std::set<std::string> root_before = RootOf(t);
  ASSERT_EQ(t.Run({"--engine-type=1"}), 0) << t.Log(kSystemTemp);
  t.StopStores();

  const std::string log = t.Log(kSystemTemp);
  EXPECT_NE(log.find("log start"), std::string::npos) << "the log in the system's temporary folder";
  const std::string line = "the temporary folder (TMP, TEMP) " + WideToUtf8(row.temp) + "\\ is not used";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(RegReadString(HKEY_LOCAL_MACHINE, testsupport::kAppKey, L"Version", L""), L"") << "the product is whole";
  // What the run may add at C:'s root: the folders Windows keeps there.
  const std::set<std::string> windows_keeps = {"Program Files", "Program Files (x86)", "ProgramData", "Users",
                                               "Windows"};
  for (const std::string& name : RootOf(t)) {
    if (root_before.count(name) == 0) EXPECT_EQ(windows_keeps.count(name), 1u) << name << " made at C:'s root";
  }
}

INSTANTIATE_TEST_SUITE_P(Temps, DeviceTempTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<DeviceTempRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tempdevicepath
