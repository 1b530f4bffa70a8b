/*
 * Serves the Native Wifi client calls from the machine configuration's "wlan" object, which is
 * read again on every call, so a change to the configuration shows up in the next call.
 * WlanOpenHandle issues client handles from one shared handle table; the other calls check the
 * handle against that table first. WlanEnumInterfaces and WlanQueryInterface build their results
 * from the "interfaces" array in a single malloc/calloc block, which the caller releases with
 * WlanFreeMemory. An interface is found again by the GUID that GuidOf derives from its index in
 * that array.
 */
#include "platform/wlan.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "platform/machine.h"
#include "platform/opaque_handles.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// A function-local static, so the table is created on first use and shared by every client call.
OpaqueHandles& Clients() {
  static OpaqueHandles table(0x57A0000);
  return table;
}

bool IsClient(HANDLE client) { return Clients().IsLive(client); }

// A missing key or a non-integer value counts as no error, and so does an explicit 0, because 0 is
// ERROR_SUCCESS.
DWORD Code(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return ERROR_SUCCESS;
  return it->get<DWORD>();
}

// A missing or non-object "wlan" becomes an empty object, which means the service runs and there
// are no interfaces.
nlohmann::json Wlan() {
  auto config = MachineConfig();
  const nlohmann::json* wlan = MachineValue(*config, "wlan");
  return wlan != nullptr && wlan->is_object() ? *wlan : nlohmann::json::object();
}

nlohmann::json Interfaces(const nlohmann::json& wlan) {
  auto it = wlan.find("interfaces");
  return it != wlan.end() && it->is_array() ? *it : nlohmann::json::array();
}

// A string is matched against the enumerator names by position. For example, "associating" is at
// index 5 and gives state 5. An integer is cast without a range check. An unknown string, or any
// other JSON type, gives not_ready.
WLAN_INTERFACE_STATE StateOf(const nlohmann::json& item) {
  static constexpr const char* kNames[] = {"not_ready",    "connected",   "ad_hoc_network_formed", "disconnecting",
                                           "disconnected", "associating", "discovering",           "authenticating"};
  auto it = item.find("state");
  if (it == item.end()) return wlan_interface_state_disconnected;
  if (it->is_number_integer()) return static_cast<WLAN_INTERFACE_STATE>(it->get<int>());
  if (it->is_string()) {
    for (int i = 0; i < 8; ++i) {
      if (it->get<std::string>() == kNames[i]) return static_cast<WLAN_INTERFACE_STATE>(i);
    }
  }
  return wlan_interface_state_not_ready;
}

// Only Data1 depends on the index (base plus index), so reordering or removing entries in the
// array changes which interface a previously returned GUID names.
GUID GuidOf(std::size_t index) {
  GUID g;
  g.Data1 = 0x57A1F000u + static_cast<DWORD>(index);
  g.Data2 = 0x0A11;
  g.Data3 = 0x4E7B;
  return g;
}

// "ssid_hex" is read two digits at a time and wins over "ssid". For example, "4142" gives two
// octets, 0x41 and 0x42. Decoding stops at the first pair that holds a non-hex digit, and a
// trailing odd digit is dropped.
std::string SsidBytes(const nlohmann::json& item) {
  if (auto hex = item.find("ssid_hex"); hex != item.end() && hex->is_string()) {
    const std::string text = hex->get<std::string>();
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
      const int high = digit(text[i]);
      const int low = digit(text[i + 1]);
      if (high < 0 || low < 0) break;
      bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
  }
  if (auto ssid = item.find("ssid"); ssid != item.end() && ssid->is_string()) return ssid->get<std::string>();
  return {};
}

// The text is cut to capacity - 1 characters and always terminated, so capacity must be at least
// 1.
void CopyWide(wchar_t* out, std::size_t capacity, const std::wstring& text) {
  const std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::wmemcpy(out, text.data(), n);
  out[n] = L'\0';
}

std::wstring WideField(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? Utf8ToWide(it->get<std::string>()) : std::wstring();
}

}  // namespace

