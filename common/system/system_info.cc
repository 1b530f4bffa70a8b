/*
 * Gathers machine facts from CPUID, the NT version call, the architecture calls, memory queries
 * and the registry. Leaf wraps CPUID into named registers, and Text12 lays three of them out as
 * text for the vendor and hypervisor probes. Virtualization support, the Hyper-V state and the VDI
 * disc type stay in one never-freed KeptFacts until ForgetSystemFacts clears them. Fill overwrites
 * the single static SystemInfo from the other functions.
 */
#include "common/system/system_info.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "base/kept_answer.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "platform/processor.h"
#include "platform/system_facts.h"

namespace {

struct Registers {
  unsigned eax, ebx, ecx, edx;
};

Registers Leaf(unsigned leaf) {
  int r[4] = {};
  platform::Cpuid(r, static_cast<int>(leaf));
  return {static_cast<unsigned>(r[0]), static_cast<unsigned>(r[1]), static_cast<unsigned>(r[2]),
          static_cast<unsigned>(r[3])};
}

// The 12 characters of three registers.
std::string Text12(unsigned a, unsigned b, unsigned c) {
  char text[12];
  std::memcpy(text, &a, 4);
  std::memcpy(text + 4, &b, 4);
  std::memcpy(text + 8, &c, 4);
  return std::string(text, 12);
}

std::string VendorText() {
  const Registers r = Leaf(0);
  // Leaf 0 gives the vendor text in ebx, edx, ecx order, not register order.
  return Text12(r.ebx, r.edx, r.ecx);
}

}  // namespace

std::string GetCpuBrand() {
  // Three leaves of 16 bytes fill 48 bytes and the 49th stays zero, so the string below always
  // ends, earlier if the brand holds a zero byte.
  char brand[49] = {};
  for (unsigned i = 0; i < 3; ++i) {
    const Registers r = Leaf(0x80000002u + i);
    std::memcpy(brand + 16 * i, &r.eax, 4);
    std::memcpy(brand + 16 * i + 4, &r.ebx, 4);
    std::memcpy(brand + 16 * i + 8, &r.ecx, 4);
    std::memcpy(brand + 16 * i + 12, &r.edx, 4);
  }
  return std::string(brand);
}

void GetCpuVendor(int* kind, std::string* brand) {
  if (brand != nullptr) *brand = GetCpuBrand();
  if (kind == nullptr) return;
  const Registers r = Leaf(0);
  const std::string vendor = Text12(r.ebx, r.edx, r.ecx);
  // eax of leaf 0 is the highest basic leaf; below 1 the vendor text is not relied on.
  if (r.eax < 1) {
    *kind = kCpuVendorUnknown;
  } else if (vendor == "GenuineIntel") {
    *kind = kCpuVendorIntel;
  } else if (vendor == "AuthenticAMD") {
    *kind = kCpuVendorAmd;
  } else {
    *kind = kCpuVendorOther;
  }
}

std::string CpuVendorName(int kind) {
  switch (kind) {
    case kCpuVendorIntel:
      return "Intel";
    case kCpuVendorAmd:
      return "AMD";
    case kCpuVendorOther:
      return "Other";
    default:
      return "Unknown";
  }
}

namespace {

// The answers kept once per process (ForgetSystemFacts forgets them).
struct KeptFacts {
  KeptAnswer<int> virtualization;
  KeptAnswer<int> hyper_v;
  std::mutex mutex;  // guards disc_type, kept once the machine has one
  std::int32_t disc_type = -1;
};

KeptFacts& Kept() {
  static KeptFacts* kept = new KeptFacts();  // never destroyed: probes may ask while the process ends
  return *kept;
}

int LookForVirtualizationSupport() {
  const std::string vendor = VendorText();
  // Intel is read from bit 5 of leaf 1 ecx, AMD from bit 2 of leaf 0x80000001 ecx; any other
  // vendor yields -1 without a probe.
  if (vendor == "GenuineIntel") return (Leaf(1).ecx >> 5) & 1u;
  if (vendor == "AuthenticAMD") return (Leaf(0x80000001u).ecx >> 2) & 1u;
  return -1;
}

int LookForHyperV() {
  // Returns 0 at the first failing test: the hypervisor-present bit 31 of leaf 1 ecx, a highest
  // hypervisor leaf above 0x40000004 with the text "Microsoft Hv", the value of leaf 0x40000001
  // eax, then bit 11 of leaf 0x40000003 ebx.
  if (((Leaf(1).ecx >> 31) & 1u) == 0) return 0;
  const Registers hv = Leaf(0x40000000u);
  if (hv.eax <= 0x40000004u || Text12(hv.ebx, hv.ecx, hv.edx) != "Microsoft Hv") return 0;
  if (Leaf(0x40000001u).eax != 0x31237648u) return 0;
  if (((Leaf(0x40000003u).ebx >> 11) & 1u) == 0) return 0;
  return 1;
}

}  // namespace

