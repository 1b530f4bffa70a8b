/*
 * Gathers the items of the diagnosis text that describe the machine: the OS name, the CPU and
 * board through WMI, memory, display adapters, the OpenGL version, the product's version and path,
 * and its performance setting. SystemDescription calls each source once, in a fixed order, and
 * turns a failure into an empty value. Display adapters come from the SetupAPI device list. Vendor
 * and device ids are cut from each adapter's hardware id, and driver facts are read from the
 * driver's class registry key.
 */
#include "src/diagnosis/system_description.h"

#include <cstring>
#include <cwctype>

#include <fmt/xchar.h>

#include "base/hex_text.h"
#include "base/scoped_handle.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/probes/graphic_info.h"
#include "platform/com.h"
#include "platform/display_devices.h"
#include "platform/registry.h"
#include "platform/system_facts.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "platform/wmi.h"

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

std::wstring MemoryText() {
  MEMORYSTATUSEX status;
  if (!platform::GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0) return std::wstring();
  const std::uint64_t available = status.ullAvailPhys / kGiB;
  // Available memory is rounded down and total memory rounded up: 7.6 GiB free of 15.9 GiB gives 7
  // and 16. A total of 0 or an unreadable status gives empty text.
  const std::uint64_t total = (status.ullTotalPhys + kGiB - 1) / kGiB;
  return fmt::format(L"{}GB（可用）/ {}GB（总内存）", available, total);
}

// A registry property of a device as text (the first text of a list).
std::wstring DeviceProperty(HDEVINFO list, SP_DEVINFO_DATA* device, DWORD property) {
  // Because the buffer is zeroed, a value shorter than it is followed by a zero pair where the
  // scan stops. A list property such as the hardware id therefore yields only its first string.
  BYTE buffer[4096] = {};
  DWORD type = 0;
  if (!platform::SetupDiGetDeviceRegistryPropertyW(list, device, property, &type, buffer, sizeof(buffer), nullptr)) {
    return std::wstring();
  }
  // UTF-16 up to the first terminator.
  std::size_t length = 0;
  while (length + 1 < sizeof(buffer) && (buffer[length] != 0 || buffer[length + 1] != 0)) length += 2;
  return platform::Utf16LeBytesToWide(std::string_view(reinterpret_cast<const char*>(buffer), length));
}

std::wstring IdAfter(const std::wstring& hardware_id, const std::wstring& marker) {
  // Each occurrence of the marker is tried in turn: in "VEN_WXYZ&VEN_ABCD" the first is followed
  // by non-hex letters, so the search moves on and returns "ABCD".
  for (std::size_t at = hardware_id.find(marker); at != std::wstring::npos; at = hardware_id.find(marker, at + 1)) {
    const std::size_t start = at + marker.size();
    // Fewer than four characters after a marker ends the search, since any later occurrence lies
    // even closer to the end.
    if (start + 4 > hardware_id.size()) break;
    bool hex = true;
    // The code-unit test below 128 limits the accepted digits to ASCII hex.
    for (std::size_t i = start; i < start + 4; ++i) hex = hex && std::iswxdigit(hardware_id[i]) && hardware_id[i] < 128;
    if (hex) return hardware_id.substr(start, 4);
  }
  return std::wstring();
}

}  // namespace

