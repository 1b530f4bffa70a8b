// Facts about the machine: memory, the Windows version and the processor
// architecture, answered from machine.json or the host.
//
//   "memory": {"total_bytes", "available_bytes", "installed_kb"}
//       GlobalMemoryStatusEx answers total and available physical memory
//       (default: MemTotal and MemAvailable of /proc/meminfo);
//       GetPhysicallyInstalledSystemMemory answers "installed_kb" (default the
//       total in KiB; 0 or null makes the call fail with ERROR_INVALID_DATA,
//       as on machines whose firmware tables give no memory size).
//   "windows/version": {"major", "minor", "build"} (default 10.0.19045)
//       RtlGetNtVersionNumbers answers them, the build with the high bits
//       0xF0000000 set as Windows sets them.
//   "windows/architecture": what GetNativeSystemInfo reports: "x64"
//       (default), "x86", "arm", "ia64" or "arm64".
//   "windows/host_machine": the native machine IsWow64Process2 reports:
//       "arm64" for an ARM64 host running the program emulated, else the
//       machine of "windows/architecture".
//   "processor/active_count": the logical processors GetActiveProcessorCount
//       counts over all groups (default the host's hardware threads; 0 makes
//       the call fail as on a system whose group data cannot be read).
#pragma once

#include "platform/win_types.h"

using USHORT = std::uint16_t;

constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

constexpr WORD ALL_PROCESSOR_GROUPS = 0xFFFF;

constexpr USHORT IMAGE_FILE_MACHINE_UNKNOWN = 0;
constexpr USHORT IMAGE_FILE_MACHINE_I386 = 0x014c;
constexpr USHORT IMAGE_FILE_MACHINE_ARMNT = 0x01c4;
constexpr USHORT IMAGE_FILE_MACHINE_IA64 = 0x0200;
constexpr USHORT IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr USHORT IMAGE_FILE_MACHINE_ARM64 = 0xAA64;

struct MEMORYSTATUSEX {
  DWORD dwLength = sizeof(MEMORYSTATUSEX);
  DWORD dwMemoryLoad = 0;
  ULONGLONG ullTotalPhys = 0;
  ULONGLONG ullAvailPhys = 0;
  ULONGLONG ullTotalPageFile = 0;
  ULONGLONG ullAvailPageFile = 0;
  ULONGLONG ullTotalVirtual = 0;
  ULONGLONG ullAvailVirtual = 0;
  ULONGLONG ullAvailExtendedVirtual = 0;
};

struct SYSTEM_INFO {
  WORD wProcessorArchitecture = 0;
  WORD wReserved = 0;
  DWORD dwPageSize = 0;
  void* lpMinimumApplicationAddress = nullptr;
  void* lpMaximumApplicationAddress = nullptr;
  std::uintptr_t dwActiveProcessorMask = 0;
  DWORD dwNumberOfProcessors = 0;
  DWORD dwProcessorType = 0;
  DWORD dwAllocationGranularity = 0;
  WORD wProcessorLevel = 0;
  WORD wProcessorRevision = 0;
};

namespace platform {

// ERROR_INVALID_PARAMETER unless dwLength is sizeof(MEMORYSTATUSEX).
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);
BOOL GetPhysicallyInstalledSystemMemory(ULONGLONG* total_kb);

void RtlGetNtVersionNumbers(DWORD* major, DWORD* minor, DWORD* build);

void GetNativeSystemInfo(SYSTEM_INFO* info);
// The same as the program sees it (this 64-bit program: as native).
void GetSystemInfo(SYSTEM_INFO* info);
// For the current process: IMAGE_FILE_MACHINE_UNKNOWN as the process machine
// unless the program runs emulated (ARM64 host), and the native machine.
BOOL IsWow64Process2(HANDLE process, USHORT* process_machine, USHORT* native_machine);

// Active logical processors of one group (64 processors per group) or of all
// groups (ALL_PROCESSOR_GROUPS); 0 with ERROR_INVALID_PARAMETER for a group
// the machine does not have, or when the machine makes the count fail.
DWORD GetActiveProcessorCount(WORD group);

}  // namespace platform
