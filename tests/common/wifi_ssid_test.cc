/*
 * Stages a Wi-Fi setup on a temporary machine for each case, reads the SSID once through
 * GetWifiSsid() and once through a WifiSsid object, and checks that both give the same text. The
 * process log captured around both reads must hold exactly the case's "WifiSsid" failure messages,
 * once per read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/probes/env_info.h"
#include "tests/support/process_log.h"
#include "tests/support/temp_machine.h"

namespace {

// Takes the fields by value and only adds the state, so an "ssid" or "query_error" in them is
// kept.
nlohmann::json Connected(nlohmann::json fields) {
  fields["state"] = "connected";
  return fields;
}

TEST(WifiSsidTest, LastConnectedInterfaceWinsAndFailuresAreLogged) {
  struct Case {
    const char* name;
    nlohmann::json wlan;  // null: no "wlan" staged
    std::string ssid;
    std::vector<std::string> log;
  };
  // A default json is null, which the staging step below turns into removing "wlan" altogether.
  const nlohmann::json none;
  const Case cases[] = {
      {"service running, no interface", none, "", {}},
      {"no WLAN service", {{"service", false}}, "", {"WlanOpenHandle failed with error: 1062"}},
      {"open refused", {{"open_error", 5}}, "", {"WlanOpenHandle failed with error: 5"}},
      {"interface list fails", {{"enum_error", 1168}}, "", {"WlanEnumInterfaces failed with error: 1168"}},
      {"nothing connected",
       {{"interfaces", {{{"state", "disconnected"}, {"ssid", "Cafe"}}, {{"state", "associating"}, {"ssid", "B"}}}}},
       "",
       {}},
      {"one connected", {{"interfaces", {Connected({{"ssid", "Home Net"}})}}}, "Home Net", {}},
      {"last connected wins",
       {{"interfaces",
         {Connected({{"ssid", "Home"}}), Connected({{"ssid", "Office"}}), {{"state", "disconnected"}, {"ssid", "C"}}}}},
       "Office",
       {}},
      {"a failed query is skipped",
       {{"interfaces", {Connected({{"ssid", "Home"}}), Connected({{"ssid", "Lab"}, {"query_error", 1168}})}}},
       "Home",
       {"WlanQueryInterface failed with error: 1168"}},
      {"every query fails",
       {{"interfaces", {Connected({{"query_error", 87}}), Connected({{"query_error", 1062}})}}},
       "",
       {"WlanQueryInterface failed with error: 87", "WlanQueryInterface failed with error: 1062"}},
      {"an empty SSID of a later interface overwrites",
       {{"interfaces", {Connected({{"ssid", "Home"}}), Connected({{"ssid", ""}})}}},
       "",
       {}},
      {"UTF-8 is kept", {{"interfaces", {Connected({{"ssid", "\xE5\xAE\xB6 Wi-Fi"}})}}}, "\xE5\xAE\xB6 Wi-Fi", {}},
      {"bytes that are not UTF-8 are replaced",
       {{"interfaces", {Connected({{"ssid_hex", "41ff42c3"}})}}},
       "A\xEF\xBF\xBD" "B\xEF\xBF\xBD",
       {}},
      {"a length field over 32 reads 32 octets",
       {{"interfaces", {Connected({{"ssid", std::string(32, 'w')}, {"ssid_length", 4000}})}}},
       std::string(32, 'w'),
       {}},
  };
  // One machine serves every case: each Update either replaces "wlan" or erases it, so no case's
  // interfaces carry over to the next.
  testsupport::TempMachine machine;
  for (const Case& c : cases) {
    machine.Update([&](nlohmann::json& j) {
      if (c.wlan.is_null()) {
        j.erase("wlan");
      } else {
        j["wlan"] = c.wlan;
      }
    });
    // Opened after the staging, so Finish returns only the lines of this case's two reads.
    testsupport::ProcessLog log(machine, "wifi_test");
    EXPECT_EQ(GetWifiSsid(), c.ssid) << c.name;
    WifiSsid wifi;
    EXPECT_EQ(wifi.ssid(), c.ssid) << c.name;
    const std::string text = log.Finish();
    std::vector<std::string> expected;
    // Both reads log their own failures, in order: "every query fails" expects four lines, 87,
    // 1062, 87, 1062.
    for (int twice = 0; twice < 2; ++twice) expected.insert(expected.end(), c.log.begin(), c.log.end());
    // The whole log text is printed on a mismatch to show any messages outside "WifiSsid".
    EXPECT_EQ(testsupport::ProcessLog::Messages(text, "WifiSsid"), expected) << c.name << "\n" << text;
  }
}

}  // namespace
