// Display adapters as EnumDisplayDevices and the SetupAPI device list give
// them, answered from machine.json's "display_adapters".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/display_devices.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

using testsupport::MachineSetup;
using testsupport::TempMachine;

// Two adapters: the first lists its hardware ids as an array, names a driver key and has two
// outputs; the second gives one hardware id string, no driver and no output count. The tests below
// find three outputs in all, so an adapter without "outputs" counts as one.
MachineSetup TwoAdapters() {
  MachineSetup desc;
  desc.extra["display_adapters"] = {
      {{"description", "NVIDIA GeForce RTX 4060"},
       {"hardware_id", {"PCI\\VEN_10DE&DEV_2882&SUBSYS_00000000", "PCI\\VEN_10DE&DEV_2882"}},
       {"driver", "{4d36e968-e325-11ce-bfc1-08002be10318}\\0001"},
       {"outputs", 2}},
      {{"description", "Intel(R) UHD Graphics 770"}, {"hardware_id", "PCI\\VEN_8086&DEV_4680"}},
  };
  return desc;
}

// Property bytes (UTF-16LE) as wide texts split at terminators.
std::vector<std::wstring> Texts(const BYTE* data, DWORD size) {
  std::wstring all = platform::Utf16LeBytesToWide(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<std::wstring> out;
  std::wstring current;
  for (wchar_t c : all) {
    if (c == L'\0') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return out;
}

TEST(DisplayDevicesTest, EnumDisplayDevicesListsEveryOutputWithItsAdaptersName) {
  TempMachine machine(TwoAdapters());
  std::vector<std::wstring> names, strings;
  DISPLAY_DEVICEW device;
  DWORD index = 0;
  // With EDD_GET_DEVICE_INTERFACE_NAME each DeviceID is an interface path starting with
  // \\?\PCI#VEN_; the loop stops at the first index the call refuses, so index ends equal to the
  // number of outputs.
  for (; platform::EnumDisplayDevicesW(nullptr, index, &device, EDD_GET_DEVICE_INTERFACE_NAME); ++index) {
    names.push_back(device.DeviceName);
    strings.push_back(device.DeviceString);
    EXPECT_NE(device.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, 0u);
    // Every output is attached to the desktop, but only the first one, index 0, carries the
    // primary flag.
    EXPECT_EQ((device.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) != 0, index == 0);
    EXPECT_EQ(std::wstring(device.DeviceID).rfind(L"\\\\?\\PCI#VEN_", 0), 0u) << device.DeviceID;
    // Cleared before the next call so each entry is checked from an empty structure.
    device = DISPLAY_DEVICEW();
  }
  EXPECT_EQ(index, 3u);
  // Names number the outputs from 1 across adapters in list order, and both outputs of the first
  // adapter repeat its description.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"\\\\.\\DISPLAY1", L"\\\\.\\DISPLAY2", L"\\\\.\\DISPLAY3"}));
  EXPECT_EQ(strings, (std::vector<std::wstring>{L"NVIDIA GeForce RTX 4060", L"NVIDIA GeForce RTX 4060",
                                                L"Intel(R) UHD Graphics 770"}));

  // Without the flag the id is the hardware id; the ANSI twin agrees.
  DISPLAY_DEVICEA ansi;
  // Index 2 is the third output, the second adapter's only one; with flags 0 its DeviceID is the
  // staged hardware id string as given.
  ASSERT_TRUE(platform::EnumDisplayDevicesA(nullptr, 2, &ansi, 0));
  EXPECT_STREQ(ansi.DeviceString, "Intel(R) UHD Graphics 770");
  EXPECT_STREQ(ansi.DeviceID, "PCI\\VEN_8086&DEV_4680");

  // A monitor query, a short structure and the end of the list all fail.
  EXPECT_FALSE(platform::EnumDisplayDevicesW(L"\\\\.\\DISPLAY1", 0, &device, 0));
  device.cb = 8;
  EXPECT_FALSE(platform::EnumDisplayDevicesW(nullptr, 0, &device, 0));
  device = DISPLAY_DEVICEW();
  EXPECT_FALSE(platform::EnumDisplayDevicesW(nullptr, 3, &device, 0));
}

TEST(DisplayDevicesTest, SetupApiGivesTheDisplayClassWithItsProperties) {
  TempMachine machine(TwoAdapters());
  HDEVINFO list = platform::SetupDiGetClassDevsW(&GUID_DEVCLASS_DISPLAY, nullptr, nullptr, DIGCF_PRESENT);
  ASSERT_NE(list, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA device;
  // The device list holds one entry per adapter, not per output: index 1 is the last and index 2
  // ends the list, although EnumDisplayDevices saw three outputs.
  ASSERT_TRUE(platform::SetupDiEnumDeviceInfo(list, 0, &device));
  EXPECT_TRUE(device.ClassGuid == GUID_DEVCLASS_DISPLAY);

  BYTE buffer[4096] = {};
  DWORD type = 0, required = 0;
  ASSERT_TRUE(platform::SetupDiGetDeviceRegistryPropertyW(list, &device, SPDRP_DEVICEDESC, &type, buffer,
                                                          sizeof(buffer), &required));
  // A single staged string comes back as REG_SZ and a JSON array of ids as REG_MULTI_SZ; required
  // is the byte count written, which Texts splits.
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(Texts(buffer, required), std::vector<std::wstring>{L"NVIDIA GeForce RTX 4060"});
  ASSERT_TRUE(platform::SetupDiGetDeviceRegistryPropertyW(list, &device, SPDRP_HARDWAREID, &type, buffer,
                                                          sizeof(buffer), &required));
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(Texts(buffer, required), (std::vector<std::wstring>{L"PCI\\VEN_10DE&DEV_2882&SUBSYS_00000000",
                                                                  L"PCI\\VEN_10DE&DEV_2882"}));
  // Too small a buffer says how much is needed.
  EXPECT_FALSE(platform::SetupDiGetDeviceRegistryPropertyW(list, &device, SPDRP_DRIVER, &type, buffer, 4, &required));
  EXPECT_EQ(platform::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Passing exactly the byte count reported by the failed call succeeds, so that count includes
  // the terminator Texts relies on.
  ASSERT_TRUE(platform::SetupDiGetDeviceRegistryPropertyW(list, &device, SPDRP_DRIVER, &type, buffer, required,
                                                          &required));
  EXPECT_EQ(Texts(buffer, required), std::vector<std::wstring>{L"{4d36e968-e325-11ce-bfc1-08002be10318}\\0001"});

  // The second adapter has no driver key.
  device = SP_DEVINFO_DATA();
  ASSERT_TRUE(platform::SetupDiEnumDeviceInfo(list, 1, &device));
  EXPECT_FALSE(platform::SetupDiGetDeviceRegistryPropertyW(list, &device, SPDRP_DRIVER, &type, buffer,
                                                           sizeof(buffer), &required));
  // A property the adapter's entry does not stage fails with ERROR_INVALID_DATA rather than giving
  // an empty result.
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_DATA);
  EXPECT_FALSE(platform::SetupDiEnumDeviceInfo(list, 2, &device));
  EXPECT_EQ(platform::GetLastError(), ERROR_NO_MORE_ITEMS);
  // A cbSize of 4 is too small for SP_DEVINFO_DATA and is refused even for the valid index 0.
  device.cbSize = 4;
  EXPECT_FALSE(platform::SetupDiEnumDeviceInfo(list, 0, &device));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_USER_BUFFER);
  EXPECT_TRUE(platform::SetupDiDestroyDeviceInfoList(list));
  // A list handle can be destroyed once; the second call on it fails.
  EXPECT_FALSE(platform::SetupDiDestroyDeviceInfoList(list));
}

TEST(DisplayDevicesTest, AnotherClassOrNoAdaptersGiveAnEmptyList) {
  TempMachine machine;  // no "display_adapters"
  DISPLAY_DEVICEW display;
  EXPECT_FALSE(platform::EnumDisplayDevicesW(nullptr, 0, &display, 0));
  // A class GUID other than the display class; its list is valid but empty as well.
  const GUID other = {0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
  for (const GUID* guid : {&GUID_DEVCLASS_DISPLAY, &other}) {
    HDEVINFO list = platform::SetupDiGetClassDevsW(guid, nullptr, nullptr, DIGCF_PRESENT);
    ASSERT_NE(list, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA device;
    EXPECT_FALSE(platform::SetupDiEnumDeviceInfo(list, 0, &device));
    EXPECT_EQ(platform::GetLastError(), ERROR_NO_MORE_ITEMS);
    // The return is not checked here; the double-destroy rule is covered in the test above.
    platform::SetupDiDestroyDeviceInfoList(list);
  }
  // Only the DIGCF_PRESENT form is served; asking for device interfaces fails with
  // ERROR_INVALID_FLAGS instead of returning a list.
  EXPECT_EQ(platform::SetupDiGetClassDevsW(&GUID_DEVCLASS_DISPLAY, nullptr, nullptr, DIGCF_DEVICEINTERFACE),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_FLAGS);
}

}  // namespace
