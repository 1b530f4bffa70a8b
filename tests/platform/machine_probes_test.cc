// The power status, the screen, the processor count and the WLAN client API
// as a staged machine answers them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/power.h"
#include "platform/screen.h"
#include "platform/system_facts.h"
#include "platform/win_error.h"
#include "platform/wlan.h"
#include "tests/support/temp_machine.h"

namespace {

using testsupport::MachineSetup;
using testsupport::TempMachine;

// Builds a setup whose extra holds one top-level section, so it is staged before the machine
// exists.
MachineSetup With(const char* key, nlohmann::json value) {
  MachineSetup desc;
  desc.extra[key] = std::move(value);
  return desc;
}

// With no power section the machine answers as a desktop on AC power: BatteryFlag 128 (no system
// battery), 255 percent and 0xFFFFFFFF lifetimes, which are the Windows values for unknown.
TEST(PowerStatusTest, DefaultIsADesktopAndStagedFieldsComeThrough) {
  TempMachine machine;
  SYSTEM_POWER_STATUS s;
  ASSERT_TRUE(platform::GetSystemPowerStatus(&s));
  EXPECT_EQ(s.ACLineStatus, 1);
  EXPECT_EQ(s.BatteryFlag, 128);
  EXPECT_EQ(s.BatteryLifePercent, 255);
  EXPECT_EQ(s.SystemStatusFlag, 0);
  EXPECT_EQ(s.BatteryLifeTime, 0xFFFFFFFFu);
  EXPECT_EQ(s.BatteryFullLifeTime, 0xFFFFFFFFu);

  // Each staged field comes through one to one, and the Update takes effect at the next call
  // without a new machine.
  machine.Update([](nlohmann::json& j) {
    j["power"] = {{"ac_line_status", 0},   {"battery_flag", 9},          {"battery_life_percent", 42},
                  {"system_status_flag", 1}, {"battery_life_time", 5400}, {"battery_full_life_time", 12000}};
  });
  ASSERT_TRUE(platform::GetSystemPowerStatus(&s));
  EXPECT_EQ(s.ACLineStatus, 0);
  EXPECT_EQ(s.BatteryFlag, 9);
  EXPECT_EQ(s.BatteryLifePercent, 42);
  EXPECT_EQ(s.SystemStatusFlag, 1);
  EXPECT_EQ(s.BatteryLifeTime, 5400u);
  EXPECT_EQ(s.BatteryFullLifeTime, 12000u);
}

TEST(PowerStatusTest, FailsWithTheStagedCodeOrANullRecord) {
  // A staged error fails the call and becomes the last error. Clearing the last error first keeps
  // a stale 31 from passing the check.
  TempMachine machine(With("power", {{"error", 31}}));
  SYSTEM_POWER_STATUS s;
  platform::SetLastError(0);
  EXPECT_FALSE(platform::GetSystemPowerStatus(&s));
  EXPECT_EQ(platform::GetLastError(), 31u);
  machine.Update([](nlohmann::json& j) { j.erase("power"); });
  // A null record fails with ERROR_INVALID_PARAMETER, also with no power section staged.
  EXPECT_FALSE(platform::GetSystemPowerStatus(nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
}

// Defaults: 96 dpi on both axes, 1920 by 1080 pixels, 527 by 296 millimetres.
TEST(ScreenTest, DeviceContextAnswersTheStagedScreen) {
  TempMachine machine;
  HDC dc = platform::GetDC(nullptr);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(platform::GetDeviceCaps(dc, LOGPIXELSX), 96);
  EXPECT_EQ(platform::GetDeviceCaps(dc, LOGPIXELSY), 96);
  EXPECT_EQ(platform::GetDeviceCaps(dc, HORZSIZE), 527);
  EXPECT_EQ(platform::GetDeviceCaps(dc, VERTSIZE), 296);
  EXPECT_EQ(platform::GetDeviceCaps(dc, HORZRES), 1920);
  EXPECT_EQ(platform::GetDeviceCaps(dc, VERTRES), 1080);
  // An index the layer does not answer gives 0.
  EXPECT_EQ(platform::GetDeviceCaps(dc, 9999), 0);
  EXPECT_EQ(platform::GetSystemMetrics(SM_CXSCREEN), 1920);
  EXPECT_EQ(platform::GetSystemMetrics(SM_CYSCREEN), 1080);

  machine.Update([](nlohmann::json& j) {
    j["screen"] = {{"width", 2560}, {"height", 1440}, {"dpi", 144}, {"width_mm", 597}, {"height_mm", 336}};
  });
  // An open context follows the machine as it is now.
  EXPECT_EQ(platform::GetDeviceCaps(dc, LOGPIXELSX), 144);
  EXPECT_EQ(platform::GetDeviceCaps(dc, HORZSIZE), 597);
  EXPECT_EQ(platform::GetDeviceCaps(dc, VERTSIZE), 336);
  EXPECT_EQ(platform::GetSystemMetrics(SM_CXSCREEN), 2560);
  EXPECT_EQ(platform::GetSystemMetrics(SM_CYSCREEN), 1440);

  // A released context answers nothing and cannot be released twice.
  EXPECT_EQ(platform::ReleaseDC(nullptr, dc), 1);
  EXPECT_EQ(platform::ReleaseDC(nullptr, dc), 0);
  EXPECT_EQ(platform::GetDeviceCaps(dc, LOGPIXELSX), 0);
  EXPECT_EQ(platform::GetDeviceCaps(nullptr, LOGPIXELSX), 0);
}

TEST(ScreenTest, NoScreenContextAndUnknownWindows) {
  // With device_context false, GetDC of the desktop fails while the screen metrics keep their
  // defaults.
  TempMachine machine(With("screen", {{"device_context", false}}));
  EXPECT_EQ(platform::GetDC(nullptr), nullptr);
  EXPECT_EQ(platform::GetSystemMetrics(SM_CXSCREEN), 1920);  // the metrics stay
  machine.Update([](nlohmann::json& j) { j.erase("screen"); });
  platform::SetLastError(0);
  // A window handle the machine never handed out gives null and ERROR_INVALID_WINDOW_HANDLE.
  EXPECT_EQ(platform::GetDC(reinterpret_cast<HWND>(0x7654321)), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

// The staged count is split into groups of 64. For 100: group 0 holds 64 and group 1 holds 100 -
// 64 = 36, while group 2 holds none. For 128, group 1 holds a full 64. ALL_PROCESSOR_GROUPS gives
// the total. A group with no processors, including any group when 0 is staged, returns 0 with
// ERROR_INVALID_PARAMETER.
TEST(ActiveProcessorCountTest, GroupsOfSixtyFour) {
  struct Case {
    unsigned staged;
    WORD group;
    DWORD expected;
  };
  const Case cases[] = {
      {8, ALL_PROCESSOR_GROUPS, 8}, {8, 0, 8},    {8, 1, 0},  {100, ALL_PROCESSOR_GROUPS, 100},
      {100, 0, 64},                 {100, 1, 36}, {100, 2, 0}, {128, 1, 64},
      {0, ALL_PROCESSOR_GROUPS, 0}, {0, 0, 0},
  };
  TempMachine machine;
  // With no processor section the count follows the host's hardware_concurrency, raised to 1
  // because that call may report 0.
  EXPECT_EQ(platform::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS),
            std::max(1u, std::thread::hardware_concurrency()));
  for (const Case& c : cases) {
    // Each case replaces the whole processor section before the call.
    machine.Update([&](nlohmann::json& j) { j["processor"] = {{"active_count", c.staged}}; });
    platform::SetLastError(0);
    EXPECT_EQ(platform::GetActiveProcessorCount(c.group), c.expected) << c.staged << " group " << c.group;
    if (c.expected == 0) {
      EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
    }
  }
}

// An open client handle closed at the end of the scope.
class WlanClient {
 public:
  // Asks for client version 2 and keeps the returned code. negotiated and handle are meaningful
  // only when open_error is ERROR_SUCCESS.
  WlanClient() { open_error = platform::WlanOpenHandle(2, nullptr, &negotiated, &handle); }
  ~WlanClient() {
    // The handle is closed only after a successful open.
    if (open_error == ERROR_SUCCESS) platform::WlanCloseHandle(handle, nullptr);
  }
  DWORD open_error = 0;
  DWORD negotiated = 0;
  HANDLE handle = nullptr;
};

TEST(WlanTest, OpenFailsWithoutTheServiceOrWithTheStagedCode) {
  struct Case {
    nlohmann::json wlan;
    DWORD expected;
  };
  // An empty section behaves as a running service. service false gives ERROR_SERVICE_NOT_ACTIVE. A
  // staged open_error comes back unchanged: 5 is ERROR_ACCESS_DENIED.
  const Case cases[] = {
      {nlohmann::json::object(), ERROR_SUCCESS},
      {{{"service", true}}, ERROR_SUCCESS},
      {{{"service", false}}, ERROR_SERVICE_NOT_ACTIVE},
      {{{"open_error", 5}}, ERROR_ACCESS_DENIED},
  };
  TempMachine machine;
  for (const Case& c : cases) {
    machine.Update([&](nlohmann::json& j) { j["wlan"] = c.wlan; });
    // A fresh client per case; it closes its handle at the end of each pass, before the next
    // Update.
    WlanClient client;
    EXPECT_EQ(client.open_error, c.expected) << c.wlan.dump();
    if (c.expected == ERROR_SUCCESS) {
      EXPECT_EQ(client.negotiated, 2u);
      EXPECT_NE(client.handle, nullptr);
    }
  }
  DWORD negotiated = 0;
  HANDLE handle = nullptr;
  // Version 3 is refused outright, while version 1 is accepted (see the last WLAN test).
  EXPECT_EQ(platform::WlanOpenHandle(3, nullptr, &negotiated, &handle), ERROR_INVALID_PARAMETER);
}

TEST(WlanTest, ListsInterfacesAndAnswersTheirConnections) {
  // Six interfaces: a named connected one, a disconnected one, one whose SSID is given as hex, one
  // with the numeric state 1 and 80 hex digits (40 octets), one whose length field claims 40, and
  // one whose query fails with the staged code 1168.
  nlohmann::json wlan = {{"interfaces",
                          {{{"description", "Intel Wi-Fi 6 AX201"}, {"state", "connected"}, {"ssid", "Home"},
                            {"profile", "Home"}},
                           {{"description", "USB adapter"}, {"state", "disconnected"}},
                           {{"state", "connected"}, {"ssid_hex", "41ff42"}},
                           {{"state", 1}, {"ssid_hex", std::string(80, 'a')}},
                           {{"state", "connected"}, {"ssid", "x"}, {"ssid_length", 40}},
                           {{"state", "connected"}, {"ssid", "y"}, {"query_error", 1168}}}}};
  TempMachine machine(With("wlan", wlan));
  WlanClient client;
  ASSERT_EQ(client.open_error, ERROR_SUCCESS);
  WLAN_INTERFACE_INFO_LIST* list = nullptr;
  ASSERT_EQ(platform::WlanEnumInterfaces(client.handle, nullptr, &list), ERROR_SUCCESS);
  ASSERT_EQ(list->dwNumberOfItems, 6u);
  const WLAN_INTERFACE_INFO* items = list->InterfaceInfo;
  EXPECT_EQ(std::wstring(items[0].strInterfaceDescription), L"Intel Wi-Fi 6 AX201");
  EXPECT_EQ(items[0].isState, wlan_interface_state_connected);
  EXPECT_EQ(items[1].isState, wlan_interface_state_disconnected);
  // The numeric state 1 reads as wlan_interface_state_connected, the value 1 of that enum.
  EXPECT_EQ(items[3].isState, wlan_interface_state_connected);
  // Each interface gets its own GUID.
  EXPECT_NE(items[0].InterfaceGuid.Data1, items[1].InterfaceGuid.Data1);

  struct Expect {
    DWORD error;
    std::string ssid;
    ULONG length;
  };
  // Hex pairs become octets: "41ff42" gives the three octets "A\xff" "B", written as two literals
  // because "\xffB" would read as a single hex escape. The 40 octets of 0xaa are cut at
  // DOT11_SSID_MAX_LENGTH, 32.
  const Expect expected[] = {
      {ERROR_SUCCESS, "Home", 4},
      {ERROR_INVALID_STATE, "", 0},
      {ERROR_SUCCESS, "A\xff" "B", 3},
      {ERROR_SUCCESS, std::string(32, '\xaa'), 32},  // the octets stop at 32
      {ERROR_SUCCESS, "x", 40},                      // a length field that overstates
      {1168, "", 0},
  };
  for (DWORD i = 0; i < list->dwNumberOfItems; ++i) {
    DWORD size = 0;
    void* data = nullptr;
    WLAN_OPCODE_VALUE_TYPE type = wlan_opcode_value_type_invalid;
    const DWORD error = platform::WlanQueryInterface(client.handle, &items[i].InterfaceGuid,
                                                     wlan_intf_opcode_current_connection, nullptr, &size, &data, &type);
    EXPECT_EQ(error, expected[i].error) << i;
    // A failed query leaves data null, so there is nothing to free.
    if (error != ERROR_SUCCESS) {
      EXPECT_EQ(data, nullptr);
      continue;
    }
    // A current-connection answer is exactly one WLAN_CONNECTION_ATTRIBUTES.
    ASSERT_EQ(size, sizeof(WLAN_CONNECTION_ATTRIBUTES));
    const auto* attributes = static_cast<const WLAN_CONNECTION_ATTRIBUTES*>(data);
    const DOT11_SSID& ssid = attributes->wlanAssociationAttributes.dot11Ssid;
    EXPECT_EQ(ssid.uSSIDLength, expected[i].length) << i;
    // The length field may overstate, as the 40 for "x" does, so the read is clamped to the
    // 32-octet array and only the expected prefix is compared.
    const std::size_t n = std::min<std::size_t>(ssid.uSSIDLength, DOT11_SSID_MAX_LENGTH);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ssid.ucSSID), n).substr(0, expected[i].ssid.size()),
              expected[i].ssid)
        << i;
    EXPECT_EQ(attributes->isState, wlan_interface_state_connected);
    EXPECT_EQ(type, wlan_opcode_value_type_query_only);
    if (i == 0) {
      EXPECT_EQ(std::wstring(attributes->strProfileName), L"Home");
    }
    // Every successful answer is released with WlanFreeMemory.
    platform::WlanFreeMemory(data);
  }

  // The state query, an unknown interface and an unknown opcode.
  DWORD size = 0;
  void* data = nullptr;
  // The state opcode answers a bare WLAN_INTERFACE_STATE; the value-type pointer may be null here.
  ASSERT_EQ(platform::WlanQueryInterface(client.handle, &items[1].InterfaceGuid, wlan_intf_opcode_interface_state,
                                         nullptr, &size, &data, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(*static_cast<WLAN_INTERFACE_STATE*>(data), wlan_interface_state_disconnected);
  platform::WlanFreeMemory(data);
  // A copy of a known GUID with its last byte changed names no staged interface.
  GUID other = items[0].InterfaceGuid;
  other.Data4[7] = 0x99;
  EXPECT_EQ(platform::WlanQueryInterface(client.handle, &other, wlan_intf_opcode_current_connection, nullptr, &size,
                                         &data, nullptr),
            ERROR_NOT_FOUND);
  // An opcode the layer does not answer draws ERROR_INVALID_PARAMETER.
  EXPECT_EQ(platform::WlanQueryInterface(client.handle, &items[0].InterfaceGuid, wlan_intf_opcode_autoconf_enabled,
                                         nullptr, &size, &data, nullptr),
            ERROR_INVALID_PARAMETER);
  // The interface list is released with the same function as the query answers.
  platform::WlanFreeMemory(list);
}

TEST(WlanTest, EnumFailuresAndClosedHandles) {
  // A staged enum_error is returned unchanged and leaves the list null. Once the wlan section is
  // erased, enumeration succeeds with zero interfaces.
  TempMachine machine(With("wlan", {{"enum_error", 1062}}));
  WLAN_INTERFACE_INFO_LIST* list = nullptr;
  {
    WlanClient client;
    ASSERT_EQ(client.open_error, ERROR_SUCCESS);
    EXPECT_EQ(platform::WlanEnumInterfaces(client.handle, nullptr, &list), 1062u);
    EXPECT_EQ(list, nullptr);
    machine.Update([](nlohmann::json& j) { j.erase("wlan"); });
    ASSERT_EQ(platform::WlanEnumInterfaces(client.handle, nullptr, &list), ERROR_SUCCESS);
    EXPECT_EQ(list->dwNumberOfItems, 0u);
    platform::WlanFreeMemory(list);
  }
  HANDLE handle = nullptr;
  DWORD negotiated = 0;
  // Version 1 is negotiated as 1.
  ASSERT_EQ(platform::WlanOpenHandle(1, nullptr, &negotiated, &handle), ERROR_SUCCESS);
  EXPECT_EQ(negotiated, 1u);
  // After the close the handle is unknown: a second close, an enumeration and a query each give
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(platform::WlanCloseHandle(handle, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(platform::WlanCloseHandle(handle, nullptr), ERROR_INVALID_HANDLE);
  list = nullptr;
  EXPECT_EQ(platform::WlanEnumInterfaces(handle, nullptr, &list), ERROR_INVALID_HANDLE);
  GUID guid;
  DWORD size = 0;
  void* data = nullptr;
  EXPECT_EQ(platform::WlanQueryInterface(handle, &guid, wlan_intf_opcode_current_connection, nullptr, &size, &data,
                                         nullptr),
            ERROR_INVALID_HANDLE);
}

// A value derived from machine.json is derived once per parse of the file,
// shared by every caller (threads too), and again once the file is read
// anew.
TEST(MachineConfigCacheTest, DerivesOncePerParseAndAgainAfterAReload) {
  testsupport::TempMachine machine;
  // The answer is staged before the cache exists, so the first derivation reads 1.
  machine.Update([](nlohmann::json& j) { j["answer"] = 1; });
  std::atomic<int> derived{0};
  // The derive function counts its own calls, which shows how often the cache derives.
  platform::MachineConfigCache<int> cache([&](const nlohmann::json& config) {
    ++derived;
    return config.value("answer", 0);
  });
  // Four threads read 100 times each; all 400 reads share one derivation.
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int k = 0; k < 100; ++k) EXPECT_EQ(*cache.Get(), 1);
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(derived.load(), 1);
  // Rewriting machine.json makes the next Get derive again; both reads after it share that one
  // derivation, so the count reaches 2.
  machine.Update([](nlohmann::json& j) { j["answer"] = 2; });
  EXPECT_EQ(*cache.Get(), 2);
  EXPECT_EQ(*cache.Get(), 2);
  EXPECT_EQ(derived.load(), 2);
}

}  // namespace
