/*
 * Reads the host's /proc to derive process start times, parent ids and machine-wide processor
 * times in Windows units. StatFields splits a process's stat line after its command name, and
 * TicksTo100ns converts /proc clock ticks; the other functions build on these two.
 */
#include "platform/proc_stat.h"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// The offset from the FILETIME epoch (1601) to the Unix epoch, in 100-ns units.
constexpr ULONGLONG kUnixEpochInFileTime = 116444736000000000ull;

}  // namespace

ULONGLONG TicksTo100ns(unsigned long long ticks) {
  // Resolved once per process; it falls back to 100 Hz when sysconf fails. Example: 250 ticks at
  // 100 Hz → 250 × 10,000,000 / 100 = 25,000,000 (2.5 s).
  static const long hz = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  return static_cast<ULONGLONG>(ticks) * 10000000ull / static_cast<ULONGLONG>(hz);
}

std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(in, all);
  // Splits after the last ')', because the command name may itself contain spaces or parentheses.
  // A missing file yields an empty line and so no fields.
  size_t close = all.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(all.substr(close + 1));
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;
}

BOOL GetSystemTimes(FILETIME* idle_time, FILETIME* kernel_time, FILETIME* user_time) {
  std::ifstream in("/proc/stat");
  std::string label;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  // The first line of /proc/stat is the all-processor "cpu" line, with ticks for user, nice,
  // system, idle, iowait, irq and softirq.
  if (!(in >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq) || label != "cpu") {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  ULONGLONG idle_all = TicksTo100ns(idle + iowait);
  if (idle_time) *idle_time = UInt64ToFileTime(idle_all);
  // Idle time is added into kernel time, as Windows reports it.
  if (kernel_time) *kernel_time = UInt64ToFileTime(TicksTo100ns(system + irq + softirq) + idle_all);
  if (user_time) *user_time = UInt64ToFileTime(TicksTo100ns(user + nice));
  return TRUE;
}

std::optional<ULONGLONG> HostProcessCreationTime(pid_t pid) {
  auto f = StatFields(pid);
  if (f.size() <= 19) return std::nullopt;
  // Boot time in Unix seconds, read once. It stays 0 when no "btime" line is found.
  static const unsigned long long boot_seconds = [] {
    std::ifstream in("/proc/stat");
    std::string key;
    unsigned long long value = 0;
    while (in >> key) {
      if (key == "btime" && (in >> value)) return value;
    }
    return 0ull;
  }();
  ULONGLONG since_boot = TicksTo100ns(std::stoull(f[19]));
  // Boot time plus start ticks since boot, shifted to the FILETIME epoch.
  return kUnixEpochInFileTime + boot_seconds * 10000000ull + since_boot;
}

DWORD HostParentProcessId(pid_t pid) {
  auto f = StatFields(pid);
  // Index 1 is stat field 4, the parent id; it is 0 when the process is gone.
  return f.size() > 1 ? static_cast<DWORD>(std::stoul(f[1])) : 0;
}

}  // namespace platform

