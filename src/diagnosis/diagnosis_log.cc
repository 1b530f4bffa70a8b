/*
 * Writes "diagnosis.log" into the collection folder: CPU brand, Windows version, the distinct GPU
 * names, component versions, device id and channel, the system description, CPU and private memory
 * of the product's processes, and the whole machine's CPU usage. TextFile turns each text into CR
 * LF lines and silently drops them when the file could not be created. SystemCpuUsage keeps the
 * machine times of its previous call in two globals, so each result covers the time since that
 * call.
 */
#include "src/diagnosis/diagnosis_log.h"

#include <set>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/hex_text.h"
#include "base/scoped_handle.h"
#include "common/env/multi_inst.h"
#include "common/probes/graphic_info.h"
#include "common/process/process_utils.h"
#include "common/system/system_info.h"
#include "platform/clock.h"
#include "platform/display_devices.h"
#include "platform/files.h"
#include "platform/process.h"
#include "report/lumvar_client.h"
#include "src/diagnosis/collection_files.h"
#include "src/diagnosis/process_measures.h"
#include "src/diagnosis/system_description.h"

namespace {

// A text file of CR LF lines; when it could not be created every line is
// dropped.
class TextFile {
 public:
  // A link at the path is replaced, never written through.
  explicit TextFile(const std::wstring& path)
      : file_(ClearLinksOnPath(path) == ERROR_SUCCESS
                  ? platform::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr)
                  : INVALID_HANDLE_VALUE) {}

  // The text with each line feed written as CR LF, then CR LF.
  void Line(const std::string& text) {
    // Nothing is written when the file could not be created, so a failed create costs no error per
    // line.
    if (!file_) return;
    std::string out;
    out.reserve(text.size() + 2);
    // Example: "a\nb" becomes "a\r\nb\r\n".
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    out += "\r\n";
    DWORD written = 0;
    platform::WriteFile(file_.get(), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
  }

 private:
  ScopedHandle file_;
};

// The previous machine times of SystemCpuUsage (the diagnosis threads'
// collections run one at a time).
std::uint64_t g_previous_idle = 0;
// Both start at zero, so the first call measures from the machine's start.
std::uint64_t g_previous_total = 0;

std::string ProcessLine(const std::wstring& name, std::int32_t cpu, std::uint64_t memory_kib) {
  return WideToAnsi(name) + " cpu:" + std::to_string(cpu) + " private memory:" + std::to_string(memory_kib);
}

}  // namespace

std::int32_t SystemCpuUsage() {
  FILETIME idle, kernel, user;
  // -1 tells the log that the system times could not be read.
  if (!platform::GetSystemTimes(&idle, &kernel, &user)) return -1;
  const std::uint64_t idle_now = platform::FileTimeToUInt64(idle);
  const std::uint64_t total_now = platform::FileTimeToUInt64(kernel) + platform::FileTimeToUInt64(user);
  std::int32_t usage = 100;
  // When no time passed since the last call, the share would divide by zero, so 100 is reported
  // instead.
  if (total_now != g_previous_total) {
    // GetSystemTimes counts idle time within kernel time, so the total is kernel plus user.
    // Example: idle grew by 300 and total by 1000, so the share is 0.3 and usage is 70.
    const float share = static_cast<float>(idle_now - g_previous_idle) / static_cast<float>(total_now - g_previous_total);
    usage = static_cast<std::int32_t>((1.0f - share) * 100.0f);
  }
  g_previous_idle = idle_now;
  g_previous_total = total_now;
  return usage;
}

void WriteDiagnosisLog(const std::wstring& folder) {
  TextFile log(diagnosis::JoinPath(folder, L"diagnosis.log"));
  MultiInst& env = MultiInst::Instance();

  int vendor = 0;
  std::string brand;
  GetCpuVendor(&vendor, &brand);
  log.Line("CPU: " + brand);
  log.Line("windows version: " + GetNtVersionString());

  log.Line("GPU: ");
  // A set drops GPUs listed more than once, such as several outputs of one adapter, and orders
  // them by name.
  std::set<std::string> gpus;
  DISPLAY_DEVICEA device;
  for (DWORD index = 0; platform::EnumDisplayDevicesA(nullptr, index, &device, EDD_GET_DEVICE_INTERFACE_NAME);
       ++index) {
    gpus.insert(device.DeviceString);
    // The struct is cleared before the next call, so no text from the previous device carries
    // over.
    device = DISPLAY_DEVICEA();
  }
  for (const std::string& gpu : gpus) log.Line(gpu);

  log.Line("MainVersion: " + WideToUtf8(env.MainVersion()));
  log.Line("VeltrisVersion: " + WideToUtf8(env.ComponentVersion(kComponentApplication)));
  log.Line("ImageVersion: " + WideToUtf8(env.ComponentVersion(kComponentImage)));
  log.Line("BrixVersion: " + WideToUtf8(env.ComponentVersion(kComponentBox)));
  log.Line("GUID: " + LumvarClient::LumvarDeviceId());
  log.Line("ChannelId: " + std::to_string(env.ChannelId()));

  log.Line("env detect desc: ");
  // Blocks until the detector's OpenGL information is ready, before the description is listed.
  GraphicInfoDetector::Instance().WaitOpenglInfo();
  for (const DescriptionItem& item : SystemDescription()) {
    log.Line(WideToAnsi(item.label) + ": " + WideToAnsi(item.value));
  }

  std::set<DWORD> seen;
  for (const wchar_t* name : {L"BrixHeadless.exe", L"Veltris.exe", L"VeltrisStore.exe"}) {
    // CPU is taken for the one process found by name, while memory below is summed over every
    // process of that name.
    const DWORD process_id = FindProcessByName(name);
    const std::int32_t cpu = ProcessCpuUsage(process_id);
    seen.insert(process_id);
    std::uint64_t memory = 0;
    for (HANDLE process : OpenProcessesByName(name)) {
      memory += PrivateMemoryKiB(process);
      platform::CloseHandle(process);
    }
    log.Line(ProcessLine(name, cpu, memory));
  }
  for (const wchar_t* name : {L"TelvoAppEx.exe", L"TelvoAppHost.exe"}) {
    for (HANDLE process : OpenProcessesByName(name)) {
      char path[MAX_PATH] = {};
      const DWORD length = platform::K32GetModuleFileNameExA(process, nullptr, path, MAX_PATH);
      // Only hosts whose module path contains "Veltris" are logged; every other handle is just
      // closed.
      if (length > 0 && std::string(path).find("Veltris") != std::string::npos) {
        const DWORD process_id = platform::GetProcessId(process);
        seen.insert(process_id);
        const std::int32_t cpu = ProcessCpuUsage(process_id);
        log.Line(ProcessLine(name, cpu, PrivateMemoryKiB(process)));
      }
      platform::CloseHandle(process);
    }
  }
  // The set holds the id of every process measured above.
  PruneCpuSamplers(seen);

  log.Line("system cpu usage:" + std::to_string(SystemCpuUsage()));
}
