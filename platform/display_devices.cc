/*
 * Answers display-adapter queries from machine.json's "display_adapters". Adapters parses the list
 * again on every call. EnumDisplayDevicesA/W turn the adapters' outputs into one running index
 * through OutputAt and DisplayDeviceAt, then copy the texts, truncated, into fixed arrays. The
 * SetupDi functions take a snapshot of the adapters into a DeviceList handle;
 * SetupDiEnumDeviceInfo stores the device's index in Reserved and
 * SetupDiGetDeviceRegistryPropertyW reads it back, so properties come from the snapshot, not the
 * current configuration.
 */
#include "platform/display_devices.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "platform/com.h"
#include "platform/handles.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// One adapter of machine.json's "display_adapters".
struct DisplayAdapter {
  std::wstring description;
  // May be empty; SPDRP_HARDWAREID then fails and DeviceID is empty.
  std::vector<std::wstring> hardware_ids;
  // Absent when not staged as a string; SPDRP_DRIVER then fails.
  std::optional<std::wstring> driver;
  // Negative values are clamped to 0, and such an adapter contributes no output index.
  int outputs = 1;
};

// Items that are not objects are skipped; "hardware_id" may be one string or an array whose
// non-string elements are dropped.
std::vector<DisplayAdapter> Adapters() {
  std::vector<DisplayAdapter> adapters;
  auto config = MachineConfig();
  const nlohmann::json* list = MachineValue(*config, "display_adapters");
  if (list == nullptr || !list->is_array()) return adapters;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    DisplayAdapter a;
    a.description = Utf8ToWide(item.value("description", std::string()));
    if (auto it = item.find("hardware_id"); it != item.end()) {
      if (it->is_string()) {
        a.hardware_ids.push_back(Utf8ToWide(it->get<std::string>()));
      } else if (it->is_array()) {
        for (const auto& id : *it) {
          if (id.is_string()) a.hardware_ids.push_back(Utf8ToWide(id.get<std::string>()));
        }
      }
    }
    if (auto it = item.find("driver"); it != item.end() && it->is_string()) a.driver = Utf8ToWide(it->get<std::string>());
    if (auto it = item.find("outputs"); it != item.end() && it->is_number_integer()) {
      a.outputs = std::max(0, it->get<int>());
    }
    adapters.push_back(std::move(a));
  }
  return adapters;
}

// Output `index` over all adapters: the adapter and the output's number.
struct Output {
  DisplayAdapter adapter;
  // at + 1 over all adapters, so numbers never restart per adapter.
  int number = 0;  // 1-based over all outputs
  // Only global index 0 is primary.
  bool primary = false;
};

// Counts outputs in list order: with adapters of 2 and 1 outputs, index 0 and 1 give the first
// adapter as numbers 1 and 2, index 2 gives the second as number 3, and index 3 gives nullopt.
std::optional<Output> OutputAt(DWORD index) {
  DWORD at = 0;
  for (const auto& a : Adapters()) {
    for (int k = 0; k < a.outputs; ++k, ++at) {
      if (at == index) return Output{a, static_cast<int>(at) + 1, at == 0};
    }
  }
  return std::nullopt;
}

// "PCI\VEN_10DE&DEV_2504&..." as a device interface name.
std::wstring InterfaceName(const std::wstring& hardware_id, int number) {
  // Backslashes become '#', then the id is wrapped with the "\\?\" prefix, the output number and a
  // fixed interface GUID: "PCI\VEN_1" with number 1 gives "\\?\PCI#VEN_1#1#{...}".
  std::wstring id = hardware_id;
  std::replace(id.begin(), id.end(), L'\\', L'#');
  return fmt::format(L"\\\\?\\{}#{}#{{1ca05180-a699-450a-9a0c-de4fbe3ddd89}}", id, number);
}

