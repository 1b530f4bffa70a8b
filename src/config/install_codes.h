// The install pipeline's vocabulary: the result code, the job states with the
// events that travel beside them, the notification record handed to the front
// end, and the records read from incoming IPC messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

enum InstErrorCode : std::int32_t {
  kInstSuccess = 0,
  kInstRequestFailed = 1,
  kInstDownloadFailed = 2,
  kInstSetupFailed = 3,
  kInstRegistryFailed = 4,
  kInstExtractFailed = 5,
  kInstResponseInvalid = 6,
  kInstMd5Mismatch = 7,
  kInstReleaseUnzipToolFailed = 8,
  kInstFileNotLanded = 9,
  kInstInstanceMutex = 101,
  kInstUserCancel = 102,
  kInstStopTimeout = 103,
  kInstBuildRequestFailed = 104,
  kInstHandedOver = 105,
};

enum InstallState : std::int32_t {
  kStateStart = 1,
  kStateRequest = 2,
  kStateDownloading = 3,
  kStateDownloaded = 4,
  kStateInstallStart = 5,
  kStateInstalling = 6,
  kStateInstalled = 7,
  kStateComplete = 8,
  kStateError = 100,
  kStateCancelled = 101,
  // Events that only travel in InstallNotifyInfo.
  kEventEnvCheckSucceeded = 9,
  kEventEnvCheckCancelled = 10,
  kEventStoreCheckGaveUp = 11,
  kEventEnvCheckFailed = 12,
  kEventHandOverFailed = 13,
  kEventHandedOver = 14,
};

// True for the finished states: complete, error and cancelled.
bool IsFinishedState(std::int32_t state);

struct InstallNotifyInfo {
  std::int32_t code = 0;
  std::optional<std::int32_t> component_type;
  std::optional<double> percent;
  std::optional<std::uint64_t> count;
  std::optional<std::string> message;
};

// A notice that carries only its code.
inline InstallNotifyInfo NoticeOf(std::int32_t code) {
  InstallNotifyInfo info;
  info.code = code;
  return info;
}

// Data of query 50001.
struct QueryStopDownload {
  std::optional<std::uint64_t> channel_id;
};

// Data of message 50002: 0 resume, 1 pause, 2 stop.
struct InstallCtrl {
  std::int32_t code = 0;
  std::optional<std::string> app_id;
  std::optional<std::string> source;
};

// Data of message 50001: the store app's install state as the SDK reports it.
struct InstallerAppInstallState {
  std::string app_id;
  std::string state;
  std::string progress;
  std::string completed_size;
  std::string total_size;
  std::string download_speed;
  bool is_installing_engine = true;
  std::optional<std::int32_t> app_type = 0;
  std::optional<std::string> engine_name = std::string();
  std::optional<std::int32_t> app_error_code;
};

// Data of message 50004.
struct InstallerParams {
  std::string app_id;
  std::string pseudo_protocol;
  std::optional<bool> show;
};

// Data of message 50005: 1 running, 2 cancelled by the user, 3 succeeded,
// 4 failed.
struct CheckEnvironmentResultMessage {
  std::int32_t result = 0;
  std::optional<std::string> msg;
};

// The readers raise the JSON library's error for a missing required key or a
// listed key of another JSON type; the caller catches it.
QueryStopDownload QueryStopDownloadFromJson(const nlohmann::json& data);
InstallCtrl InstallCtrlFromJson(const nlohmann::json& data);
InstallerAppInstallState InstallerAppInstallStateFromJson(const nlohmann::json& data);
InstallerParams InstallerParamsFromJson(const nlohmann::json& data);
CheckEnvironmentResultMessage CheckEnvironmentResultMessageFromJson(const nlohmann::json& data);