// The "service" check comes before "open_error", and only an explicit false disables the service.
DWORD WlanOpenHandle(DWORD client_version, void* /*reserved*/, DWORD* negotiated_version, HANDLE* client) {
  if (client == nullptr || negotiated_version == nullptr || client_version < 1 || client_version > 2) {
    return ERROR_INVALID_PARAMETER;
  }
  const nlohmann::json wlan = Wlan();
  if (auto service = wlan.find("service"); service != wlan.end() && service->is_boolean() && !service->get<bool>()) {
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  if (DWORD error = Code(wlan, "open_error"); error != ERROR_SUCCESS) return error;
  *client = Clients().Issue();
  *negotiated_version = client_version;
  return ERROR_SUCCESS;
}

DWORD WlanCloseHandle(HANDLE client, void* /*reserved*/) {
  return Clients().Release(client) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

DWORD WlanEnumInterfaces(HANDLE client, void* /*reserved*/, WLAN_INTERFACE_INFO_LIST** list) {
  if (list == nullptr) return ERROR_INVALID_PARAMETER;
  if (!IsClient(client)) return ERROR_INVALID_HANDLE;
  const nlohmann::json wlan = Wlan();
  if (DWORD error = Code(wlan, "enum_error"); error != ERROR_SUCCESS) return error;
  const nlohmann::json items = Interfaces(wlan);
  const std::size_t n = items.size();
  // The struct already holds one entry, so only n - 1 more are added. For example, 3 interfaces
  // get room for the header plus 2 extra entries, and 0 interfaces still get the one built-in
  // entry, with dwNumberOfItems set to 0.
  const std::size_t size = sizeof(WLAN_INTERFACE_INFO_LIST) + (n > 1 ? n - 1 : 0) * sizeof(WLAN_INTERFACE_INFO);
  // calloc zeroes the block, and WlanFreeMemory releases it with free.
  void* block = std::calloc(1, size);
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* out = new (block) WLAN_INTERFACE_INFO_LIST();
  out->dwNumberOfItems = static_cast<DWORD>(n);
  WLAN_INTERFACE_INFO* entries = out->InterfaceInfo;
  for (std::size_t i = 0; i < n; ++i) {
    WLAN_INTERFACE_INFO* entry = new (entries + i) WLAN_INTERFACE_INFO();
    entry->InterfaceGuid = GuidOf(i);
    entry->isState = StateOf(items[i]);
    CopyWide(entry->strInterfaceDescription, 256, WideField(items[i], "description"));
  }
  *list = out;
  return ERROR_SUCCESS;
}

DWORD WlanQueryInterface(HANDLE client, const GUID* interface_guid, WLAN_INTF_OPCODE opcode, void* /*reserved*/,
                         DWORD* data_size, void** data, WLAN_OPCODE_VALUE_TYPE* value_type) {
  if (interface_guid == nullptr || data_size == nullptr || data == nullptr) return ERROR_INVALID_PARAMETER;
  if (!IsClient(client)) return ERROR_INVALID_HANDLE;
  // The configuration is read afresh, so a GUID from an earlier enumeration resolves to whatever
  // entry now sits at that index.
  const nlohmann::json items = Interfaces(Wlan());
  std::size_t index = items.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const GUID g = GuidOf(i);
    if (interface_guid->Data1 == g.Data1 && interface_guid->Data2 == g.Data2 && interface_guid->Data3 == g.Data3 &&
        std::memcmp(interface_guid->Data4, g.Data4, sizeof(g.Data4)) == 0) {
      index = i;
      break;
    }
  }
  // This also covers an empty interface list, where index stays at 0 == size.
  if (index == items.size()) return ERROR_NOT_FOUND;
  const nlohmann::json& item = items[index];
  // "query_error" applies only after the GUID has matched an interface, and it applies to every
  // opcode.
  if (DWORD error = Code(item, "query_error"); error != ERROR_SUCCESS) return error;
  const WLAN_INTERFACE_STATE state = StateOf(item);
  if (value_type != nullptr) *value_type = wlan_opcode_value_type_query_only;
  if (opcode == wlan_intf_opcode_interface_state) {
    void* block = std::malloc(sizeof(WLAN_INTERFACE_STATE));
    if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    *static_cast<WLAN_INTERFACE_STATE*>(block) = state;
    *data_size = sizeof(WLAN_INTERFACE_STATE);
    *data = block;
    return ERROR_SUCCESS;
  }
  // Any other opcode, including wlan_intf_opcode_autoconf_enabled, is rejected.
  if (opcode != wlan_intf_opcode_current_connection) return ERROR_INVALID_PARAMETER;
  if (state != wlan_interface_state_connected) return ERROR_INVALID_STATE;
  void* block = std::calloc(1, sizeof(WLAN_CONNECTION_ATTRIBUTES));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* attributes = new (block) WLAN_CONNECTION_ATTRIBUTES();
  attributes->isState = state;
  CopyWide(attributes->strProfileName, 256, WideField(item, "profile"));
  const std::string ssid = SsidBytes(item);
  DOT11_SSID& out = attributes->wlanAssociationAttributes.dot11Ssid;
  // At most 32 octets are copied.
  const std::size_t n = ssid.size() < DOT11_SSID_MAX_LENGTH ? ssid.size() : DOT11_SSID_MAX_LENGTH;
  std::memcpy(out.ucSSID, ssid.data(), n);
  out.uSSIDLength = static_cast<ULONG>(n);
  // The reported length is taken as given and is not clamped, so it can differ from the number of
  // octets copied into ucSSID.
  if (auto length = item.find("ssid_length"); length != item.end() && length->is_number_unsigned()) {
    out.uSSIDLength = length->get<ULONG>();
  }
  // Apart from the state, profile, SSID and this flag, the fields keep their struct defaults, for
  // example the infrastructure BSS type.
  attributes->wlanSecurityAttributes.bSecurityEnabled = TRUE;
  *data_size = sizeof(WLAN_CONNECTION_ATTRIBUTES);
  *data = block;
  return ERROR_SUCCESS;
}

void WlanFreeMemory(void* memory) { std::free(memory); }

}  // namespace platform
