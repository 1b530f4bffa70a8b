/*
 * Builds the machine description sent with requests, in two parts. FillEnvInfoStaticPart gathers
 * hardware, system, locale, disk, graphics and device-id values, kept once in a KeptAnswer.
 * ForgetEnvInfoStaticPart resets that answer together with the virtualization probe state.
 * FillEnvInfo copies the kept part and adds the values read fresh on each call: component
 * versions, channel, virtualization and Hyper-V state, the Dravi id, region, switches, a running
 * process check and two times. EnvInfoToJson turns the result into JSON. WifiSsid asks the WLAN
 * service for the connected network's name when it is built and frees what the service handed out
 * when it is destroyed.
 */
#include "common/probes/env_info.h"

#include <cctype>
#include <mutex>

#include "base/hex_text.h"
#include "base/kept_answer.h"
#include "base/logger.h"
#include "common/env/client_switches.h"
#include "common/env/multi_inst.h"
#include "common/env/product_settings.h"
#include "common/probes/dravi_kuvo.h"
#include "common/probes/graphic_info.h"
#include "common/probes/vt_driver_probe.h"
#include "common/process/process_utils.h"
#include "common/system/drive_info.h"
#include "common/system/system_info.h"
#include "common/system/user_locale.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/wlan.h"

// nlohmann::json's default object keeps its keys sorted, so the output follows key order, not the
// order of these lines.
nlohmann::json EnvInfoToJson(const EnvInfo& e) {
  nlohmann::json j = nlohmann::json::object();
  j["client_type"] = e.client_type;
  j["oem_type"] = e.oem_type;
  j["cpu_core_number"] = e.cpu_core_number;
  j["physical_memory"] = e.physical_memory;
  j["is_auto_pre_download"] = e.is_auto_pre_download;
  j["is_open_market"] = e.is_open_market;
  j["vt_state"] = e.vt_state;
  j["hyperv_state"] = e.hyperv_state;
  j["brix_version"] = e.brix_version;
  j["veltris_version"] = e.veltris_version;
  j["architecture"] = e.architecture;
  j["architecture_machine"] = e.architecture_machine;
  j["cpu_vendor"] = e.cpu_vendor;
  j["cpu_model"] = e.cpu_model;
  j["graphics_model"] = e.graphics_model;
  j["graphics_vendor"] = e.graphics_vendor;
  j["guid"] = e.guid;
  j["image_version"] = e.image_version;
  j["locale"] = e.locale;
  j["login_openid"] = e.login_openid;
  j["login_type"] = e.login_type;
  j["main_version"] = e.main_version;
  j["media_channel"] = e.media_channel;
  j["dravi"] = e.dravi;
  j["region"] = e.region;
  j["system_version"] = e.system_version;
  j["max_disk_size"] = e.max_disk_size;
  j["zqx_install_time"] = e.zqx_install_time;
  j["zqx_open_time"] = e.zqx_open_time;
  j["is_support_hyperv"] = e.is_support_hyperv;
  return j;
}

// max_disk_size takes the free bytes of the chosen drive, not its size. guid comes from GetKuvo32,
// so it is empty in a channel that suppresses identifiers. The graphics fields are read only after
// WaitOpenglInfo returns.
EnvInfo FillEnvInfoStaticPart() {
  EnvInfo info;
  const SystemInfo& system = SystemInfo::Fill();
  info.cpu_core_number = system.cpu_core_number;
  info.physical_memory = system.physical_memory;
  info.architecture = system.architecture;
  info.architecture_machine = system.architecture_machine;
  info.cpu_vendor = system.cpu_vendor;
  info.cpu_model = system.cpu_model;
  info.system_version = system.system_version;
  info.locale = WideToUtf8(GetUserLocaleName());
  info.max_disk_size = PickDriveWithMostFreeSpace().free_bytes;
  GraphicInfoDetector& graphics = GraphicInfoDetector::Instance();
  graphics.WaitOpenglInfo();
  info.graphics_vendor = graphics.gpu_vendor;
  info.graphics_model = graphics.opengl_renderer;
  info.guid = dravi_kuvo::GetKuvo32();
  return info;
}

namespace {

// Seconds since 1970 of the install root's creation; 0 when there is no root
// or its time cannot be read.
std::uint64_t InstallRootCreationTime() {
  const std::wstring root = MultiInst::Instance().InstallRoot(false);
  if (root.empty()) return 0;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!platform::GetFileAttributesExW(root.c_str(), GetFileExInfoStandard, &data)) return 0;
  // FILETIME counts 100-nanosecond ticks; this constant is the tick count at the Unix epoch.
  constexpr std::uint64_t kUnixEpochInFileTime = 116444736000000000ull;
  const std::uint64_t created = platform::FileTimeToUInt64(data.ftCreationTime);
  // A creation time before the epoch returns 0 instead of wrapping the unsigned subtraction.
  if (created < kUnixEpochInFileTime) return 0;
  // Ticks become seconds by integer division; e.g. 25,000,000 ticks past the epoch give 2.
  return (created - kUnixEpochInFileTime) / 10000000ull;
}

}  // namespace

namespace {

// The part FillEnvInfo works out once, and its probe of the virtualization
// driver (ForgetEnvInfoStaticPart forgets both).
struct KeptStaticPart {
  KeptAnswer<EnvInfo> info;
  VtProbeState vt_probe;
};

KeptStaticPart& Kept() {
  static KeptStaticPart* kept = new KeptStaticPart();  // never destroyed: requests may ask while the process ends
  return *kept;
}

// Returns a copy of the kept part, so callers may change it freely.
EnvInfo StaticPart() { return Kept().info.Get(FillEnvInfoStaticPart); }

}  // namespace

