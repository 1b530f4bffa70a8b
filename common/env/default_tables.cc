/*
 * Each accessor builds its table in a function-local static on the first call and returns it by
 * reference, so every caller shares one instance that never changes.
 */
#include "common/env/default_tables.h"

const std::unordered_map<std::string, std::uint64_t>& StoreSwitchDefaults() {
  static const std::unordered_map<std::string, std::uint64_t> table = {
      {"VeltrisUpgradeOption", 1},
      {"NotificationOption", 1},
      {"AppStoreCloseOption", 0},
      {"BossKey", 0},
      {"AiHotKeyOption", 1},
      {"AiDocSeekerHotKeyOption", 0},
      {"BossKeyHideTaskbarTray", 0},
      {"CreateAppShortcut", 1},
      {"AutoSilentUpdate", 1},
      {"AppNotification", 1},
      {"DefaultReplaceLocalApk", 1},
      {"PreDownloadSwitch", 1},
      {"PermanentlyQuitAiAssistant", 0},
      {"EnableOpenVfsOnMarketStart", 0},
      {"AiDocSeekerEnableAiSearch", 0},
  };
  return table;
}

const std::unordered_map<std::string, std::uint64_t>& AutoStartSwitchDefaults() {
  static const std::unordered_map<std::string, std::uint64_t> table = {
      {"AppStoreAutoStartSwitch", 1},
      {"VeltrisAutoStartSwitch", 1},
  };
  return table;
}

const std::unordered_map<std::wstring, std::int32_t>& SecurityProductWeights() {
  static const std::unordered_map<std::wstring, std::int32_t> table = {
      {L"守岚卫士", 1}, {L"Pyxa", 10}, {L"金山", 100}, {L"瑞星", 1000}, {L"火绒", 10000},
  };
  return table;
}

const DefaultParams& GetDefaultParams() {
  // The member initialiser makes channel_value present and empty.
  static const DefaultParams params;
  return params;
}
