// Display adapters: EnumDisplayDevicesA/W and the SetupAPI device list of
// the display class, both answered from machine.json's "display_adapters":
// a list of {"description": the adapter's name (DeviceString, the device
// description), "hardware_id": a text or a list of texts (SPDRP_HARDWAREID),
// "driver": its driver key below the class key
// ("{4d36e968-e325-11ce-bfc1-08002be10318}\0000", SPDRP_DRIVER), "outputs":
// how many display outputs EnumDisplayDevices lists for it (default 1; each
// output repeats the adapter's name, as Windows does)}. No key: no adapter.
// The driver key's values ("DriverDate", "DriverVersion") are the registry's,
// under HKLM\SYSTEM\CurrentControlSet\Control\Class.
#pragma once

#include <cstdint>

#include "platform/random.h"
#include "platform/win_types.h"

constexpr DWORD EDD_GET_DEVICE_INTERFACE_NAME = 0x00000001;
constexpr DWORD DISPLAY_DEVICE_ATTACHED_TO_DESKTOP = 0x00000001;
constexpr DWORD DISPLAY_DEVICE_PRIMARY_DEVICE = 0x00000004;

struct DISPLAY_DEVICEW {
  DWORD cb = sizeof(DISPLAY_DEVICEW);
  wchar_t DeviceName[32] = {};
  wchar_t DeviceString[128] = {};
  DWORD StateFlags = 0;
  wchar_t DeviceID[128] = {};
  wchar_t DeviceKey[128] = {};
};

struct DISPLAY_DEVICEA {
  DWORD cb = sizeof(DISPLAY_DEVICEA);
  char DeviceName[32] = {};
  char DeviceString[128] = {};
  DWORD StateFlags = 0;
  char DeviceID[128] = {};
  char DeviceKey[128] = {};
};

using HDEVINFO = void*;

struct SP_DEVINFO_DATA {
  DWORD cbSize = sizeof(SP_DEVINFO_DATA);
  GUID ClassGuid;
  DWORD DevInst = 0;
  std::uintptr_t Reserved = 0;
};

constexpr DWORD DIGCF_DEFAULT = 0x00000001;
constexpr DWORD DIGCF_PRESENT = 0x00000002;
constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
constexpr DWORD DIGCF_PROFILE = 0x00000008;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

constexpr DWORD SPDRP_DEVICEDESC = 0x00000000;
constexpr DWORD SPDRP_HARDWAREID = 0x00000001;
constexpr DWORD SPDRP_DRIVER = 0x00000009;

constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;

// {4D36E968-E325-11CE-BFC1-08002BE10318}
inline constexpr GUID GUID_DEVCLASS_DISPLAY = {0x4D36E968, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

namespace platform {

// With a null device: output `index` of the adapters in list order
// (DeviceName "\\.\DISPLAYn", DeviceString the adapter's name, the first
// output of the first adapter primary and every output on the desktop;
// DeviceID the hardware id, or its device interface name with
// EDD_GET_DEVICE_INTERFACE_NAME). FALSE past the last output, for a device
// name (monitors are not listed) and when `cb` is below the structure's size.
BOOL EnumDisplayDevicesW(const wchar_t* device, DWORD index, DISPLAY_DEVICEW* display_device, DWORD flags);
BOOL EnumDisplayDevicesA(const char* device, DWORD index, DISPLAY_DEVICEA* display_device, DWORD flags);

// The present devices of a class: the adapters for GUID_DEVCLASS_DISPLAY,
// none for another class. Only DIGCF_PRESENT (with or without DIGCF_PROFILE)
// is offered: other requests fail with ERROR_INVALID_FLAGS (a null class
// without DIGCF_ALLCLASSES with ERROR_INVALID_PARAMETER). The list is a
// handle of its own, freed by SetupDiDestroyDeviceInfoList.
HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, const wchar_t* enumerator, HWND parent, DWORD flags);
// ERROR_NO_MORE_ITEMS past the last device; ERROR_INVALID_USER_BUFFER when
// cbSize is not the structure's size.
BOOL SetupDiEnumDeviceInfo(HDEVINFO device_list, DWORD index, SP_DEVINFO_DATA* device_data);
// SPDRP_DEVICEDESC and SPDRP_DRIVER as REG_SZ, SPDRP_HARDWAREID as
// REG_MULTI_SZ, UTF-16 with terminators; `required` gets the size in bytes.
// ERROR_INSUFFICIENT_BUFFER when the buffer is too small, ERROR_INVALID_DATA
// for a property the device does not have.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO device_list, SP_DEVINFO_DATA* device_data, DWORD property,
                                       DWORD* property_reg_type, BYTE* buffer, DWORD buffer_size, DWORD* required);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO device_list);

}  // namespace platform
