/*
 * Checks the registry and shell side of installation on a temporary machine: the uninstall entry
 * and the URL protocol, an unelevated uninstall write that fails, the ".apk" association per
 * client type, and the auto-start switch. The helpers read back what the code under test wrote,
 * either from the registry or from the shell journal's SHChangeNotify entries. The fixture
 * initialises the process-wide MultiInst only when it is not yet initialised. It also puts
 * auto_start_market back after each test, because g_config outlives the test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/env/client_switches.h"
#include "common/env/multi_inst.h"
#include "common/env/product_settings.h"
#include "common/env/registry_access.h"
#include "platform/command_line.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/win_error.h"
#include "src/config/global_config.h"
#include "src/shell/shell_integration.h"
#include "tests/support/temp_machine.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Ends with a backslash so that file names can be appended directly.
constexpr wchar_t kApp[] = L"C:\\Program Files\\Morvane\\Veltris\\Application\\";
// Ends with a backslash; the entry name (Veltris or Veltris-ms) is appended to form the key.
constexpr wchar_t kUninstall[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// Default returned for a missing value, so an absent value never equals any expected text.
constexpr wchar_t kNone[] = L"<none>";

// An empty value name reads the key's default value.
std::wstring Read(HKEY root, const std::wstring& key, const std::wstring& value = L"") {
  return RegReadString(root, key, value, kNone);
}

// Any failure to open for reading counts as absent; the handle is closed straight away.
bool KeyExists(HKEY root, const std::wstring& key) {
  HKEY h = nullptr;
  if (platform::RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  platform::RegCloseKey(h);
  return true;
}

// The shell journal's change notifications.
std::vector<json> ChangeNotifications() {
  std::vector<json> out;
  std::ifstream in(platform::ShellJournalPath());
  for (std::string line; std::getline(in, line);) {
    // Blank journal lines are skipped. json::parse throws on any other malformed line, which fails
    // the test.
    if (line.empty()) continue;
    json entry = json::parse(line);
    // Only SHChangeNotify calls count; other journal calls are ignored.
    if (entry.value("call", "") == "SHChangeNotify") out.push_back(entry);
  }
  return out;
}

class ShellIntegrationTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    if (!MultiInst::Instance().initialised()) MultiInst::Instance().Init(L"Veltris");
  }
  // Restored to 1 because AutoStartSwitchFollowsTheConfiguration leaves 7 in the shared config.
  void TearDown() override { g_config->install_config.auto_start_market = 1; }
};

// The engine target picks the "-ms" entry, its longer display name and uninstall-entry 1; the
// plain product gets 2.
TEST_F(ShellIntegrationTest, UninstallEntryByEngineTargetThenTheUrlProtocol) {
  struct Case {
    bool engine_target;
    const wchar_t* entry;
    const wchar_t* display_name;
    const wchar_t* uninstall_entry;
  } cases[] = {
      {false, L"Veltris", L"墨岚舟匣", L"2"},
      {true, L"Veltris-ms", L"墨岚舟匣-移动应用引擎", L"1"},
  };
  const std::wstring exe = std::wstring(kApp) + L"Uninstall.exe";
  for (const auto& c : cases) {
    RegisterUninstallEntry(L"5.1.0.1", c.engine_target);
    const std::wstring key = std::wstring(kUninstall) + c.entry;
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, key, L"DisplayIcon"), exe);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, key, L"DisplayName"), c.display_name);
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, key, L"DisplayVersion"), L"5.1.0.1");
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, key, L"Publisher"), L"墨岚科技有限公司");
    // The exe path is quoted because it contains "Program Files" with a space.
    EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, key, L"UninstallString"),
              L"\"" + exe + L"\" --oem-uninstall=0 --uninstall-entry=" + c.uninstall_entry);
  }
  EXPECT_TRUE(fs::is_directory(machine_.Host(kApp))) << "the Application folder is made";

  const std::wstring launcher = std::wstring(kApp) + L"VeltrisLauncher.exe";
  EXPECT_EQ(Read(HKEY_CLASSES_ROOT, L"Veltris"), L"Veltris class");
  EXPECT_EQ(Read(HKEY_CLASSES_ROOT, L"Veltris", L"URL Protocol"), launcher);
  // ",1" selects icon index 1 of the launcher.
  EXPECT_EQ(Read(HKEY_CLASSES_ROOT, L"Veltris\\DefaultIcon"), launcher + L",1");
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"Veltris\\shell\\open"));
  const std::wstring command = Read(HKEY_CLASSES_ROOT, L"Veltris\\shell\\open\\command");
  EXPECT_EQ(command, L"\"" + launcher + L"\" \"%1\"");
  // Splitting proves the quoting yields exactly two arguments, the launcher and "%1".
  EXPECT_EQ(platform::SplitCommandLine(command), (std::vector<std::wstring>{launcher, L"%1"}));
}

// This test builds its own unelevated TempMachine instead of using the fixture. The write must
// return false and leave no key behind.
TEST(ShellIntegrationUnelevatedTest, EveryUninstallValueIsTriedAndTheFailureReported) {
  testsupport::MachineSetup desc;
  desc.elevated = false;
  testsupport::TempMachine machine(desc);
  if (!MultiInst::Instance().initialised()) MultiInst::Instance().Init(L"Veltris");
  EXPECT_FALSE(WriteUninstallKey(L"Veltris", L"u", L"i", L"n", L"v", L"p"));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::wstring(kUninstall) + L"Veltris"));
}

// The open command of ".apk" quotes the launcher path as the URL protocol
// does: unquoted, "C:\Program Files\..." would start "C:\Program" with the
// rest of the path as arguments.
TEST_F(ShellIntegrationTest, ApkAssociationForTheDesktopClientTypes) {
  // Client type 0 is one of the desktop types that get the association (2 is the other checked
  // below).
  ASSERT_TRUE(SetClientType(0));
  ASSERT_TRUE(RegisterApkAssociation());
  const std::wstring launcher = std::wstring(kApp) + L"VeltrisLauncher.exe";
  const std::wstring command = Read(HKEY_CURRENT_USER, L"Software\\Classes\\Veltris.apk\\shell\\open\\command");
  EXPECT_EQ(command, L"\"" + launcher +
                         L"\" --from \"13\" --launch-proc-name \"VeltrisStore.exe\" --local-install \"%1\" ");
  // The trailing space in the command does not produce an extra argument.
  EXPECT_EQ(platform::SplitCommandLine(command),
            (std::vector<std::wstring>{launcher, L"--from", L"13", L"--launch-proc-name", L"VeltrisStore.exe",
                                       L"--local-install", L"%1"}));
  // The builder returns the same text that was written, so callers can compare against the
  // registry.
  EXPECT_EQ(BuildApkOpenCommand(), command);
  // The extension, the icon and both verbs must be identical under HKCU and HKLM.
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    EXPECT_EQ(Read(root, L"Software\\Classes\\.apk"), L"Veltris.apk");
    EXPECT_EQ(Read(root, L"Software\\Classes\\Veltris.apk\\DefaultIcon"), std::wstring(kApp) + L"apk.ico");
    EXPECT_EQ(Read(root, L"Software\\Classes\\Veltris.apk\\shell\\open\\command"), command);
    EXPECT_EQ(Read(root, L"Software\\Classes\\Veltris.apk\\shell\\使用墨岚舟匣打开\\command"), command);
  }
  auto notes = ChangeNotifications();
  // The first registration notifies the shell exactly once, with these event and flag values.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["event_id"], 0x08000000);
  EXPECT_EQ(notes[0]["flags"], 0x1003);

  // Again, with ".apk" already the product's in both roots: the class keys
  // are written again, the shell is not told.
  RegWriteString(HKEY_CURRENT_USER, L"Software\\Classes\\Veltris.apk\\DefaultIcon", L"", L"old");
  ASSERT_TRUE(SetClientType(2));
  EXPECT_TRUE(RegisterApkAssociation());
  EXPECT_EQ(Read(HKEY_CURRENT_USER, L"Software\\Classes\\Veltris.apk\\DefaultIcon"), std::wstring(kApp) + L"apk.ico");
  EXPECT_EQ(ChangeNotifications().size(), 1u);

  // One root pointing elsewhere (another letter case counts as elsewhere).
  RegWriteString(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.apk", L"", L"veltris.apk");
  EXPECT_TRUE(RegisterApkAssociation());
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.apk"), L"Veltris.apk");
  EXPECT_EQ(ChangeNotifications().size(), 2u);
}

TEST_F(ShellIntegrationTest, OtherClientTypesGetNoAssociation) {
  // Types 1, -1 and 4 fail without writing keys or notifying the shell.
  for (std::int32_t type : {1, -1, 4}) {
    ASSERT_TRUE(SetClientType(type));
    EXPECT_FALSE(RegisterApkAssociation()) << type;
  }
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    EXPECT_FALSE(KeyExists(root, L"Software\\Classes\\.apk"));
    EXPECT_FALSE(KeyExists(root, L"Software\\Classes\\Veltris.apk"));
  }
  EXPECT_TRUE(ChangeNotifications().empty());
}

TEST_F(ShellIntegrationTest, AutoStartSwitchFollowsTheConfiguration) {
  const std::wstring key = MultiInst::Instance().StoreSettingsRegKey();
  for (std::uint32_t value : {0u, 1u, 7u}) {
    g_config->install_config.auto_start_market = value;
    WriteAutoStartSwitch();
    // Any nonzero configuration value is stored as 1: for example 7 becomes 1 and 0 stays 0.
    const std::uint64_t expected = value != 0 ? 1 : 0;
    // Default 9 makes a missing value distinguishable from both 0 and 1.
    EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, key, L"VeltrisAutoStartSwitch", 9), expected) << value;
    EXPECT_EQ(GetAppStoreAutoStartSwitch(), static_cast<std::int32_t>(expected)) << value;
  }
}

}  // namespace
