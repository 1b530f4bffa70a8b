// The Native Wifi client API over the machine's Wi-Fi interfaces, staged by
// machine.json's "wlan" object:
//
//   "wlan": {"service": false        no WLAN service: WlanOpenHandle fails
//                                     with ERROR_SERVICE_NOT_ACTIVE,
//            "open_error", "enum_error"  Win32 codes with which WlanOpenHandle
//                                     or WlanEnumInterfaces fail,
//            "interfaces": [{"description",
//                            "state"  "connected", "disconnected", ... or the
//                                     number (default "disconnected"),
//                            "ssid"   UTF-8 text, or
//                            "ssid_hex"  the raw octets in hexadecimal,
//                            "ssid_length"  the length field as the driver
//                                     reports it (default the octet count),
//                            "profile" the profile name,
//                            "query_error"  code with which
//                                     WlanQueryInterface fails}]}
//
// Without a "wlan" object the service runs and lists no interface. The
// interfaces' GUIDs follow their place in the list.
#pragma once

#include "platform/random.h"
#include "platform/win_error.h"
#include "platform/win_types.h"

enum WLAN_INTERFACE_STATE {
  wlan_interface_state_not_ready = 0,
  wlan_interface_state_connected = 1,
  wlan_interface_state_ad_hoc_network_formed = 2,
  wlan_interface_state_disconnecting = 3,
  wlan_interface_state_disconnected = 4,
  wlan_interface_state_associating = 5,
  wlan_interface_state_discovering = 6,
  wlan_interface_state_authenticating = 7,
};

enum WLAN_INTF_OPCODE {
  wlan_intf_opcode_autoconf_enabled = 1,
  wlan_intf_opcode_interface_state = 6,
  wlan_intf_opcode_current_connection = 7,
};

enum WLAN_OPCODE_VALUE_TYPE {
  wlan_opcode_value_type_query_only = 0,
  wlan_opcode_value_type_set_by_group_policy = 1,
  wlan_opcode_value_type_set_by_user = 2,
  wlan_opcode_value_type_invalid = 3,
};

enum WLAN_CONNECTION_MODE {
  wlan_connection_mode_profile = 0,
  wlan_connection_mode_temporary_profile = 1,
  wlan_connection_mode_discovery_secure = 2,
  wlan_connection_mode_discovery_unsecure = 3,
  wlan_connection_mode_auto = 4,
  wlan_connection_mode_invalid = 5,
};

constexpr ULONG DOT11_SSID_MAX_LENGTH = 32;

struct DOT11_SSID {
  ULONG uSSIDLength = 0;
  BYTE ucSSID[DOT11_SSID_MAX_LENGTH] = {};
};

struct WLAN_ASSOCIATION_ATTRIBUTES {
  DOT11_SSID dot11Ssid;
  DWORD dot11BssType = 1;  // infrastructure
  BYTE dot11Bssid[6] = {};
  DWORD dot11PhyType = 0;
  ULONG uDot11PhyIndex = 0;
  ULONG wlanSignalQuality = 0;
  ULONG ulRxRate = 0;
  ULONG ulTxRate = 0;
};

struct WLAN_SECURITY_ATTRIBUTES {
  BOOL bSecurityEnabled = FALSE;
  BOOL bOneXEnabled = FALSE;
  DWORD dot11AuthAlgorithm = 0;
  DWORD dot11CipherAlgorithm = 0;
};

struct WLAN_CONNECTION_ATTRIBUTES {
  WLAN_INTERFACE_STATE isState = wlan_interface_state_not_ready;
  WLAN_CONNECTION_MODE wlanConnectionMode = wlan_connection_mode_profile;
  wchar_t strProfileName[256] = {};
  WLAN_ASSOCIATION_ATTRIBUTES wlanAssociationAttributes;
  WLAN_SECURITY_ATTRIBUTES wlanSecurityAttributes;
};

struct WLAN_INTERFACE_INFO {
  GUID InterfaceGuid;
  wchar_t strInterfaceDescription[256] = {};
  WLAN_INTERFACE_STATE isState = wlan_interface_state_not_ready;
};

// dwNumberOfItems entries follow in one block, InterfaceInfo[0] first.
struct WLAN_INTERFACE_INFO_LIST {
  DWORD dwNumberOfItems = 0;
  DWORD dwIndex = 0;
  WLAN_INTERFACE_INFO InterfaceInfo[1];
};

namespace platform {

// Client versions 1 and 2; the negotiated version is the one asked for.
DWORD WlanOpenHandle(DWORD client_version, void* reserved, DWORD* negotiated_version, HANDLE* client);
DWORD WlanCloseHandle(HANDLE client, void* reserved);
// The list is allocated by the call; free it with WlanFreeMemory.
DWORD WlanEnumInterfaces(HANDLE client, void* reserved, WLAN_INTERFACE_INFO_LIST** list);
// wlan_intf_opcode_current_connection gives a WLAN_CONNECTION_ATTRIBUTES
// (ERROR_INVALID_STATE while the interface is not connected) and
// wlan_intf_opcode_interface_state a WLAN_INTERFACE_STATE; the data is
// allocated by the call; free it with WlanFreeMemory.
DWORD WlanQueryInterface(HANDLE client, const GUID* interface_guid, WLAN_INTF_OPCODE opcode, void* reserved,
                         DWORD* data_size, void** data, WLAN_OPCODE_VALUE_TYPE* value_type);
void WlanFreeMemory(void* memory);

}  // namespace platform