std::wstring OsNameText() {
  DWORD major = 0, minor = 0, build = 0;
  platform::RtlGetNtVersionNumbers(&major, &minor, &build);
  // Only the low 16 bits are kept as the build number, so a build such as 22631 is compared with
  // the 22000 boundary without any higher bits.
  build &= 0xFFFF;
  std::wstring word;
  if (major == 10) {
    // Build 19045 gives "10", while 22000 and later give "11". A major version other than 10 or 6
    // leaves the word empty.
    word = build < 22000 ? L"10" : L"11";
  } else if (major == 6) {
    // Minor versions 3, 2 and 1 give "8.1", "8" and "7"; any other minor leaves the word empty.
    word = minor == 3 ? L"8.1" : minor == 2 ? L"8" : minor == 1 ? L"7" : L"";
  }
  std::wstring text = L"Microsoft Windows " + word;
  SYSTEM_INFO info;
  platform::GetNativeSystemInfo(&info);
  // Architecture 9 gets the 64-bit label and 0 the 32-bit one; any other value gets neither.
  if (info.wProcessorArchitecture == 9) {
    text += L" 64位";
  } else if (info.wProcessorArchitecture == 0) {
    text += L" 32位";
  }
  text += L" ";
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  std::wstring release = RegReadString(HKEY_LOCAL_MACHINE, key, L"DisplayVersion", L"");
  // DisplayVersion is preferred; ReleaseId is read only when DisplayVersion is missing or empty.
  if (release.empty()) release = RegReadString(HKEY_LOCAL_MACHINE, key, L"ReleaseId", L"");
  return text + release;
}

std::optional<std::wstring> WmiQueryString(const std::wstring& query, const std::wstring& property) {
  // A thread already initialized in another apartment mode fails here and gets no value.
  if (FAILED(platform::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return std::nullopt;
  ScopedCom<IWbemLocator> locator;
  if (FAILED(platform::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                        reinterpret_cast<void**>(locator.receive())))) {
    return std::nullopt;
  }
  ScopedCom<IWbemServices> services;
  if (FAILED(locator->ConnectServer(MakeBstr(L"ROOT\\CIMV2").get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                    services.receive()))) {
    return std::nullopt;
  }
  // The proxy blanket is set on the services before the query, so the query runs with
  // impersonation.
  if (FAILED(platform::CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                         RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE))) {
    return std::nullopt;
  }
  ScopedCom<IEnumWbemClassObject> results;
  if (FAILED(services->ExecQuery(MakeBstr(L"WQL").get(), MakeBstr(query).get(),
                                 WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, results.receive()))) {
    return std::nullopt;
  }
  ScopedCom<IWbemClassObject> object;
  ULONG returned = 0;
  // Only the first result object is read; an empty result gives no value.
  if (FAILED(results->Next(WBEM_INFINITE, 1, object.receive(), &returned)) || returned == 0 || !object) {
    return std::nullopt;
  }
  VARIANT value;
  platform::VariantInit(&value);
  std::optional<std::wstring> result;
  // Only a non-null text value counts; any other type gives no value, and the variant is cleared
  // in every case.
  if (SUCCEEDED(object->Get(property.c_str(), 0, &value, nullptr, nullptr)) && value.vt == VT_BSTR &&
      value.bstrVal != nullptr) {
    // The length comes from SysStringLen, so the whole string is kept even if it holds embedded
    // zeros.
    result = std::wstring(value.bstrVal, platform::SysStringLen(value.bstrVal));
  }
  platform::VariantClear(&value);
  return result;
}

GpuVendorKind GpuVendorFromHardwareId(const std::wstring& hardware_id) {
  static const struct {
    const wchar_t* marker;
    GpuVendorKind vendor;
  } kVendors[] = {{L"VEN_10DE", 3}, {L"VEN_1002", 2}, {L"VEN_8086", 1}, {L"VEN_5143", 4}, {L"VEN_QCOM", 4}};
  // Markers are tried in table order and the first one present wins; no marker gives 0.
  for (const auto& v : kVendors) {
    if (hardware_id.find(v.marker) != std::wstring::npos) return v.vendor;
  }
  return 0;
}

std::wstring HardwareIdVendorId(const std::wstring& hardware_id) { return IdAfter(hardware_id, L"VEN_"); }
std::wstring HardwareIdDeviceId(const std::wstring& hardware_id) { return IdAfter(hardware_id, L"DEV_"); }

