/*
 * Reads and writes the store client's small registry settings, taking their fallbacks from the
 * default tables. The file also records OEM channels as bits of one machine-wide value and reads
 * the version resource of the module holding this code. ReadStoreSwitch finds a name's default in
 * the given table and passes it to the QWORD read as the fallback. OemCounter is a singleton whose
 * mutex guards its once-per-process flag.
 */
#include "common/env/client_switches.h"

#include <fmt/format.h>

#include "common/env/default_tables.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/env/registry_mark.h"
#include "platform/file_version.h"
#include "platform/module.h"
#include "platform/registry.h"

namespace {

// Reads a store switch under `root` with the default of its own table, cut
// to 32 bits.
std::int32_t ReadStoreSwitch(HKEY root, const std::unordered_map<std::string, std::uint64_t>& defaults,
                             const std::string& name) {
  auto it = defaults.find(name);
  // A name missing from the table falls back to 0.
  std::uint64_t fallback = it == defaults.end() ? 0 : it->second;
  // This widens one char at a time, so the name must be ASCII, as every name passed here is.
  std::wstring value_name(name.begin(), name.end());
  // The cast keeps the low 32 bits, so a stored 0x100000001 reads as 1.
  return static_cast<std::int32_t>(
      RegReadQword(root, MultiInst::Instance().StoreSettingsRegKey(), value_name, fallback));
}

}  // namespace

std::int32_t GetAppStoreAutoStartSwitch() {
  return ReadStoreSwitch(HKEY_LOCAL_MACHINE, AutoStartSwitchDefaults(), "AppStoreAutoStartSwitch");
}

std::int32_t GetPreDownloadSwitch() {
  return ReadStoreSwitch(HKEY_CURRENT_USER, StoreSwitchDefaults(), "PreDownloadSwitch");
}

void SetAppStoreAutoStart(int value) {
  RegistryMark mark(L"bugfix.switch.autostart.mark");
  // The mark is written only when absent; the switch is written on every call either way.
  if (!mark.IsSet()) mark.Set();
  // Any value other than 1 is stored as 0, so 2 is written as 0.
  RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().StoreSettingsRegKey(), L"AppStoreAutoStartSwitch",
                value == 1 ? 1 : 0);
}

// Each channel owns a distinct bit, so marks combine without clashing: "zqx" and then "ravik"
// leave 1 | 4 = 5.
OemCounter::OemCounter() : bits{{"zqx", 1}, {"kzn", 2}, {"ravik", 4}, {"rozivizu", 8}} {}

OemCounter& OemCounter::Instance() {
  static OemCounter counter;
  return counter;
}

void OemCounter::Mark(const std::string& channel) {
  std::lock_guard<std::mutex> lock(mu_);
  // The flag is set before the channel lookup, so an unknown channel still uses up this process's
  // one mark.
  if (marked) return;
  marked = true;
  auto it = bits.find(channel);
  if (it == bits.end()) return;
  std::wstring key = MultiInst::Instance().ComponentRegKey(0);
  std::uint64_t old = RegReadQword(HKEY_LOCAL_MACHINE, key, L"OemCounter", 0);
  // When the bit is already present, nothing is written.
  if ((old & it->second) != 0) return;
  RegWriteQword(HKEY_LOCAL_MACHINE, key, L"OemCounter", old | it->second);
}

std::string GetModuleFileVersion() {
  // The address of a static in this module identifies the module that holds the code, whether EXE
  // or DLL; the unchanged-refcount flag means there is no handle to release.
  static const int anchor = 0;
  HMODULE module = nullptr;
  if (!platform::GetModuleHandleExW(platform::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | platform::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                    reinterpret_cast<const wchar_t*>(&anchor), &module)) {
    return "1.0.0.0";
  }
  wchar_t path[260] = {};
  if (platform::GetModuleFileNameW(module, path, 260) == 0) return "1.0.0.0";
  DWORD handle = 0;
  DWORD size = platform::GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) return "1.0.0.0";
  std::string block(size, '\0');
  if (!platform::GetFileVersionInfoW(path, 0, size, block.data())) return "1.0.0.0";
  void* info = nullptr;
  UINT len = 0;
  if (!platform::VerQueryValueW(block.data(), L"\\", &info, &len) || info == nullptr || len < sizeof(VS_FIXEDFILEINFO)) {
    return "1.0.0.0";
  }
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(info);
  return fmt::format("{}.{}.{}.{}", fixed->dwFileVersionMS >> 16, fixed->dwFileVersionMS & 0xFFFF,
                     fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF);
}
