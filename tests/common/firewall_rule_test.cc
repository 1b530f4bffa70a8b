/*
 * Drives AddFirewallRule, RemoveFirewallRule and ProgramFirewallRule against the temporary
 * machine's firewall, whose rules live in firewall_rules.json under the machine root. Stage writes
 * that file before a call and Rules reads it back afterwards. Rules are found by name: adding
 * refreshes only the path and enabled state of an existing rule, replaces a rule that cannot be
 * refreshed, and leaves rules with other names untouched in place. Further tests cover a policy
 * error or missing elevation leaving the file untouched, the caller's COM apartment surviving the
 * calls, and ProgramFirewallRule keeping the program's file open against rename, delete and write
 * until the rule is removed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/system/firewall_rule.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

using nlohmann::json;

const wchar_t kName[] = L"Veltris Installer";
const wchar_t kExe[] = L"C:\\Users\\User\\Downloads\\VeltrisInstaller.exe";

class FirewallRuleTest : public testsupport::MachineTest {
 protected:
  // With no file the firewall has never been written, so an empty array is returned rather than an
  // error.
  json Rules() {
    std::ifstream in(machine_.root() / "firewall_rules.json");
    if (!in) return json::array();
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str())["rules"];
  }
  // Replaces the whole file, so each test starts from exactly the rules it stages.
  void Stage(const json& rules) {
    std::ofstream(machine_.root() / "firewall_rules.json") << json{{"rules", rules}}.dump();
  }
  // Direction and protocol are the same fixed values in every staged rule. Only name, path,
  // enabled state, action and profiles vary.
  static json Rule(const std::string& name, const std::string& app, bool enabled, int action = 1,
                   long profiles = 0x7FFFFFFF) {
    return json{{"name", name}, {"application_name", app}, {"enabled", enabled}, {"action", action},
                {"profiles", profiles}, {"direction", 1}, {"protocol", 256}};
  }
};

TEST_F(FirewallRuleTest, AddsANewAllowRuleForAllProfiles) {
  AddFirewallRule(kName, kExe);
  json rules = Rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["name"], "Veltris Installer");
  EXPECT_EQ(rules[0]["application_name"], "C:\\Users\\User\\Downloads\\VeltrisInstaller.exe");
  EXPECT_EQ(rules[0]["action"], 1);
  EXPECT_EQ(rules[0]["profiles"], 0x7FFFFFFF);
  EXPECT_EQ(rules[0]["enabled"], true);
  // Adding again finds and keeps it.
  AddFirewallRule(kName, kExe);
  EXPECT_EQ(Rules().size(), 1u);
}

TEST_F(FirewallRuleTest, RefreshesAnExistingRuleInPlace) {
  // Another path, disabled, blocking, one profile: path and state are fixed,
  // action and profiles stay as they were; no second rule.
  Stage(json::array({Rule("Other", "C:\\x.exe", true), Rule("Veltris Installer", "C:\\Old\\setup.exe", false, 0, 4)}));
  AddFirewallRule(kName, kExe);
  json rules = Rules();
  ASSERT_EQ(rules.size(), 2u);
  // The rule named Other keeps both its place and its content.
  EXPECT_EQ(rules[0]["application_name"], "C:\\x.exe");
  EXPECT_EQ(rules[1]["application_name"], "C:\\Users\\User\\Downloads\\VeltrisInstaller.exe");
  EXPECT_EQ(rules[1]["enabled"], true);
  EXPECT_EQ(rules[1]["action"], 0);
  EXPECT_EQ(rules[1]["profiles"], 4);

  // A correct rule stays exactly as it is; a path differing only in case is
  // another path.
  json before = Rules();
  AddFirewallRule(kName, kExe);
  EXPECT_EQ(Rules(), before);
  AddFirewallRule(kName, L"c:\\users\\user\\downloads\\veltrisinstaller.exe");
  EXPECT_EQ(Rules()[1]["application_name"], "c:\\users\\user\\downloads\\veltrisinstaller.exe");
}

TEST_F(FirewallRuleTest, ARuleThatCannotBeRefreshedIsReplaced) {
  // The locked mark makes the staged rule one that cannot be refreshed. The add then replaces it
  // with a new rule, which is why the action comes back as 1 and the mark is gone.
  json locked = Rule("Veltris Installer", "C:\\Old\\setup.exe", false, 0);
  locked["locked"] = true;
  Stage(json::array({locked}));
  AddFirewallRule(kName, kExe);
  json rules = Rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_FALSE(rules[0].contains("locked"));
  EXPECT_EQ(rules[0]["application_name"], "C:\\Users\\User\\Downloads\\VeltrisInstaller.exe");
  EXPECT_EQ(rules[0]["action"], 1);
  EXPECT_EQ(rules[0]["enabled"], true);
}

TEST_F(FirewallRuleTest, RemovesOnlyThatRuleAndToleratesItsAbsence) {
  Stage(json::array({Rule("Other", "C:\\x.exe", true)}));
  // Removing a name that is absent leaves the other rule and does not fail.
  RemoveFirewallRule(kName);
  EXPECT_EQ(Rules().size(), 1u);
  AddFirewallRule(kName, kExe);
  EXPECT_EQ(Rules().size(), 2u);
  RemoveFirewallRule(kName);
  json rules = Rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["name"], "Other");
}

TEST_F(FirewallRuleTest, FailuresLeaveTheFirewallAsItWas) {
  // With a policy error set on the machine, or when not elevated, the add writes nothing, so the
  // file never appears.
  machine_.Update([](json& c) { c["firewall"] = {{"policy_error", 0x800706D9u}}; });
  AddFirewallRule(kName, kExe);
  EXPECT_TRUE(Rules().empty());
  machine_.Update([](json& c) {
    c.erase("firewall");
    c["elevated"] = false;
  });
  AddFirewallRule(kName, kExe);
  EXPECT_TRUE(Rules().empty());
}

// After an add on an apartment-threaded thread, a multithreaded init still fails with
// RPC_E_CHANGED_MODE, so the thread's apartment was not changed. A single CoUninitialize is then
// enough for a multithreaded init to succeed, so the call left the thread's COM count as it found
// it.
TEST_F(FirewallRuleTest, WorksOnASingleThreadedApartmentAndLeavesItInitialised) {
  std::thread([&] {
    ASSERT_EQ(platform::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    AddFirewallRule(kName, kExe);
    // Still the thread's own single-threaded apartment, counted once.
    EXPECT_EQ(platform::CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    RemoveFirewallRule(kName);
    platform::CoUninitialize();
    EXPECT_EQ(platform::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    platform::CoUninitialize();
  }).join();
  EXPECT_TRUE(Rules().empty());
  // A thread without COM: each call brackets its own.
  std::thread([&] {
    AddFirewallRule(kName, kExe);
    // S_OK here, and not S_FALSE, shows that the add released the COM it started on a thread that
    // had none.
    EXPECT_EQ(platform::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    platform::CoUninitialize();
  }).join();
  EXPECT_EQ(Rules().size(), 1u);
}

// The program's rule holds the program's file while it stands: no rename,
// delete or write (here from this process; tests/app's entry test races a
// user's program), the rule removed before the file is let go. A program
// that cannot be held gets no rule, and the rule an earlier run left goes.
TEST_F(FirewallRuleTest, TheProgramsFileIsHeldWhileItsRuleStands) {
  // A disabled rule under the same name, as an earlier run could leave it. Add must remove or
  // replace it in both halves of the test.
  const json left_behind = Rule("Veltris Installer", "C:\\Old\\setup.exe", false);
  const std::wstring aside = std::wstring(kExe) + L".away";
  machine_.WriteFile(kExe, "the installer");
  Stage(json::array({left_behind}));
  {
    ProgramFirewallRule rule;
    ASSERT_EQ(rule.Add(kName, kExe), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(rule.held());
    json rules = Rules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0]["application_name"], "C:\\Users\\User\\Downloads\\VeltrisInstaller.exe");
    EXPECT_EQ(rules[0]["enabled"], true);

    // Even full share flags on the write open fail, and rename and delete fail too, each with
    // ERROR_SHARING_VIOLATION, while the content stays unchanged.
    EXPECT_FALSE(platform::MoveFileExW(kExe, aside.c_str(), 0));
    EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(platform::DeleteFileW(kExe));
    EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(platform::CreateFileW(kExe, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(machine_.ReadFile(kExe), "the installer");

    // Remove takes the rule away and lets go of the file. The rename that then succeeds is undone
    // so the second half starts from the same file.
    rule.Remove();
    EXPECT_FALSE(rule.held());
    EXPECT_TRUE(Rules().empty());
    EXPECT_TRUE(platform::MoveFileExW(kExe, aside.c_str(), 0)) << "let go with the rule";
    EXPECT_TRUE(platform::MoveFileExW(aside.c_str(), kExe, 0));
  }

  Stage(json::array({left_behind}));
  // A program that does not exist cannot be held. Add returns ERROR_FILE_NOT_FOUND, holds nothing
  // and also removes the staged left-over rule.
  ProgramFirewallRule missing;
  EXPECT_EQ(missing.Add(kName, L"C:\\Users\\User\\Downloads\\Missing.exe"),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(missing.held());
  EXPECT_TRUE(Rules().empty()) << "no rule names a program that is not held";
}

}  // namespace
