// The machine description sent as "env_info" with the policy, client-update,
// app-info and app-detail requests.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/win_types.h"

struct WLAN_CONNECTION_ATTRIBUTES;
struct WLAN_INTERFACE_INFO_LIST;

struct EnvInfo {
  std::int32_t client_type = -1;
  std::int32_t oem_type = 0;
  std::int32_t cpu_core_number = 0;
  std::int32_t physical_memory = 0;
  std::int32_t is_auto_pre_download = 0;
  std::int32_t is_open_market = 0;
  std::int32_t vt_state = -2;
  std::int32_t hyperv_state = -2;
  std::string brix_version;
  std::string veltris_version;
  std::string architecture;
  std::string architecture_machine;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string graphics_model;
  std::string graphics_vendor;
  std::string guid;
  std::string image_version;
  std::string locale;
  std::string login_openid;
  std::string login_type;
  std::string main_version;
  std::string media_channel;
  std::string dravi;
  std::string region;
  std::string system_version;
  std::uint64_t max_disk_size = 0;
  std::uint64_t zqx_install_time = 0;
  std::uint64_t zqx_open_time = 0;
  std::int32_t is_support_hyperv = 1;
};

// All 30 keys: 32-bit fields as signed integers, 64-bit ones as unsigned,
// texts as strings.
nlohmann::json EnvInfoToJson(const EnvInfo& info);

// The machine's description for one request: the part that cannot change
// while the process runs is worked out once (FillEnvInfoStaticPart), the
// rest on every call. Any thread may call it.
EnvInfo FillEnvInfo();
EnvInfo FillEnvInfoStaticPart();
// Forgets the part FillEnvInfo worked out once (and its probe of the
// virtualization driver), as a new process would start. For a process that plays many runs one after another on machines
// of their own (the tests); a run never calls it.
void ForgetEnvInfoStaticPart();

// The name of the Wi-Fi network the machine is connected to, asked of the
// WLAN service when the object is built: of the connected interfaces in list
// order the last one's SSID, as UTF-8 (bytes that are not UTF-8 become
// U+FFFD). Empty when the service, the interface list or every connected
// interface's query fails, each failure logged, or when nothing is connected.
class WifiSsid {
 public:
  WifiSsid();
  ~WifiSsid();
  WifiSsid(const WifiSsid&) = delete;
  WifiSsid& operator=(const WifiSsid&) = delete;

  const std::string& ssid() const { return ssid_; }

 private:
  std::string ssid_;
  HANDLE client_ = nullptr;
  WLAN_CONNECTION_ATTRIBUTES* connection_ = nullptr;
  WLAN_INTERFACE_INFO_LIST* interfaces_ = nullptr;
};

// The SSID of a freshly built WifiSsid, whose handle and buffers are released
// at once.
std::string GetWifiSsid();
