/*
 * Reads graphics facts cached in the registry under the product's environment key into a
 * process-wide GraphicInfoDetector. Each value is looked up in HKCU first and in HKLM when the
 * first lookup gives nothing, and a GPU vendor is derived from the vendor and renderer texts.
 * Instance and Forget share one mutex-guarded pointer, and forgotten detectors stay allocated for
 * callers that still hold them. Alongside this, the file reads the power status and runs an
 * external checker at most once per process on a detached thread, storing its result in HKLM for
 * later calls.
 */
#include "common/probes/graphic_info.h"

#include <cctype>
#include <mutex>
#include <vector>
#include <thread>

#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/process/process_utils.h"
#include "platform/files.h"
#include "platform/power.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

constexpr wchar_t kOpenglDemoResult[] = L"OpenglDemoResult";

// e.g. an environment key K and the program name p.exe give K\GraphicInfo\p.exe.
std::wstring GraphicInfoKey(std::wstring_view program) {
  return MultiInst::Instance().EnvRegKey() + L"\\GraphicInfo\\" + std::wstring(program);
}

// HKCU first; an empty or missing text there is read from HKLM.
std::string CachedText(const std::wstring& key, const wchar_t* name) {
  std::wstring text = RegReadString(HKEY_CURRENT_USER, key, name, L"");
  if (text.empty()) text = RegReadString(HKEY_LOCAL_MACHINE, key, name, L"");
  return platform::WideToUtf8(text);
}

// HKCU first; a 0 or missing number there is read from HKLM.
std::int32_t CachedNumber(const std::wstring& key, const wchar_t* name) {
  // Read as 64 bits; the cast keeps only the low 32 bits.
  std::uint64_t value = RegReadQword(HKEY_CURRENT_USER, key, name, 0);
  if (value == 0) value = RegReadQword(HKEY_LOCAL_MACHINE, key, name, 0);
  return static_cast<std::int32_t>(value);
}

// The fallback is sign-extended to 64 bits before it is passed as the default, so a negative
// fallback survives the round trip: -1 is read back as all ones and casts back to -1.
std::int32_t StoredDemoResult(const std::wstring& env_key, std::int32_t fallback) {
  const std::uint64_t stored = RegReadQword(HKEY_LOCAL_MACHINE, env_key, kOpenglDemoResult,
                                            static_cast<std::uint64_t>(static_cast<std::int64_t>(fallback)));
  return static_cast<std::int32_t>(stored);
}

// The check with the product's places worked out by the caller, so that the
// detached thread holds its own copies.
std::int32_t RunOpenglDemoCheckAt(const std::wstring& env_key, const std::wstring& folder) {
  // A stored 0 returns 0 without running the checker; a missing value reads as the fallback 1, so
  // the check goes on.
  if (StoredDemoResult(env_key, 1) == 0) return 0;
  if (folder.empty()) return 0;
  const std::wstring checker = folder + L"\\opengl_checker.exe";
  if (platform::GetFileAttributesW(checker.c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
  // The value ShellOpen returns, called with a wait of INFINITE, is cast to a signed result and
  // written to HKLM, where StoredDemoResult finds it on later calls.
  const DWORD code = ShellOpen(checker, L"", true, folder, SW_HIDE, INFINITE);
  const std::int32_t result = static_cast<std::int32_t>(code);
  RegWriteQword(HKEY_LOCAL_MACHINE, env_key, kOpenglDemoResult,
                static_cast<std::uint64_t>(static_cast<std::int64_t>(result)));
  return result;
}

}  // namespace

namespace {

// The process-wide detector; replaced only by GraphicInfoDetector::Forget.
struct ProcessDetector {
  std::mutex mutex;  // held while the detector is loaded
  GraphicInfoDetector* detector = nullptr;
  // Detectors Forget replaced: kept for whoever still holds one, and kept
  // reachable, so a forgotten detector is not a leak.
  std::vector<GraphicInfoDetector*> forgotten;
};

ProcessDetector& Process() {
  static ProcessDetector* process = new ProcessDetector();  // never destroyed, nor the detectors it held
  return *process;
}

}  // namespace

// The detector is built while the mutex is held, so concurrent first callers share one instance
// and its registry reads happen under the lock.
GraphicInfoDetector& GraphicInfoDetector::Instance() {
  ProcessDetector& process = Process();
  std::lock_guard<std::mutex> lock(process.mutex);
  if (process.detector == nullptr) process.detector = new GraphicInfoDetector();
  return *process.detector;
}

// The current detector moves to forgotten rather than being deleted, because references that
// Instance returned may still be in use; the next Instance call builds a fresh one.
void GraphicInfoDetector::Forget() {
  ProcessDetector& process = Process();
  std::lock_guard<std::mutex> lock(process.mutex);
  if (process.detector != nullptr) process.forgotten.push_back(process.detector);
  process.detector = nullptr;
}

// Defaults are set first, then the two loads each run under info_lock_. The load overwrites
// opengl_version and gpu_vendor with registry texts, which may be empty.
GraphicInfoDetector::GraphicInfoDetector() {
  opengl_version = "0.0.0";
  graphics_card_count = 0;
  gpu_vendor.clear();
  {
    std::lock_guard<std::mutex> hold(info_lock_);
    LoadOpenglInfo();
  }
  {
    std::lock_guard<std::mutex> hold(info_lock_);
    LoadDxdiagInfo();
  }
}

void GraphicInfoDetector::LoadOpenglInfo() {
  const std::wstring key = GraphicInfoKey(L"VeltrisAssistant.exe");
  opengl_vendor = CachedText(key, L"OpenglVendor");
  opengl_renderer = CachedText(key, L"OpenglRenderer");
  opengl_version = CachedText(key, L"OpenglVersion");
  opengl_major_version = CachedNumber(key, L"OpenglMajorVersion");
  opengl_minor_version = CachedNumber(key, L"OpenglMinorVersion");
  gpu_vendor = ClassifyGpuVendor(opengl_vendor, opengl_renderer);
}

void GraphicInfoDetector::LoadDxdiagInfo() {
  const std::wstring key = GraphicInfoKey(L"dxdiag.exe");
  driver_version = CachedText(key, L"OpenglDriverVersion");
  driver_publish_date = CachedText(key, L"OpenglDriverPublishDate");
  second_vendor = CachedText(key, L"SecondGCVendor");
  second_renderer = CachedText(key, L"SecondGCRenderer");
  second_driver_version = CachedText(key, L"SecondGCDriverVersion");
  second_driver_publish_date = CachedText(key, L"SecondGCDriverPublishDate");
  graphics_card_count = CachedNumber(key, L"GraphicCardCount");
  // A count that is missing or 0 in both hives becomes 1.
  if (graphics_card_count == 0) graphics_card_count = 1;
}

// Sets ready_ under info_lock_, then wakes every waiter on ready_signal_ after the lock is
// released.
void GraphicInfoDetector::FetchOpenglInfo() {
  {
    std::lock_guard<std::mutex> hold(info_lock_);
    ready_ = true;
  }
  ready_signal_.notify_all();
}

void GraphicInfoDetector::WaitOpenglInfo() {}

bool GraphicInfoDetector::ready() const {
  std::lock_guard<std::mutex> hold(info_lock_);
  return ready_;
}

// Vendor and renderer are joined with a space and searched as substrings, case-sensitively and in
// a fixed order, so the first brand in the check order wins when several appear. Only the last
// brand is matched in any case, on a lower-cased copy.
std::string ClassifyGpuVendor(std::string_view vendor, std::string_view renderer) {
  std::string joined;
  joined.reserve(vendor.size() + 1 + renderer.size());
  joined.append(vendor).append(" ").append(renderer);
  auto has = [&joined](std::string_view word) { return joined.find(word) != std::string::npos; };
  if (has("NVIDIA")) return "NVIDIA";
  if (has("AMD") || has("ATI") || has("Radeon")) return "AMD";
  if (has("Intel")) return "Intel";
  if (has("Qualcomm")) return "Qualcomm";
  std::string lower = joined;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("microsoft") != std::string::npos) return "Microsoft";
  return "UNKNOWN";
}

