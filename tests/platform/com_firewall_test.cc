/*
 * Tests COM apartment counting, BSTR system strings and the firewall rule store reached through
 * INetFwPolicy2, INetFwRules and INetFwRule. The fixture initialises COM for each test and reads
 * or writes firewall_rules.json under the machine root. Each assertion can therefore check that a
 * COM call wrote through to that file at once. Rules are looked up by name without regard to case.
 * A locked rule refuses changes but can still be removed, and an unelevated machine may only read.
 * A configured policy_error makes creating the policy fail with that very code.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/com.h"
#include "platform/firewall.h"
#include "platform/win_error.h"
#include "tests/support/host_files.h"
#include "tests/support/temp_machine.h"

namespace {

using nlohmann::json;

TEST(ComApartmentTest, CountsInitialisationsAndRefusesAModeChange) {
  // This runs on its own thread so that its apartment starts uninitialised and shares no COM state
  // with other tests.
  std::thread([] {
    void* obj = nullptr;
    EXPECT_EQ(platform::CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule, &obj),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(platform::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(platform::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    // A refused mode change adds nothing to the count. Two successful initialisations and two
    // CoUninitialize calls therefore bring it back to zero, and the multithreaded init at the end
    // gets S_OK.
    EXPECT_EQ(platform::CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    platform::CoUninitialize();
    // Still initialised once: the mode stays, objects can be made.
    EXPECT_EQ(platform::CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(platform::CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule, &obj), S_OK);
    static_cast<INetFwRule*>(obj)->Release();
    // The rule class cannot hand out the policy interface, and a class ID it does not know gives
    // REGDB_E_CLASSNOTREG.
    EXPECT_EQ(platform::CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2, &obj),
              E_NOINTERFACE);
    GUID other{1, 2, 3, {4}};
    EXPECT_EQ(platform::CoCreateInstance(other, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule, &obj),
              REGDB_E_CLASSNOTREG);
    platform::CoUninitialize();
    EXPECT_EQ(platform::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    platform::CoUninitialize();
  }).join();
}

TEST(ComApartmentTest, SystemStringsKeepTheirLength) {
  BSTR s = platform::SysAllocString(L"abc\u00e9");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::wstring(s), L"abc\u00e9");
  // The length counts wide characters, so the accented letter counts as one and the total is 4.
  EXPECT_EQ(platform::SysStringLen(s), 4u);
  platform::SysFreeString(s);
  // A null source gives a null string, and freeing null is allowed.
  EXPECT_EQ(platform::SysAllocString(nullptr), nullptr);
  platform::SysFreeString(nullptr);
}

// Each test gets a machine from MachineTest and a multithreaded apartment; TearDown balances the
// SetUp initialisation.
class FirewallStoreTest : public testsupport::MachineTest {
 protected:
  // SUCCEEDED also accepts S_FALSE, so this still passes if the thread was already initialised in
  // the same mode.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(platform::CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override { platform::CoUninitialize(); }

  // Creates the policy, takes its rules collection and releases the policy. The caller owns the
  // returned reference and must Release it.
  INetFwRules* Rules() {
    INetFwPolicy2* policy = nullptr;
    EXPECT_EQ(platform::CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                                         reinterpret_cast<void**>(&policy)),
              S_OK);
    INetFwRules* rules = nullptr;
    EXPECT_EQ(policy->get_Rules(&rules), S_OK);
    policy->Release();
    return rules;
  }
  // The file is parsed anew on each call, so every read shows the store's latest write.
  json Stored() {
    return json::parse(testsupport::Slurp(machine_.root() / "firewall_rules.json"));
  }
  // Writes the file as {"rules": [...]}. This must happen before Rules() so the store starts from
  // these rules.
  void Stage(const json& rules) {
    std::ofstream(machine_.root() / "firewall_rules.json") << json{{"rules", rules}}.dump();
  }
};

TEST_F(FirewallStoreTest, AddedRulesAreStoredAndViewsWriteThrough) {
  INetFwRules* rules = Rules();
  BSTR name = platform::SysAllocString(L"Example Rule");
  INetFwRule* found = nullptr;
  // A missing name gives HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) and leaves the out pointer null.
  EXPECT_EQ(rules->Item(name, &found), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(found, nullptr);

  INetFwRule* rule = nullptr;
  ASSERT_EQ(platform::CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                                       reinterpret_cast<void**>(&rule)),
            S_OK);
  EXPECT_EQ(rules->Add(rule), E_INVALIDARG);  // no name yet
  BSTR app = platform::SysAllocString(L"C:\\Apps\\tool.exe");
  rule->put_Name(name);
  rule->put_ApplicationName(app);
  EXPECT_EQ(rules->Add(rule), S_OK);
  rule->Release();

  // A rule given only a name and application is stored with action 1, direction 1 and enabled
  // false.
  json stored = Stored()["rules"];
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["name"], "Example Rule");
  EXPECT_EQ(stored[0]["application_name"], "C:\\Apps\\tool.exe");
  EXPECT_EQ(stored[0]["action"], 1);
  EXPECT_EQ(stored[0]["direction"], 1);
  EXPECT_EQ(stored[0]["enabled"], false);

  BSTR lower = platform::SysAllocString(L"example RULE");
  // The lookup finds the rule despite the different case. A change made through the returned view
  // is written to the file at once.
  ASSERT_EQ(rules->Item(lower, &found), S_OK);
  EXPECT_EQ(found->put_Enabled(VARIANT_TRUE), S_OK);
  EXPECT_EQ(Stored()["rules"][0]["enabled"], true);
  long count = 0;
  EXPECT_EQ(rules->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);

  EXPECT_EQ(rules->Remove(lower), S_OK);
  EXPECT_EQ(Stored()["rules"].size(), 0u);
  VARIANT_BOOL enabled = 0;
  // The held view still exists but its rule is gone, so reading through it gives
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(found->get_Enabled(&enabled), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(rules->Remove(lower), S_OK);  // nothing to remove is fine
  found->Release();
  rules->Release();
  platform::SysFreeString(name);
  platform::SysFreeString(lower);
  platform::SysFreeString(app);
}

TEST_F(FirewallStoreTest, LockedRulesRefuseChangesButCanBeRemoved) {
  // The locked flag comes only from the staged file.
  Stage(json::array({{{"name", "Managed"}, {"application_name", "C:\\a.exe"}, {"enabled", false}, {"locked", true}}}));
  INetFwRules* rules = Rules();
  BSTR name = platform::SysAllocString(L"Managed");
  INetFwRule* rule = nullptr;
  ASSERT_EQ(rules->Item(name, &rule), S_OK);
  BSTR app = nullptr;
  EXPECT_EQ(rule->get_ApplicationName(&app), S_OK);
  EXPECT_EQ(std::wstring(app), L"C:\\a.exe");
  platform::SysFreeString(app);
  // The change is refused, and the next line confirms the file kept the old value.
  EXPECT_EQ(rule->put_Enabled(VARIANT_TRUE), E_ACCESSDENIED);
  EXPECT_EQ(Stored()["rules"][0]["enabled"], false);
  EXPECT_EQ(rules->Remove(name), S_OK);
  EXPECT_TRUE(Stored()["rules"].empty());
  rule->Release();
  rules->Release();
  platform::SysFreeString(name);
}

TEST_F(FirewallStoreTest, StoppedServiceAndMissingRightsFailAsWindowsDoes) {
  Stage(json::array({{{"name", "R"}, {"enabled", true}}}));
  // Without elevation, changes are denied: Remove and put_Enabled return E_ACCESSDENIED and the
  // file is left as staged.
  machine_.Update([](json& c) { c["elevated"] = false; });
  INetFwRules* rules = Rules();
  BSTR name = platform::SysAllocString(L"R");
  EXPECT_EQ(rules->Remove(name), E_ACCESSDENIED);
  INetFwRule* rule = nullptr;
  ASSERT_EQ(rules->Item(name, &rule), S_OK);  // reading needs no rights
  EXPECT_EQ(rule->put_Enabled(VARIANT_FALSE), E_ACCESSDENIED);
  rule->Release();
  rules->Release();
  platform::SysFreeString(name);
  EXPECT_EQ(Stored()["rules"][0]["enabled"], true);

  // The configured code is returned as is by CoCreateInstance for the policy, and the out pointer
  // stays null.
  machine_.Update([](json& c) { c["firewall"] = {{"policy_error", 0x800706D9u}}; });
  void* policy = nullptr;
  EXPECT_EQ(platform::CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2, &policy),
            static_cast<HRESULT>(0x800706D9u));
  EXPECT_EQ(policy, nullptr);
}

}  // namespace
