/*
 * Turns an app install-state record into JSON, keeps a normalised copy in the install-state store
 * and sends the record over IPC. SendAppState fills a record from its arguments or from g_config
 * and hands it to ReportAppInstallState. That function first asks NormalizeStateForStore whether
 * the status is one the store keeps, saves that copy under the package name, then sends the record
 * as built. The JSON builders leave unset optionals out, so receivers see only fields that were
 * set.
 */
#include "src/install/app_install_state.h"

#include <fmt/format.h>

#include "base/log_line.h"
#include "base/windows_path.h"
#include "common/env/multi_inst.h"
#include "common/stores/install_state_store.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_sender.h"
#include "src/config/global_config.h"

namespace {

using json = nlohmann::json;

// The key is written only when the optional holds a value, so an unset field is absent from the
// object rather than null.
template <typename T>
void PutOptional(json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

}  // namespace

json ProgressInfoToJson(const ProgressInfo& info) {
  return json{{"percent", info.percent},
              {"completed_length", info.completed_length},
              {"total_length", info.total_length},
              {"download_speed", info.download_speed}};
}

json AppletReportInfoToJson(const AppletReportInfo& info) {
  json j = json::object();
  PutOptional(j, "from_source", info.from_source);
  PutOptional(j, "telvgamead_id", info.telvgamead_id);
  PutOptional(j, "telvgamead_pos_id", info.telvgamead_pos_id);
  PutOptional(j, "telvgamead_scene_id", info.telvgamead_scene_id);
  PutOptional(j, "telvgamead_card_id", info.telvgamead_card_id);
  PutOptional(j, "is_telvgamead", info.is_telvgamead);
  PutOptional(j, "appname", info.appname);
  return j;
}

// The eight plain fields are always present under camelCase keys; the optionals follow only when
// set. game_type and installing_market start engaged (0 and false), so they appear unless a caller
// resets them.
json AppInstallStateToJson(const AppInstallState& s) {
  json j = {{"pkgname", s.pkgname},
            {"actualPkgname", s.actual_pkgname},
            {"percent", s.percent},
            {"status", s.status},
            {"completedLength", s.completed_length},
            {"totalLength", s.total_length},
            {"downloadSpeed", s.download_speed},
            {"engineProgress", s.engine_progress}};
  PutOptional(j, "engine_name", s.engine_name);
  PutOptional(j, "gameType", s.game_type);
  PutOptional(j, "installing_market", s.installing_market);
  PutOptional(j, "last_modify_utc_ms", s.last_modify_utc_ms);
  PutOptional(j, "source", s.source);
  PutOptional(j, "code", s.code);
  PutOptional(j, "notify_source", s.notify_source);
  PutOptional(j, "recommend_id", s.recommend_id);
  if (s.progress_info) j["progress_info"] = ProgressInfoToJson(*s.progress_info);
  PutOptional(j, "first_launch", s.first_launch);
  if (s.applet_report_info) j["applet_report_info"] = AppletReportInfoToJson(*s.applet_report_info);
  PutOptional(j, "from_source", s.from_source);
  return j;
}

// Maps a status onto one of the two the store keeps. For example, "BeginLaunch" becomes
// "Installed", "Installing" becomes "paused", and "Installed" stays as it is. Any other text, such
// as an empty status, gives nothing and is not saved. The matching is exact and case-sensitive.
std::optional<AppInstallState> NormalizeStateForStore(const AppInstallState& state) {
  static const char* const kKept[] = {"Installed", "paused"};
  static const char* const kInstalled[] = {"NeedUpdate", "BeginLaunch", "CompleteLaunch", "LaunchError"};
  static const char* const kPaused[] = {"BeginInstall",   "InstallError", "Installing", "BeginUninstall",
                                        "UnInstalling",   "UnInstallError", "active",   "error",
                                        "complete"};
  AppInstallState copy = state;
  for (const char* s : kKept) {
    if (state.status == s) return copy;
  }
  for (const char* s : kInstalled) {
    if (state.status == s) {
      copy.status = "Installed";
      return copy;
    }
  }
  for (const char* s : kPaused) {
    if (state.status == s) {
      copy.status = "paused";
      return copy;
    }
  }
  return std::nullopt;
}

void ReportAppInstallState(const AppInstallState& state) {
  if (std::optional<AppInstallState> stored = NormalizeStateForStore(state)) {
    // A run without the person's application data keeps no record there.
    const std::wstring folder = MultiInst::Instance().UserDataDir(4, true);
    if (folder.empty()) {
      LOG_ONCE("the store install_states.db is skipped: no application data folder of the person's is used");
    } else {
      // The replace handler turns invalid UTF-8 in any string into replacement characters instead
      // of letting dump throw.
      const std::string text = AppInstallStateToJson(*stored).dump(-1, ' ', false, json::error_handler_t::replace);
      SaveInstallState(OpenInstallStateDb(AppendPath(folder, L"install_states.db")), stored->pkgname, text);
    }
  }
  // The record sent is the caller's state, not the normalised copy, so receivers get the exact
  // status even when the store rewrote or skipped it.
  json data = AppInstallStateToJson(state);
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::ClientType::kPczqxSdk, ipc::MsgId::kReportAppInstallState,
                                                 std::move(data), false);
  // The same packet goes out twice, once with true and once with false.
  ipc::Send(packet, true);
  ipc::Send(packet, false);
}

void SendAppState(const std::string& status, bool sdk, const std::string& sdk_product, const std::string& app_id,
                  const std::string& recommend_id, float percent, const std::string& completed_length,
                  const std::string& total_length) {
  AppInstallState state;
  state.pkgname = sdk ? fmt::format("com.pczqxsdk.install.{}", sdk_product) : app_id;
  state.source = sdk_product;
  state.status = status;
  state.completed_length = completed_length;
  state.total_length = total_length;
  // For example, 42.5 is formatted as "42.500000" because {:f} gives six decimals; 0 is sent as
  // the empty text.
  state.percent = percent == 0 ? std::string() : fmt::format("{:f}", percent);
  state.installing_market = true;
  state.notify_source = 2;
  state.recommend_id = recommend_id;
  ReportAppInstallState(state);
}

void SendAppState(const std::string& status, float percent, const std::string& completed_length,
                  const std::string& total_length) {
  // install_action 1 selects the SDK pseudo-package name; otherwise an unset app id becomes an
  // empty package name.
  SendAppState(status, g_config->install_action == 1, g_config->sdk_product,
               g_config->install_config.app_id.value_or(""), g_config->rid, percent, completed_length, total_length);
}