template <std::size_t N>
void CopyText(const std::wstring& text, wchar_t (&out)[N]) {
  // Truncates to N - 1 characters and always terminates, so a long description never overruns the
  // fixed array.
  const std::size_t n = std::min(text.size(), N - 1);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), out);
  out[n] = L'\0';
}

template <std::size_t N>
void CopyText(const std::wstring& text, char (&out)[N]) {
  // Converts through the ANSI code page first, so the limit counts bytes of the converted text.
  const std::string ansi = WideToMultiByte(text, CP_ACP);
  const std::size_t n = std::min(ansi.size(), N - 1);
  std::memcpy(out, ansi.data(), n);
  out[n] = '\0';
}

// The texts and state flags shared by the A and W entry points.
struct DisplayDeviceTexts {
  std::wstring name, string, id, key;
  DWORD flags = 0;
};

std::optional<DisplayDeviceTexts> DisplayDeviceAt(bool has_device, DWORD index, DWORD flags) {
  // Only adapter-level enumeration is offered; any non-null device name ends the listing.
  if (has_device) return std::nullopt;  // monitors of an adapter are not listed
  auto output = OutputAt(index);
  if (!output) return std::nullopt;
  DisplayDeviceTexts t;
  t.name = fmt::format(L"\\\\.\\DISPLAY{}", output->number);
  t.string = output->adapter.description;
  t.flags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | (output->primary ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0);
  const std::wstring hardware_id = output->adapter.hardware_ids.empty() ? L"" : output->adapter.hardware_ids.front();
  t.id = (flags & EDD_GET_DEVICE_INTERFACE_NAME) != 0 ? InterfaceName(hardware_id, output->number) : hardware_id;
  // The output number fills the first GUID group as eight upper-case hex digits: output 10 gives
  // "{0000000A-0000-0000-0000-000000000000}\0000".
  t.key = fmt::format(L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\{{{:08X}-0000-0000-0000-000000000000}}\\0000",
                      static_cast<unsigned>(output->number));
  return t;
}

// Immutable snapshot taken at SetupDiGetClassDevsW; class_guid is echoed into every
// SP_DEVINFO_DATA it enumerates.
class DeviceList : public HandleObject {
 public:
  explicit DeviceList(std::vector<DisplayAdapter> devices, GUID class_guid)
      : devices(std::move(devices)), class_guid(class_guid) {}
  HandleKind Kind() const override { return HandleKind::kOther; }
  const std::vector<DisplayAdapter> devices;
  const GUID class_guid;
};

// Sets the last error and returns FALSE, for one-line error returns.
BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// A REG_SZ or REG_MULTI_SZ property as UTF-16LE bytes with terminators.
std::string PropertyBytes(const std::vector<std::wstring>& texts, bool multi) {
  // Each text is followed by a two-byte UTF-16 null, and a multi list gets one more: {"A"} as
  // REG_SZ is 4 bytes, {"A", "B"} as REG_MULTI_SZ is 10.
  std::string bytes;
  for (const auto& t : texts) {
    bytes += WideToUtf16LeBytes(t);
    bytes.append(2, '\0');
  }
  if (multi) bytes.append(2, '\0');
  return bytes;
}

}  // namespace

BOOL EnumDisplayDevicesW(const wchar_t* device, DWORD index, DISPLAY_DEVICEW* display_device, DWORD flags) {
  // A short cb returns FALSE without setting the last error, and fields are written only on
  // success.
  if (display_device == nullptr || display_device->cb < sizeof(DISPLAY_DEVICEW)) return FALSE;
  auto t = DisplayDeviceAt(device != nullptr, index, flags);
  if (!t) return FALSE;
  CopyText(t->name, display_device->DeviceName);
  CopyText(t->string, display_device->DeviceString);
  display_device->StateFlags = t->flags;
  CopyText(t->id, display_device->DeviceID);
  CopyText(t->key, display_device->DeviceKey);
  return TRUE;
}

