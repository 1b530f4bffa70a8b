// The device-identity service client: the library "dravi.dll" beside the
// program gives the machine its Dravi id. The library is loaded and started
// once (app key and a small JSON configuration), the id is fetched once and
// cached; every failure leaves the id empty and the next call tries again.
// Whether identifiers may be reported at all is the channel's verdict
// (DraviKuvo::isKuvo).
//
// Locks, always taken in this order and never the other way round: the start
// attempt's lock, then the client's start lock (loading and starting); after
// both are released, the id cache's lock, then the client's id lock.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "platform/win_types.h"

namespace sdk_channel {
class KuvoChannelInterface;
}

namespace dravi_kuvo {

// Error codes of DraviClient::Load and DraviClient::Init.
enum DraviError : int {
  kDraviOk = 0,
  kDraviNoProgramPath = 1,
  kDraviNoBackslash = 2,
  kDraviLibraryMissing = 3,
  kDraviLibraryNotLoaded = 4,
  kDraviNoStartExport = 5,
  kDraviStartFailed = 6,
  kDraviNoFolder = 7,
};

inline constexpr wchar_t kDraviLibraryName[] = L"dravi.dll";
inline constexpr char kDraviConfigGuidKey[] = "GUID";
inline constexpr std::size_t kDraviIdSize = 70;

// The Dravi id, or an empty text when the library is missing, cannot be
// started or gives no id.
std::string GetDraviId();
// Empty when identifiers are suppressed in this channel, else GetDraviId.
std::string GetKuvo40();
// Empty when identifiers are suppressed in this channel, else the report
// SDK's device id.
std::string GetKuvo32();

class DraviKuvo {
 public:
  // True when identifiers are to be suppressed: the process-wide channel
  // interface does not answer flag 1. Worked out once; the first call logs
  // the verdict.
  static bool isKuvo();

  // Tests only: the channel interface the verdict is taken from in place of
  // the process-wide one. Takes effect only before the first isKuvo.
  static void SetChannelInterfaceForTesting(sdk_channel::KuvoChannelInterface* channel);
};

class DraviClient {
 public:
  // The process-wide client, never destroyed (the library stays loaded).
  static DraviClient& Instance();

  DraviClient(const DraviClient&) = delete;
  DraviClient& operator=(const DraviClient&) = delete;

  // Whether the library is loaded and started; tries again on every call
  // until it succeeds: first with the configuration {"GUID": the report
  // SDK's device id}, flag 1 and the folder of the module holding this code,
  // then with no configuration, flag 0 and the program's own folder.
  bool EnsureStarted();

  // Loads "dravi.dll" from `folder` (empty: the program's own folder).
  // A DraviError.
  int Load(const wchar_t* folder);

  // Loads the library and calls its start export with the app key, the
  // configuration as JSON text (an empty text for an empty map) and `flag`.
  // 0 when started (also when started before), else a DraviError.
  int Init(std::map<std::string, std::string> config, unsigned char flag, const wchar_t* folder);

  // The id buffer (NUL-terminated, empty until the id export gave an id).
  // The first call after the start that finds it empty asks the library.
  const char* GetId();

 private:
  DraviClient() = default;

  std::atomic<bool> initialised_{false};
  std::mutex start_mutex_;
  std::mutex id_mutex_;
  std::atomic<HMODULE> module_{nullptr};
  char id_[kDraviIdSize] = {};
  std::string app_key_;
};

// A JSON object of the map in key order: keys written unchanged, values
// escaped for JSON (bytes above 127 unchanged). "{}" for an empty map.
std::string MapToJson(const std::map<std::string, std::string>& map);

}  // namespace dravi_kuvo