// When the status cannot be read, reports mains power, no saver, a full battery and 0 seconds
// left.
void GetPowerStatus(PowerStatus& status) {
  SYSTEM_POWER_STATUS power;
  if (!platform::GetSystemPowerStatus(&power)) {
    status.ac_online = true;
    status.battery_saver = false;
    status.battery_level = 1.0;
    status.seconds_left = 0;
    return;
  }
  // 255 marks an unknown percentage and is treated as full; e.g. 42 gives 0.42.
  status.battery_level = power.BatteryLifePercent == 255 ? 1.0 : power.BatteryLifePercent / 100.0;
  status.battery_saver = power.SystemStatusFlag != 0;
  status.ac_line_status = power.ACLineStatus;
  // Bit 128 of BatteryFlag marks a machine without a system battery.
  status.has_battery = (power.BatteryFlag & 128) == 0;
  status.ac_online = power.ACLineStatus != 0;
  // 0xFFFFFFFF marks an unknown time, reported as -1.
  auto seconds = [](DWORD life_time) { return life_time == 0xFFFFFFFFu ? -1.0 : static_cast<double>(life_time); };
  // On battery, the remaining life time is used. On mains with a battery that is not full, the
  // full-charge life time is used. On mains with a full battery, 0 is used.
  if (power.ACLineStatus == 0) {
    status.seconds_left = seconds(power.BatteryLifeTime);
  } else if (status.battery_level != 1.0) {
    status.seconds_left = seconds(power.BatteryFullLifeTime);
  } else {
    status.seconds_left = 0;
  }
}

// A stored result is returned at once. Otherwise the checker is started once per process on a
// detached thread, and the call returns kOpenglDemoUnknown without waiting. The thread captures
// copies of the key and folder because env_key belongs to this call.
std::int32_t GetOpenglDemoEnable() {
  const std::wstring env_key = MultiInst::Instance().EnvRegKey();
  const std::int32_t stored = StoredDemoResult(env_key, kOpenglDemoUnknown);
  if (stored != kOpenglDemoUnknown) return stored;
  static std::once_flag started;
  std::call_once(started, [&env_key] {
    std::thread([env_key, folder = MultiInst::Instance().ComponentVersionDir(kComponentApplication, false)] {
      RunOpenglDemoCheckAt(env_key, folder);
    }).detach();
  });
  return kOpenglDemoUnknown;
}

// Runs the check on the calling thread and waits for it, whatever was stored before, unless a
// stored 0 short-cuts it.
std::int32_t RunOpenglDemoCheck() {
  MultiInst& product = MultiInst::Instance();
  return RunOpenglDemoCheckAt(product.EnvRegKey(), product.ComponentVersionDir(kComponentApplication, false));
}
