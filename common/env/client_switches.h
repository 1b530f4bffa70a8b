// Small settings the installer reads or leaves for the store client: the
// store's auto-start switch (machine-wide) and pre-download switch (per
// user), the one-time mark of setting auto-start, the OEM counter of the
// channels that installed the product on this machine, and the version text
// of the program's own file.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// "AppStoreAutoStartSwitch" under HKEY_LOCAL_MACHINE's store settings key;
// the machine-wide table's default (1) when absent or unreadable.
std::int32_t GetAppStoreAutoStartSwitch();

// "PreDownloadSwitch" under HKEY_CURRENT_USER's store settings key; the
// per-user table's default (1) when absent or unreadable.
std::int32_t GetPreDownloadSwitch();

// 1: the store starts automatically; anything else writes 0. Sets the
// "bugfix.switch.autostart.mark" mark first.
void SetAppStoreAutoStart(int value);

// "OemCounter" under the product key: the OR of the bits of every OEM
// channel that marked the machine. A process marks at most once.
class OemCounter {
 public:
  static OemCounter& Instance();
  void Mark(const std::string& channel);

 private:
  OemCounter();
  std::map<std::string, std::uint64_t> bits;
  bool marked = false;
  std::mutex mu_;
};

// "major.minor.build.revision" of the module holding the program's code;
// "1.0.0.0" when it cannot be read.
std::string GetModuleFileVersion();