std::vector<DisplayAdapterRecord> EnumerateDisplayAdapters() {
  std::vector<DisplayAdapterRecord> adapters;
  // Only devices present at this moment are listed.
  HDEVINFO list = platform::SetupDiGetClassDevsW(&GUID_DEVCLASS_DISPLAY, nullptr, nullptr, DIGCF_PRESENT);
  if (list == INVALID_HANDLE_VALUE) return adapters;
  SP_DEVINFO_DATA device;
  for (DWORD index = 0; platform::SetupDiEnumDeviceInfo(list, index, &device); ++index) {
    DisplayAdapterRecord record;
    record.description = DeviceProperty(list, &device, SPDRP_DEVICEDESC);
    const std::wstring hardware_id = DeviceProperty(list, &device, SPDRP_HARDWAREID);
    // Without a hardware id, the record keeps its default vendor and empty ids.
    if (!hardware_id.empty()) {
      record.vendor = GpuVendorFromHardwareId(hardware_id);
      record.device_id = HardwareIdDeviceId(hardware_id);
      record.vendor_id = HardwareIdVendorId(hardware_id);
    }
    const std::wstring driver = DeviceProperty(list, &device, SPDRP_DRIVER);
    if (!driver.empty()) {
      // The driver property names the instance's subkey under the class key; its date and version
      // are empty when absent.
      const std::wstring key = L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver;
      record.driver_date = RegReadString(HKEY_LOCAL_MACHINE, key, L"DriverDate", L"");
      record.driver_version = RegReadString(HKEY_LOCAL_MACHINE, key, L"DriverVersion", L"");
    }
    adapters.push_back(std::move(record));
    device = SP_DEVINFO_DATA();
  }
  platform::SetupDiDestroyDeviceInfoList(list);
  return adapters;
}

std::wstring GpuListText() {
  std::wstring text;
  for (const DisplayAdapterRecord& adapter : EnumerateDisplayAdapters()) {
    if (!text.empty()) text += L"\n";
    // One line per adapter, "<description>(<driver date>)", separated by newlines.
    text += adapter.description + L"(" + adapter.driver_date + L")";
  }
  return text;
}

std::wstring PerformanceModeText() {
  // The guard lives until the function returns, so it covers both the open and the read of the
  // key.
  RegImpersonationGuard guard(HKEY_CURRENT_USER);
  ScopedRegKey key;
  if (platform::RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Morvane\\Veltris\\Settings\\Common", 0,
                              KEY_READ | KEY_WOW64_64KEY, key.receive()) != ERROR_SUCCESS) {
    return std::wstring();
  }
  BYTE data[8] = {};
  DWORD type = 0;
  DWORD size = sizeof(data);
  if (platform::RegQueryValueExW(key.get(), L"PerformanceMode", nullptr, &type, data, &size) != ERROR_SUCCESS ||
      type != REG_QWORD) {
    return std::wstring();
  }
  std::uint64_t mode = 0;
  // The REG_QWORD's eight bytes are little-endian, so they are assembled from the last byte down:
  // 02 00 00 00 00 00 00 00 gives mode 2.
  for (int i = 7; i >= 0; --i) mode = (mode << 8) | data[i];
  // Modes 0 to 3 each have a fixed label; any other value gives empty text.
  switch (mode) {
    case 0:
      return L"高";
    case 1:
      return L"中";
    case 2:
      return L"低";
    case 3:
      return L"自定义";
    default:
      return std::wstring();
  }
}

std::vector<DescriptionItem> SystemDescription() {
  MultiInst& env = MultiInst::Instance();
  // Items keep this order; a WMI query that yields nothing becomes an empty value.
  return {
      {L"操作系统", OsNameText()},
      {L"CPU型号", WmiQueryString(L"SELECT * FROM Win32_Processor", L"Name").value_or(L"")},
      {L"主板", WmiQueryString(L"SELECT * FROM Win32_BaseBoard", L"Product").value_or(L"")},
      {L"内存", MemoryText()},
      {L"显卡型号", GpuListText()},
      {L"OpenGL版本", Utf8ToWide(GraphicInfoDetector::Instance().opengl_version)},
      {L"舟匣版本", env.MainVersion()},
      {L"舟匣路径", env.ComponentVersionDir(kComponentApplication, false)},
      {L"性能配置", PerformanceModeText()},
  };
}
