// Installer state to the SDK process, the uninstaller started for a
// cancelled install, and the program's icon written as an icon file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/env/multi_inst.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "src/shell/installer_state.h"
#include "tests/support/host_files.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class InstallerStateTest : public testsupport::MachineTest {
 protected:
  InstallerStateTest() { MultiInst::Instance().Init(L"Veltris"); }
};

TEST_F(InstallerStateTest, TheStateTravelsAsAJsonTextToTheSdkProcess) {
  testsupport::SpawnedPeer sdk(testsupport::BuiltProgram("tools/vipc"), {"listen", "--kind", "20001"});
  auto ready = sdk.ReadLine();
  ASSERT_TRUE(ready && ready->rfind("# listening", 0) == 0);
  SendInstallerState("start_install", "Tolvern");
  SendInstallerState("end_install", "Tolvern", 4242);
  // The listener handles each packet on a thread of its own and may print
  // them in either order: they are taken in the order they were sent.
  std::vector<json> packets;
  for (int i = 0; i < 2; ++i) {
    auto line = sdk.ReadLine();
    ASSERT_TRUE(line);
    packets.push_back(json::parse(*line));
  }
  std::sort(packets.begin(), packets.end(), [](const json& a, const json& b) {
    return a.value("send_time_us", std::int64_t{0}) < b.value("send_time_us", std::int64_t{0});
  });
  const char* expected[] = {R"({"product_id":"Tolvern","state":"start_install"})",
                            R"({"hwnd":4242,"product_id":"Tolvern","state":"end_install"})"};
  for (int i = 0; i < 2; ++i) {
    const json& packet = packets[i];
    EXPECT_EQ(packet["msg_id"], 80005);
    EXPECT_EQ(packet["handle_self_ipc"], true);
    ASSERT_TRUE(packet["data"].is_string()) << "the data is the record's text";
    EXPECT_EQ(packet["data"], expected[i]);
  }
  sdk.Kill(SIGTERM);
}

TEST_F(InstallerStateTest, TheUninstallerIsStartedWithTheCancelOptionsWhenItIsThere) {
  Uninstall();  // none installed: nothing starts
  const std::wstring folder = MultiInst::Instance().ComponentDir(kComponentApplication, false);
  auto script = testsupport::PlaceStandIn(machine_, folder + L"\\Uninstall.exe");
  Uninstall();
  std::optional<testsupport::StandInRecord> record;
  for (int i = 0; i < 30000 && !record; ++i) {
    record = testsupport::ReadStandInRecord(script);
    if (!record) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(record);
  EXPECT_EQ(record->arguments, (std::vector<std::string>{"--cancel-install", "1", "--force-uninstall", "1"}));
  EXPECT_EQ(record->cwd, fs::canonical(machine_.Host(folder)));
}

// The program's icon group comes back as the icon file it was built from:
// header, directory with contiguous offsets, the images in order.
TEST_F(InstallerStateTest, TheIconIsWrittenAsTheIconFile) {
  const std::wstring path = L"C:\\out\\app.ico";
  fs::create_directories(machine_.Host(L"C:\\out"));
  HANDLE file = platform::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ReleaseIconResource(file);
  platform::CloseHandle(file);
  EXPECT_EQ(machine_.ReadFile(path), testsupport::Slurp(fs::path(TEST_SOURCE_DIR) / "src/app/veltris.ico"));
}

}  // namespace
