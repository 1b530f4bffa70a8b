/*
 * Answers Windows system-information calls from machine settings, falling back to host facts read
 * from /proc/meminfo and std::thread::hardware_concurrency. Each call reads its settings afresh
 * through MachineSetting and nothing is cached, so a changed machine configuration shows in the
 * next call. FindArch maps the one configured architecture name to both the SYSTEM_INFO
 * architecture code and the PE machine value, which keeps GetSystemInfo, GetNativeSystemInfo and
 * IsWow64Process2 in agreement.
 */
#include "platform/system_facts.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// A /proc/meminfo field in bytes, 0 when missing.
ULONGLONG MeminfoBytes(const std::string& field) {
  // Reads the file as name, number, unit triples and returns the number times 1024 for the first
  // name equal to field plus ':'. For example "MemTotal: 16384 kB" with field "MemTotal" gives
  // 16777216. The result is 0 when no triple matches or the file cannot be opened.
  std::ifstream in("/proc/meminfo");
  std::string name;
  ULONGLONG kb = 0;
  std::string unit;
  while (in >> name >> kb >> unit) {
    if (name == field + ":") return kb * 1024;
  }
  return 0;
}

// One row per accepted name, tying the SYSTEM_INFO architecture code to the machine value that
// IsWow64Process2 reports for it.
struct Arch {
  const char* name;
  WORD code;
  USHORT machine;
};
constexpr Arch kArchs[] = {
    {"x64", PROCESSOR_ARCHITECTURE_AMD64, IMAGE_FILE_MACHINE_AMD64},
    {"x86", PROCESSOR_ARCHITECTURE_INTEL, IMAGE_FILE_MACHINE_I386},
    {"arm", PROCESSOR_ARCHITECTURE_ARM, IMAGE_FILE_MACHINE_ARMNT},
    {"ia64", PROCESSOR_ARCHITECTURE_IA64, IMAGE_FILE_MACHINE_IA64},
    {"arm64", PROCESSOR_ARCHITECTURE_ARM64, IMAGE_FILE_MACHINE_ARM64},
};

// The match ignores case through EqualsNoCase, so "ARM64" finds the "arm64" row. A name not in
// kArchs gives nullptr, which callers turn into the UNKNOWN values.
const Arch* FindArch(const std::string& name) {
  for (const auto& a : kArchs) {
    if (EqualsNoCase(Utf8ToWide(name), Utf8ToWide(a.name))) return &a;
  }
  return nullptr;
}

void FillSystemInfo(SYSTEM_INFO* info) {
  *info = SYSTEM_INFO();
  const Arch* arch = FindArch(MachineSetting<std::string>("windows/architecture", "x64"));
  info->wProcessorArchitecture = arch != nullptr ? arch->code : PROCESSOR_ARCHITECTURE_UNKNOWN;
  info->dwPageSize = 4096;
  info->dwAllocationGranularity = 65536;
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may answer 0; one processor is reported then.
  info->dwNumberOfProcessors = n == 0 ? 1 : n;
  // One mask bit per processor: 4 processors give (1 << 4) - 1 = 15. At 64 or more every bit is
  // set, which also avoids shifting by the full width of the type.
  info->dwActiveProcessorMask = n >= 64 ? ~std::uintptr_t{0} : ((std::uintptr_t{1} << info->dwNumberOfProcessors) - 1);
}

}  // namespace

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Each figure takes the setting when present, else the host's meminfo value.
  const ULONGLONG total = MachineSetting<ULONGLONG>("memory/total_bytes", MeminfoBytes("MemTotal"));
  ULONGLONG available = MachineSetting<ULONGLONG>("memory/available_bytes", MeminfoBytes("MemAvailable"));
  // Clamping keeps the load below between 0 and 100.
  if (available > total) available = total;
  status->ullTotalPhys = total;
  status->ullAvailPhys = available;
  // Percentage in use: a total of 8 GiB with 2 GiB available gives 100 - 25 = 75. A zero total
  // reports 0 instead of dividing by zero.
  status->dwMemoryLoad = total == 0 ? 0 : static_cast<DWORD>(100 - (available * 100) / total);
  // The page-file figures add the host's swap to the physical figures, whatever the memory
  // settings say.
  status->ullTotalPageFile = total + MeminfoBytes("SwapTotal");
  status->ullAvailPageFile = available + MeminfoBytes("SwapFree");
  // The virtual-address figures are fixed and do not follow any setting.
  status->ullTotalVirtual = 0x7FFFFFFE0000ull;
  status->ullAvailVirtual = 0x7FFFFFFE0000ull;
  status->ullAvailExtendedVirtual = 0;
  return TRUE;
}