// The probe supplies the answer that KeptAnswer holds for later calls until ForgetSystemFacts.
int CpuSupportsVirtualization() { return Kept().virtualization.Get(LookForVirtualizationSupport); }

int GetHyperVState() { return Kept().hyper_v.Get(LookForHyperV); }

int IsVirtualizationEnabled() {
  // Hyper-V answers 1 before the processor is consulted, an unknown vendor passes -1 through, and
  // otherwise both processor support and the firmware-enabled flag are needed.
  if (GetHyperVState() == 1) return 1;
  const int support = CpuSupportsVirtualization();
  if (support == -1) return -1;
  return support == 1 && platform::IsProcessorFeaturePresent(PF_VIRT_FIRMWARE_ENABLED) ? 1 : 0;
}

std::string GetNtVersionString() {
  DWORD major = 0, minor = 0, build = 0;
  platform::RtlGetNtVersionNumbers(&major, &minor, &build);
  // Only the low 16 bits of build are printed; for example 0xF0004A61 prints as build 19041.
  return fmt::format("{}.{}.{}", major, minor, build & 0xFFFFu);
}

bool IsWindows7() {
  DWORD major = 0, minor = 0, build = 0;
  platform::RtlGetNtVersionNumbers(&major, &minor, &build);
  return major == 6 && minor == 1;
}

int GetNativeArchitecture(bool detect_arm64) {
  if (detect_arm64) {
    USHORT process_machine = 0, native_machine = 0;
    const HANDLE current_process = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
    if (platform::IsWow64Process2(current_process, &process_machine, &native_machine) &&
        native_machine == IMAGE_FILE_MACHINE_ARM64) {
      return PROCESSOR_ARCHITECTURE_ARM64;
    }
  }
  SYSTEM_INFO info;
  platform::GetNativeSystemInfo(&info);
  return info.wProcessorArchitecture;
}

std::string GetArchitectureName(bool detect_arm64) {
  switch (GetNativeArchitecture(detect_arm64)) {
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "ARM";
    case PROCESSOR_ARCHITECTURE_IA64:
      return "IA64";
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64";
    default:
      return "Unknown";
  }
}

SystemInfo& SystemInfo::Get() {
  static SystemInfo info;
  return info;
}

SystemInfo& SystemInfo::Fill() {
  SystemInfo& info = Get();
  info.cpu_core_number = static_cast<std::int32_t>(std::thread::hardware_concurrency());
  ULONGLONG installed_kb = 0;
  if (platform::GetPhysicallyInstalledSystemMemory(&installed_kb) && installed_kb != 0) {
    // Installed memory comes in KiB, and shifting by 20 truncates it to GiB: 16777216 KiB gives
    // 16.
    info.physical_memory = static_cast<std::int32_t>(installed_kb >> 20);
  } else {
    MEMORYSTATUSEX status;
    platform::GlobalMemoryStatusEx(&status);
    constexpr ULONGLONG kGb = 1ull << 30;
    // The fallback rounds total physical bytes up: 17000000000 bytes gives 16 GiB.
    info.physical_memory = static_cast<std::int32_t>((status.ullTotalPhys + kGb - 1) / kGb);
  }
  info.architecture = GetArchitectureName(false);
  info.architecture_machine = GetArchitectureName(true);
  int kind = kCpuVendorUnknown;
  GetCpuVendor(&kind, &info.cpu_model);
  info.cpu_vendor = CpuVendorName(kind);
  info.system_version = GetNtVersionString();
  return info;
}

std::int32_t GetVdiImageDiscType() {
  KeptFacts& kept = Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  // A kept value other than -1 is returned without reading the registry.
  if (kept.disc_type != -1) return kept.disc_type;
  const std::wstring key = MultiInst::Instance().product_key();
  // An absent value returns 0 without being kept, so later calls look again.
  if (!RegHasQword(key, L"VDIImageDiscType")) return 0;
  kept.disc_type = static_cast<std::int32_t>(RegReadQword(HKEY_LOCAL_MACHINE, key, L"VDIImageDiscType", 0));
  return kept.disc_type;
}

void ForgetSystemFacts() {
  KeptFacts& kept = Kept();
  kept.virtualization.Forget();
  kept.hyper_v.Forget();
  // The kept answers are dropped before the mutex is taken; only disc_type is guarded by it.
  std::lock_guard<std::mutex> lock(kept.mutex);
  kept.disc_type = -1;
}
