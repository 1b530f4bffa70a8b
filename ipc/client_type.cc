/*
 * Turns a client kind's number into its name through a fixed table, and tells which kinds senders
 * test for presence before sending to them.
 */
#include "ipc/client_type.h"

#include <map>

namespace ipc {

std::string ClientTypeName(ClientType kind) {
  // Built once, on the first call; 10007 shares the name "UNKNOWN" with 0, so that name does not
  // tell a listed kind from an unlisted one.
  static const std::map<std::int32_t, std::string> names = {
      {0, "UNKNOWN"},
      {10001, "AppStore"},
      {10002, "Emulator"},
      {10003, "Service"},
      {10004, "Update"},
      {10005, "Uninstall"},
      {10006, "Assistant"},
      {10007, "UNKNOWN"},
      {10008, "Installer"},
      {10009, "Launcher"},
      {10010, "VirtualFileSystem"},
      {10011, "InstallerDownloader"},
      {10013, "BrixCrashNotifyHelper"},
      {10014, "BrixHeadless"},
      {10015, "kAiAssistant"},
      {10016, "GameService"},
      {10017, "VeltrisVm"},
      {10018, "kAiDocSeeker"},
      {10019, "VeltrisSetup"},
      {20001, "PczqxSdk"},
      {20002, "PczqxAssistant"},
      {30001, "PcGameSdk"},
      {40001, "PlenkAppstore"},
      {50001, "KznSdk"},
      {60001, "RavikSdk"},
      {70001, "Netbar"},
      {80001, "AppletSdkAdapter"},
  };
  auto it = names.find(static_cast<std::int32_t>(kind));
  // A number missing from the table, such as 10012, also gives "UNKNOWN".
  return it == names.end() ? "UNKNOWN" : it->second;
}

bool IsPresenceTested(ClientType kind) {
  // Six kinds answer true; every other kind answers false, including kUnknown and numbers with no
  // enumerator.
  switch (kind) {
    case ClientType::kAppStore:
    case ClientType::kEmulator:
    case ClientType::kService:
    case ClientType::kAssistant:
    case ClientType::kAiAssistant:
    case ClientType::kAiDocSeeker:
      return true;
    default:
      return false;
  }
}

}  // namespace ipc