// The probe state is reset under the probe's own mutex to -2, the same value that EnvInfo's
// vt_state starts at.
void ForgetEnvInfoStaticPart() {
  KeptStaticPart& kept = Kept();
  kept.info.Forget();
  std::lock_guard<std::mutex> probe(kept.vt_probe.mutex);
  kept.vt_probe.state = -2;
}

// vt_probe refers to the shared kept state, which lives for the whole process. The per-call fields
// are written only on the copy that StaticPart returned.
EnvInfo FillEnvInfo() {
  VtProbeState& vt_probe = Kept().vt_probe;
  EnvInfo info = StaticPart();
  MultiInst& inst = MultiInst::Instance();
  info.brix_version = WideToUtf8(inst.ComponentVersion(kComponentBox));
  info.veltris_version = WideToUtf8(inst.ComponentVersion(kComponentApplication));
  info.client_type = GetClientType();
  info.oem_type = 0;
  info.hyperv_state = GetHyperVState();
  info.image_version = WideToUtf8(inst.ComponentVersion(kComponentImage));
  info.main_version = WideToUtf8(inst.MainVersion());
  info.media_channel = std::to_string(static_cast<std::uint32_t>(inst.ChannelId()));
  // Outside Windows 7, IsVirtualizationEnabled decides. On Windows 7, a CPU that gives any answer
  // but 1 to CpuSupportsVirtualization yields 0 without a probe. Only a CPU that answers 1 runs
  // ProbeVtDriver, with the shared state.
  if (!IsWindows7()) {
    info.vt_state = IsVirtualizationEnabled();
  } else if (CpuSupportsVirtualization() != 1) {
    info.vt_state = 0;
  } else {
    info.vt_state = ProbeVtDriver(vt_probe);
  }
  info.login_openid.clear();
  info.login_type.clear();
  info.dravi = dravi_kuvo::GetKuvo40();
  // Upper-cased byte by byte through unsigned char, so bytes above 127 are never passed to toupper
  // as negative values; e.g. "us" becomes "US".
  std::string region = WideToUtf8(GetUserCountryCode());
  for (char& c : region) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  info.region = region;
  info.is_auto_pre_download = GetPreDownloadSwitch();
  // FindProcessByName gives 0 when nothing is found; any other value counts as running.
  info.is_open_market = FindProcessByName(L"VeltrisStore.exe") != 0 ? 1 : 0;
  info.zqx_install_time = InstallRootCreationTime();
  info.zqx_open_time = GetAppStoreLaunchTime();
  return info;
}

// Every failure either returns early or skips to the next interface and leaves ssid_ as it was.
// Whatever was already obtained stays in the members for the destructor to free.
WifiSsid::WifiSsid() {
  DWORD negotiated = 0;
  // The first argument asks for client version 2; the negotiated version is not used afterwards.
  DWORD error = platform::WlanOpenHandle(2, nullptr, &negotiated, &client_);
  if (error != ERROR_SUCCESS) {
    client_ = nullptr;
    LOG("WlanOpenHandle failed with error: {}", error);
    return;
  }
  error = platform::WlanEnumInterfaces(client_, nullptr, &interfaces_);
  if (error != ERROR_SUCCESS) {
    interfaces_ = nullptr;
    LOG("WlanEnumInterfaces failed with error: {}", error);
    return;
  }
  const WLAN_INTERFACE_INFO* entries = interfaces_->InterfaceInfo;
  for (DWORD i = 0; i < interfaces_->dwNumberOfItems; ++i) {
    const WLAN_INTERFACE_INFO& entry = entries[i];
    if (entry.isState != wlan_interface_state_connected) continue;
    DWORD size = 0;
    void* data = nullptr;
    WLAN_OPCODE_VALUE_TYPE value_type = wlan_opcode_value_type_invalid;
    error = platform::WlanQueryInterface(client_, &entry.InterfaceGuid, wlan_intf_opcode_current_connection, nullptr,
                                         &size, &data, &value_type);
    if (error != ERROR_SUCCESS) {
      LOG("WlanQueryInterface failed with error: {}", error);
      continue;
    }
    // Only the last answer is kept; the one it replaces is freed here.
    if (connection_ != nullptr) platform::WlanFreeMemory(connection_);
    connection_ = static_cast<WLAN_CONNECTION_ATTRIBUTES*>(data);
    const DOT11_SSID& ssid = connection_->wlanAssociationAttributes.dot11Ssid;
    // Clamped to DOT11_SSID_MAX_LENGTH, so a larger reported length never reads past ucSSID.
    const std::size_t length = ssid.uSSIDLength < DOT11_SSID_MAX_LENGTH ? ssid.uSSIDLength : DOT11_SSID_MAX_LENGTH;
    const std::string octets(reinterpret_cast<const char*>(ssid.ucSSID), length);
    // The round trip through wide text is what replaces bytes that are not UTF-8; a plain copy
    // would keep them.
    ssid_ = platform::WideToUtf8(platform::Utf8ToWide(octets));
  }
}

// Frees in the reverse order of acquisition; each member is null when it was never obtained.
WifiSsid::~WifiSsid() {
  if (connection_ != nullptr) platform::WlanFreeMemory(connection_);
  if (interfaces_ != nullptr) platform::WlanFreeMemory(interfaces_);
  if (client_ != nullptr) platform::WlanCloseHandle(client_, nullptr);
}

std::string GetWifiSsid() {
  WifiSsid wifi;
  return wifi.ssid();
}
