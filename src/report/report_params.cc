/*
 * Sets up the reporter from three parts: a Lumvar configuration, static parameters measured once
 * at initialisation, and volatile parameters held as getter lambdas that work out their value each
 * time they are called. InitReportParams builds all three in that order and passes them to
 * Reporter::Init. It then starts at most one detached thread per process, which probes Hyper-V and
 * virtualization state and fetches OpenGL information. Some getters cache their first result (q36,
 * cpu_special_instruction, the disk bus query), while the registry-backed ones read HKLM or HKCU
 * anew on each call.
 */
#include "src/report/report_params.h"

#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/hex_text.h"
#include "base/xxtea.h"
#include "common/env/app_key.h"
#include "common/env/multi_inst.h"
#include "common/env/product_settings.h"
#include "common/env/registry_access.h"
#include "common/probes/dravi_kuvo.h"
#include "common/probes/env_info.h"
#include "common/probes/graphic_info.h"
#include "common/probes/security_software.h"
#include "common/probes/vt_state.h"
#include "common/system/drive_info.h"
#include "common/system/system_info.h"
#include "common/system/system_utils.h"
#include "common/system/user_locale.h"
#include "platform/clock.h"
#include "platform/processor.h"
#include "platform/screen.h"
#include "platform/system_facts.h"
#include "report/lumvar_client.h"

