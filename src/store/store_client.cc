/*
 * Locates, detects and talks to the store client. Its program path comes from the application
 * version folder of the current install root, and a running instance is found by process name.
 * Links, the normal-mode switch and the state query travel over IPC. The command line for a fresh
 * start is built here as well.
 */
#include "src/store/store_client.h"

#include <memory>

#include "common/env/multi_inst.h"
#include "common/process/command_builder.h"
#include "common/process/process_utils.h"
#include "ipc/ipc_sender.h"

namespace {

constexpr std::uint64_t kStoreQueryTimeoutMs = 1000;

// The result is empty for a non-object answer, a missing key or a non-boolean value, so
// {"state":1} leaves `state` empty.
std::optional<bool> BoolKey(const nlohmann::json& answer, const char* key) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

std::wstring StoreExecutablePath(std::string* refusal) {
  const MultiInst& product = MultiInst::Instance();
  std::wstring dir;
  if (refusal == nullptr) {
    dir = product.ComponentVersionDir(kComponentApplication, true);
  } else if (!product.CheckedVersionDir(kComponentApplication, false, refusal).empty() || refusal->empty()) {
    // Made only where it is not refused already: the making of a refused
    // folder would say its refusal again.
    dir = product.CheckedVersionDir(kComponentApplication, true, refusal);
  }
  // An empty folder gives an empty path rather than a bare file name.
  return dir.empty() ? dir : dir + L"\\" + kStoreExeName;
}

bool IsStoreRunning() { return FindProcessByName(kStoreExeName) != 0; }

std::wstring BuildStoreCommandLine(const std::string& link, bool silent) {
  std::map<std::string, std::string> options = {{"from", "1002"}, {"pseudo-protocol", link}};
  if (silent) options["silent"] = "";
  return BuildCommandLine(options);
}

bool SendStoreLink(const std::string& link) {
  nlohmann::json data = nlohmann::json::object();
  data["content"] = link;
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::ClientType::kAppStore, ipc::MsgId::kLaunchMarket,
                                                 std::move(data), true);
  return ipc::Send(packet, true);
}

nlohmann::json NormalModeMessageToJson(const NormalModeMessage& message) {
  nlohmann::json data = nlohmann::json::object();
  if (message.show_tray) data["show_tray"] = *message.show_tray;
  if (message.show_main_window) data["show_main_window"] = *message.show_main_window;
  return data;
}

bool SendStoreSwitchToNormalMode(const NormalModeMessage& message) {
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::ClientType::kAppStore, ipc::MsgId::kSwitchToNormalMode,
                                                 NormalModeMessageToJson(message), true);
  return ipc::Send(packet, true);
}

bool SendStoreSwitchToNormalMode(bool show_tray, bool show_main_window) {
  return SendStoreSwitchToNormalMode(NormalModeMessage{show_tray, show_main_window});
}

std::optional<StoreState> QueryStoreState() {
  std::optional<nlohmann::json> answer =
      ipc::IpcQuerier::Query(ipc::ClientType::kAppStore, ipc::QueryId::kStoreState, nlohmann::json(nullptr),
                             kStoreQueryTimeoutMs, true)
          .get();
  if (!answer) return std::nullopt;
  StoreState state;
  state.state = BoolKey(*answer, "state");
  state.webview_loaded = BoolKey(*answer, "webview_loaded");
  // An answer that is not an object still gives a StoreState, with both of its fields empty.
  return state;
}