BOOL EnumDisplayDevicesA(const char* device, DWORD index, DISPLAY_DEVICEA* display_device, DWORD flags) {
  if (display_device == nullptr || display_device->cb < sizeof(DISPLAY_DEVICEA)) return FALSE;
  auto t = DisplayDeviceAt(device != nullptr, index, flags);
  if (!t) return FALSE;
  CopyText(t->name, display_device->DeviceName);
  CopyText(t->string, display_device->DeviceString);
  display_device->StateFlags = t->flags;
  CopyText(t->id, display_device->DeviceID);
  CopyText(t->key, display_device->DeviceKey);
  return TRUE;
}

// The flag test runs before the class pointer test, so any request carrying DIGCF_ALLCLASSES, or
// lacking DIGCF_PRESENT, fails with ERROR_INVALID_FLAGS even with a null class.
HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, const wchar_t* /*enumerator*/, HWND /*parent*/, DWORD flags) {
  if ((flags & ~(DIGCF_PRESENT | DIGCF_PROFILE)) != 0 || (flags & DIGCF_PRESENT) == 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return INVALID_HANDLE_VALUE;
  }
  if (class_guid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<DisplayAdapter> devices;
  // Any other class gets an empty but valid list, whose first SetupDiEnumDeviceInfo returns
  // ERROR_NO_MORE_ITEMS.
  if (*class_guid == GUID_DEVCLASS_DISPLAY) devices = Adapters();
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::make_shared<DeviceList>(std::move(devices), *class_guid));
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO device_list, DWORD index, SP_DEVINFO_DATA* device_data) {
  auto list = GetHandleAs<DeviceList>(device_list);
  if (!list) return Fail(ERROR_INVALID_HANDLE);
  if (device_data == nullptr || device_data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  if (index >= list->devices.size()) return Fail(ERROR_NO_MORE_ITEMS);
  device_data->ClassGuid = list->class_guid;
  // DevInst is index + 1, so it is never 0; Reserved carries the index that the property lookup
  // reads back.
  device_data->DevInst = index + 1;
  device_data->Reserved = index;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO device_list, SP_DEVINFO_DATA* device_data, DWORD property,
                                       DWORD* property_reg_type, BYTE* buffer, DWORD buffer_size, DWORD* required) {
  auto list = GetHandleAs<DeviceList>(device_list);
  if (!list) return Fail(ERROR_INVALID_HANDLE);
  if (device_data == nullptr || device_data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return Fail(ERROR_INVALID_USER_BUFFER);
  }
  // Reserved is checked against the snapshot, since a caller may pass data filled in for another
  // list.
  if (device_data->Reserved >= list->devices.size()) return Fail(ERROR_NO_SUCH_DEVINST);
  const DisplayAdapter& device = list->devices[device_data->Reserved];
  std::string bytes;
  DWORD type = REG_SZ;
  switch (property) {
    case SPDRP_DEVICEDESC:
      // The description always exists, even empty: an empty name gives the 2-byte terminator
      // alone.
      bytes = PropertyBytes({device.description}, false);
      break;
    case SPDRP_HARDWAREID:
      if (device.hardware_ids.empty()) return Fail(ERROR_INVALID_DATA);
      bytes = PropertyBytes(device.hardware_ids, true);
      type = REG_MULTI_SZ;
      break;
    case SPDRP_DRIVER:
      if (!device.driver) return Fail(ERROR_INVALID_DATA);
      bytes = PropertyBytes({*device.driver}, false);
      break;
    default:
      return Fail(ERROR_INVALID_DATA);
  }
  // The size and type are written before the buffer check, so a first call with a null buffer
  // learns the size needed for the second.
  if (required != nullptr) *required = static_cast<DWORD>(bytes.size());
  if (property_reg_type != nullptr) *property_reg_type = type;
  if (buffer == nullptr || buffer_size < bytes.size()) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, bytes.data(), bytes.size());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO device_list) {
  // Refuses handles of any other kind, so it never closes a file or device handle.
  if (!GetHandleAs<DeviceList>(device_list)) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(device_list);
}

}  // namespace platform