namespace param {
namespace {

// A REG_QWORD read as the signed number it was written as.
std::int64_t ReadQwordSigned(HKEY root, const std::wstring& key, const wchar_t* name, std::int64_t fallback) {
  // The fallback goes through uint64 and back, so -2 returns as -2; a stored 0xFFFFFFFFFFFFFFFE
  // also reads as -2.
  return static_cast<std::int64_t>(RegReadQword(root, key, name, static_cast<std::uint64_t>(fallback)));
}

std::wstring ProductKey() { return MultiInst::Instance().ComponentRegKey(kComponentProductData); }
std::wstring ApplicationKey() { return MultiInst::Instance().ComponentRegKey(kComponentApplication); }

std::string ComponentVersionText(ComponentKind kind) {
  return WideToUtf8(MultiInst::Instance().ComponentVersion(kind));
}

// "HyperVState" or "VtState" as a 32-bit number; empty while nobody wrote it.
std::string StateText(const wchar_t* name) {
  const std::int64_t value = ReadQwordSigned(HKEY_LOCAL_MACHINE, ProductKey(), name, -2);
  // -2 marks an absent value, so a stored -2 also reads as empty. Other values are narrowed to
  // int32, so a stored 1 gives "1".
  if (value == -2) return std::string();
  return std::to_string(static_cast<std::int32_t>(value));
}

std::string LogicalProcessorCount() {
  // ALL_PROCESSOR_GROUPS counts across every processor group. A result of 0 means the call failed,
  // and the fallback then counts only the calling thread's group.
  DWORD count = platform::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (count == 0) {
    SYSTEM_INFO info;
    platform::GetSystemInfo(&info);
    count = info.dwNumberOfProcessors;
  }
  return std::to_string(count);
}

std::string HardwareThreadCount() {
  SYSTEM_INFO info;
  // This goes out as cpu_core_number; the value is GetSystemInfo's logical processor count for the
  // calling group, not a count of physical cores.
  platform::GetSystemInfo(&info);
  return std::to_string(info.dwNumberOfProcessors);
}

std::string PhysicalMemoryGiB() {
  ULONGLONG kib = 0;
  // Installed memory in KiB shifted right by 20 gives whole GiB rounded down, so 16777216 KiB
  // gives 16. Without that figure, total usable memory is scaled by 2^-30 and rounded up, so 15.9
  // GiB gives 16. The result is "0" when both queries fail.
  if (platform::GetPhysicallyInstalledSystemMemory(&kib) && kib != 0) return std::to_string(kib >> 20);
  MEMORYSTATUSEX status;
  if (!platform::GlobalMemoryStatusEx(&status)) return "0";
  const double gib = std::ldexp(static_cast<double>(status.ullTotalPhys), -30);
  return std::to_string(static_cast<std::uint64_t>(std::ceil(gib)));
}

}  // namespace

LumvarConfig InitLumvarConfig() {
  LumvarConfig config;
  config.app_key = kLumvarAppKey;
  config.transport_type = 1;
  // Debug is on only when DEV_enable_lumvar_debug under the product's HKLM key is exactly 1; an
  // absent value reads as 0.
  config.debug = RegReadQword(HKEY_LOCAL_MACHINE, ProductKey(), L"DEV_enable_lumvar_debug", 0) == 1;
  config.db_path = WideToUtf8(MultiInst::Instance().UserDataDir(4, true));
  config.use_storage = 1;
  config.stop_wait_ms = 1000;
  return config;
}

std::string GetCpuVendorText(int kind) {
  switch (kind) {
    case 1:
      return "Intel";
    case 2:
      return "AMD";
    case 3:
      return "Other";
    default:
      return "Unknown";
  }
}

// Empty when no stored value of that kind exists or Lumvar has no device ID. Otherwise the stored
// text goes through XxteaBase64Decrypt, with the device ID as its first argument.
std::string GetOaid(int kind) {
  const std::string raw = ReadOaidValue(kind);
  if (raw.empty()) return std::string();
  const std::string device_id = LumvarClient::LumvarDeviceId();
  if (device_id.empty()) return std::string();
  return XxteaBase64Decrypt(device_id, raw);
}

void InitStaticParams(StaticParams& params) {
  int vendor_kind = 0;
  std::string cpu_model;
  // vendor_kind starts at 0, which GetCpuVendorText maps to "Unknown".
  GetCpuVendor(&vendor_kind, &cpu_model);
  PowerStatus power;
  GetPowerStatus(power);

  params["architecture"] = GetArchitectureName(false);
  params["architecture_machine"] = GetArchitectureName(true);
  params["biz_id"] = "Veltris";
  params["cpu_core_number"] = HardwareThreadCount();
  params["logic_cpu_core_number"] = LogicalProcessorCount();
  params["windows_manufacturer"] = WideToUtf8(
      RegReadString(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\BIOS", L"SystemManufacturer", L""));
  params["locale"] = WideToUtf8(GetUserLocaleName());
  params["system_type"] = "windows";
  params["system_version"] = GetNtVersionString();
  params["physical_memory"] = PhysicalMemoryGiB();
  params["session_id"] = NewGuidString();
  params["install_source"] = WideToUtf8(RegReadString(HKEY_LOCAL_MACHINE, ProductKey(), L"InstallSource", L""));
  params["cpu_vendor"] = GetCpuVendorText(vendor_kind);
  params["cpu_model"] = cpu_model;
  params["laptop"] = power.has_battery ? "1" : "0";
  params["ac_status"] = std::to_string(power.ac_line_status);
  params["power_strategy"] = "0";
  params["opengl_demo_enable"] = std::to_string(GetOpenglDemoEnable());
  params["image_type"] = std::to_string(MultiInst::Instance().ImageType());
  params["win_oaid"] = GetOaid(1);
  params["mobile_oaid"] = GetOaid(3);
  params["pc_oaid"] = GetOaid(2);
  params["pc_old_oaid"] = GetOaid(4);
}

std::string GetCurrentDpi() {
  // A stored HKCU CurrentDpi wins and goes out as written. Otherwise the value is LOGPIXELSX over
  // 96, so 144 gives "1.50"; it is "0.00" when no screen DC is obtained.
  const std::wstring stored = RegReadString(HKEY_CURRENT_USER, ApplicationKey(), L"CurrentDpi", L"");
  if (!stored.empty()) return WideToUtf8(stored);
  HDC screen = platform::GetDC(nullptr);
  if (screen == nullptr) return "0.00";
  const int pixels = platform::GetDeviceCaps(screen, LOGPIXELSX);
  platform::ReleaseDC(nullptr, screen);
  return fmt::format("{:.2f}", static_cast<float>(pixels) / 96.0f);
}

std::string GetScreenInch() {
  HDC screen = platform::GetDC(nullptr);
  if (screen == nullptr) return "-1";
  const double width_mm = platform::GetDeviceCaps(screen, HORZSIZE);
  const double height_mm = platform::GetDeviceCaps(screen, VERTSIZE);
  platform::ReleaseDC(nullptr, screen);
  // The diagonal comes from the screen's size in millimetres: 344 by 194 mm gives about 394.9 mm,
  // which over 25.4 is "15.5". The result is "-1" without a DC.
  return fmt::format("{:.1f}", std::sqrt(width_mm * width_mm + height_mm * height_mm) / 25.4);
}

std::string GetResolution() {
  // The primary screen's width and height in pixels, for example "1920x1080".
  return fmt::format("{}x{}", platform::GetSystemMetrics(SM_CXSCREEN), platform::GetSystemMetrics(SM_CYSCREEN));
}

std::string GetMemoryAvailPhys() {
  MEMORYSTATUSEX status;
  if (!platform::GlobalMemoryStatusEx(&status)) return "DEFAULT_VALUE";
  // Available physical memory in whole MiB rounded down, for example "8191MB"; "DEFAULT_VALUE"
  // when the query fails.
  return fmt::format("{}MB", status.ullAvailPhys >> 20);
}

std::string GetCpuSpecialInstruction() {
  // The static initialiser works this out once per process. Each feature sets its own decimal
  // digit, so AVX with AES gives "101" and all four give "1111".
  static const std::string value = [] {
    int leaf1[4] = {};
    int leaf7[4] = {};
    platform::Cpuid(leaf1, 1);
    platform::Cpuid(leaf7, 7);
    // CPUID leaf 1 ECX holds the AVX, AES and MOVBE bits; leaf 7 EBX holds AVX2.
    const auto ecx = static_cast<std::uint32_t>(leaf1[2]);
    const auto ebx7 = static_cast<std::uint32_t>(leaf7[1]);
    int sum = 0;
    if (ecx & (1u << 28)) sum += 1;     // AVX
    if (ebx7 & (1u << 5)) sum += 10;    // AVX2
    if (ecx & (1u << 25)) sum += 100;   // AES
    if (ecx & (1u << 22)) sum += 1000;  // MOVBE
    return std::to_string(sum);
  }();
  return value;
}

std::string GetQ36() {
  static std::mutex mutex;
  static std::string id;
  std::lock_guard<std::mutex> lock(mutex);
  // Only a non-empty ID is kept, so an empty result is asked for again at the next call; the mutex
  // keeps two threads from asking at once.
  if (id.empty()) id = dravi_kuvo::GetDraviId();
  return id;
}

void InitDraviKuvoGuid(VolatileParams& getters) {
  getters["q36"] = [] { return GetQ36(); };
  getters["guid"] = [] { return LumvarClient::LumvarDeviceId(); };
  // kuvo40 and kuvo32 always report empty.
  getters["kuvo40"] = [] { return std::string(); };
  getters["kuvo32"] = [] { return std::string(); };
}

void InitVolatileParams(VolatileParams& getters) {
  getters["orvil_version"] = [] { return ComponentVersionText(kComponentOrvil); };
  getters["main_version"] = [] { return WideToUtf8(MultiInst::Instance().MainVersion()); };
  getters["brix_version"] = [] { return ComponentVersionText(kComponentBox); };
  getters["applet_version"] = [] { return ComponentVersionText(kComponentZelkRuntime); };
  getters["veltris_version"] = [] { return ComponentVersionText(kComponentApplication); };
  getters["image_version"] = [] { return ComponentVersionText(kComponentImage); };
  getters["client_type"] = [] {
    const std::int32_t type = GetClientType();
    // A -1 from GetClientType goes out as empty.
    return type == -1 ? std::string() : std::to_string(type);
  };
  getters["hyperv_enable"] = [] { return StateText(L"HyperVState"); };
  getters["vt_enable"] = [] { return StateText(L"VtState"); };
  getters["media_channel"] = [] {
    return std::to_string(static_cast<std::uint32_t>(MultiInst::Instance().ChannelId()));
  };
  getters["dpi"] = [] { return GetCurrentDpi(); };
  getters["screen_inch"] = [] { return GetScreenInch(); };
  getters["resolution"] = [] { return GetResolution(); };
  getters["imei"] = [] { return std::string(); };
  getters["login_openid"] = [] { return std::string(); };
  getters["login_type"] = [] { return std::string(); };
  getters["region"] = [] { return std::string("CN"); };
  getters["memory_avail_phys"] = [] { return GetMemoryAvailPhys(); };
  getters["graphics_type"] = [] { return GraphicInfoDetector::Instance().opengl_renderer; };
  getters["graphics_vendor"] = [] { return GraphicInfoDetector::Instance().gpu_vendor; };
  getters["opengl_version"] = [] { return GraphicInfoDetector::Instance().opengl_version; };
  getters["graphics_driver_version"] = [] { return GraphicInfoDetector::Instance().driver_version; };
  getters["graphics_driver_publish_date"] = [] { return GraphicInfoDetector::Instance().driver_publish_date; };
  getters["graphics_card_count"] = [] { return std::to_string(GraphicInfoDetector::Instance().graphics_card_count); };
  getters["second_graphics_type"] = [] { return GraphicInfoDetector::Instance().second_renderer; };
  getters["second_graphics_vendor"] = [] { return GraphicInfoDetector::Instance().second_vendor; };
  getters["second_graphics_driver_version"] = [] { return GraphicInfoDetector::Instance().second_driver_version; };
  getters["second_graphics_driver_publish_date"] = [] {
    return GraphicInfoDetector::Instance().second_driver_publish_date;
  };
  getters["vdi_disc_type"] = [] { return std::to_string(GetVdiImageDiscType()); };
  getters["vdi_disk_bus_type"] = [] {
    static std::once_flag once;
    // The bus-type query runs once per process, at the first read; later reads report the stored
    // result.
    std::call_once(once, [] { QueryImageDiskBusType(); });
    return std::to_string(ImageDiskBusType());
  };
  getters["cpu_special_instruction"] = [] { return GetCpuSpecialInstruction(); };
  getters["security_software_type"] = [] { return std::to_string(GetSecuritySoftwareType()); };
  InitDraviKuvoGuid(getters);
  getters["is_system_tray_mode"] = [] {
    // -1 when the value is absent under the application's HKCU key.
    return std::to_string(ReadQwordSigned(HKEY_CURRENT_USER, ApplicationKey(), L"is_system_tray_mode", -1));
  };
  getters["image_boot_count"] = [] {
    return std::to_string(
        ReadQwordSigned(HKEY_CURRENT_USER, MultiInst::Instance().EnvRegKey(), L"ImageBootCount", 0));
  };
  getters["virtual_engine_type"] = [] {
    return std::to_string(ReadQwordSigned(HKEY_CURRENT_USER, ApplicationKey(), L"VirtualEngineType", 0));
  };
  getters["wifi"] = [] { return GetWifiSsid(); };
}

void ProbeHyperVAndVt() {
  platform::Sleep(500);
  // On Windows 7 neither Hyper-V nor VT state is probed or written; the OpenGL fetch below runs in
  // every case.
  if (!IsWindows7()) {
    const int hyperv = GetHyperVState();
    // Not after a failed install's rollback: the value would bring the
    // product key back.
    MultiInst::Instance().WriteProbeValue(L"HyperVState", static_cast<std::uint64_t>(hyperv));
    int state = 0;
    bool known = true;
    // VT counts as on when Hyper-V is on. Otherwise it is on when the CPU supports virtualization
    // and the firmware has it enabled. A CPU answer of -1 leaves VT unknown, and then nothing is
    // saved.
    if (hyperv == 1) {
      state = 1;
    } else {
      const int support = CpuSupportsVirtualization();
      if (support == -1) {
        known = false;
      } else {
        state = support == 1 && platform::IsProcessorFeaturePresent(PF_VIRT_FIRMWARE_ENABLED) ? 1 : 0;
      }
    }
    if (known) SaveVtState(state);
  }
  GraphicInfoDetector::Instance().FetchOpenglInfo();
}

void InitReportParams() {
  LumvarConfig config = InitLumvarConfig();
  StaticParams static_params;
  InitStaticParams(static_params);
  VolatileParams getters;
  InitVolatileParams(getters);
  veltris_report::Reporter::Instance().Init(config, static_params, getters);
  static std::once_flag probe_once;
  // call_once means a second InitReportParams builds and passes the parameters again but starts no
  // second probe thread. The thread is detached, so nothing here waits for it.
  std::call_once(probe_once, [] { std::thread(ProbeHyperVAndVt).detach(); });
}

}  // namespace param
