// The numbers of the product's IPC: client kinds, message ids and query ids.
// They are three separate number spaces (10011 is a client kind and also a
// message id), hence three enum types.
#pragma once

#include <cstdint>
#include <string>

namespace ipc {

enum class ClientType : std::int32_t {
  kUnknown = 0,
  kAppStore = 10001,
  kEmulator = 10002,
  kService = 10003,
  kUpdate = 10004,
  kUninstall = 10005,
  kAssistant = 10006,
  kReserved10007 = 10007,  // named "UNKNOWN": cannot be addressed
  kInstaller = 10008,
  kLauncher = 10009,
  kVirtualFileSystem = 10010,
  kInstallerDownloader = 10011,
  kBrixCrashNotifyHelper = 10013,
  kBrixHeadless = 10014,
  kAiAssistant = 10015,
  kGameService = 10016,
  kVeltrisVm = 10017,
  kAiDocSeeker = 10018,
  kVeltrisSetup = 10019,
  kPczqxSdk = 20001,
  kPczqxAssistant = 20002,
  kPcGameSdk = 30001,
  kPlenkAppstore = 40001,
  kKznSdk = 50001,
  kRavikSdk = 60001,
  kNetbar = 70001,
  kAppletSdkAdapter = 80001,
};

enum class MsgId : std::int32_t {
  kQuery = 9999,  // every query
  // Received by the installer.
  kAppInstallState = 50001,
  kInstallCtrl = 50002,
  kInstallerParams = 50004,
  kCheckEnvironmentResult = 50005,
  // Sent by the installer.
  kLaunchMarket = 10003,
  kSwitchToNormalMode = 10011,
  kReportAppInstallState = 80001,
  kInstallerState = 80005,
};

enum class QueryId : std::int32_t {
  kStoreState = 1,
  kStopDownload = 50001,
  kAiAssistant = 70001,
};

// The kind's name ("Installer"), "UNKNOWN" for a kind not in the table.
std::string ClientTypeName(ClientType kind);
inline std::string ClientTypeName(std::int32_t kind) { return ClientTypeName(static_cast<ClientType>(kind)); }

// Whether senders test the kind's presence mutex before sending to it.
bool IsPresenceTested(ClientType kind);

}  // namespace ipc
