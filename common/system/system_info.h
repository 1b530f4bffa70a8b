// Facts about the machine: processor brand, vendor and virtualization, the
// hypervisor, the Windows version and architecture, memory, and the record
// of them that the environment report carries.
#pragma once

#include <cstdint>
#include <string>

// Processor vendor kinds: 0 "Unknown", 1 "Intel", 2 "AMD", 3 "Other".
constexpr int kCpuVendorUnknown = 0;
constexpr int kCpuVendorIntel = 1;
constexpr int kCpuVendorAmd = 2;
constexpr int kCpuVendorOther = 3;

// The machine facts of the environment report; one process-wide record.
struct SystemInfo {
  std::int32_t cpu_core_number = 0;
  std::int32_t physical_memory = 0;  // whole GB
  std::string architecture;
  std::string architecture_machine;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string system_version;

  // Overwrites the process-wide record with the machine's facts and returns it.
  static SystemInfo& Fill();
  // The process-wide record as last filled.
  static SystemInfo& Get();
};

// The brand text of CPUID leaves 0x80000002..4 up to its first zero byte.
std::string GetCpuBrand();
// The vendor kind of CPUID leaf 0 and the brand text.
void GetCpuVendor(int* kind, std::string* brand);
// The name of a vendor kind.
std::string CpuVendorName(int kind);
// Once per process: 1 when an Intel processor has VMX or an AMD one SVM, 0
// when it lacks it, -1 for other vendors.
int CpuSupportsVirtualization();
// Once per process: 1 under the Hyper-V hypervisor, else 0.
int GetHyperVState();
// 1 under Hyper-V; -1 for an unknown vendor; 1 when the processor supports
// virtualization and the firmware enabled it; else 0.
int IsVirtualizationEnabled();

// "major.minor.build" (build without its high bits), or empty.
std::string GetNtVersionString();
bool IsWindows7();
// The processor-architecture code; 12 on an ARM64 host when asked to look.
int GetNativeArchitecture(bool detect_arm64);
// "x86", "ARM", "IA64", "x64", "ARM64" or "Unknown".
std::string GetArchitectureName(bool detect_arm64);

// The VDI image-disc type under the product key (HKLM "VDIImageDiscType"),
// kept once read; 0 while the machine has none.
std::int32_t GetVdiImageDiscType();

// Forgets what the process keeps once worked out (virtualization support,
// the Hyper-V state, the VDI image-disc type), as a new process would start.
// For a process that plays many runs one after another on machines of their
// own (the tests); a run never calls it.
void ForgetSystemFacts();