BOOL GetPhysicallyInstalledSystemMemory(ULONGLONG* total_kb) {
  if (total_kb == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const ULONGLONG total = MachineSetting<ULONGLONG>("memory/total_bytes", MeminfoBytes("MemTotal"));
  // The default is the total in KiB, and that total may itself come from "memory/total_bytes".
  const ULONGLONG kb = MachineSetting<ULONGLONG>("memory/installed_kb", total / 1024);
  auto config = MachineConfig();
  // An explicit null at "memory/installed_kb" fails the call just as 0 does; it is checked on the
  // raw configuration value, not on kb.
  const nlohmann::json* staged = MachineValue(*config, "memory/installed_kb");
  if (kb == 0 || (staged != nullptr && staged->is_null())) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  *total_kb = kb;
  return TRUE;
}

void RtlGetNtVersionNumbers(DWORD* major, DWORD* minor, DWORD* build) {
  if (major != nullptr) *major = MachineSetting<DWORD>("windows/version/major", 10);
  if (minor != nullptr) *minor = MachineSetting<DWORD>("windows/version/minor", 0);
  // Null pointers are skipped, so a caller may ask for any subset. Only the low 16 bits of the
  // build are kept under 0xF0000000: the default 19045 (0x4A65) becomes 0xF0004A65.
  if (build != nullptr) *build = 0xF0000000u | (MachineSetting<DWORD>("windows/version/build", 19045) & 0xFFFFu);
}

void GetNativeSystemInfo(SYSTEM_INFO* info) {
  if (info != nullptr) FillSystemInfo(info);
}

void GetSystemInfo(SYSTEM_INFO* info) {
  if (info != nullptr) FillSystemInfo(info);
}

BOOL IsWow64Process2(HANDLE /*process*/, USHORT* process_machine, USHORT* native_machine) {
  // The process handle is ignored, so the answer always describes the configured machine.
  const Arch* arch = FindArch(MachineSetting<std::string>("windows/architecture", "x64"));
  const Arch* host = FindArch(MachineSetting<std::string>("windows/host_machine", ""));
  if (host == nullptr) host = arch;
  const USHORT native = host != nullptr ? host->machine : IMAGE_FILE_MACHINE_UNKNOWN;
  if (process_machine != nullptr) {
    *process_machine = (arch != nullptr && native != arch->machine) ? arch->machine : IMAGE_FILE_MACHINE_UNKNOWN;
  }
  if (native_machine != nullptr) *native_machine = native;
  return TRUE;
}

DWORD GetActiveProcessorCount(WORD group) {
  const unsigned host = std::thread::hardware_concurrency();
  const DWORD total = MachineSetting<DWORD>("processor/active_count", host == 0 ? 1 : host);
  if (total == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (group == ALL_PROCESSOR_GROUPS) return total;
  // The group count rounds up. With 100 processors there are 2 groups: group 0 answers 64, group 1
  // answers 36, and group 2 fails.
  const DWORD groups = (total + 63) / 64;
  if (group >= groups) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const DWORD rest = total - 64u * group;
  return rest < 64 ? rest : 64;
}

}  // namespace platform
