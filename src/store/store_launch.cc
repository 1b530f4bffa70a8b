/*
 * Builds the store links that drive the store after an install, and delivers them through
 * LaunchMarketEx. A running store receives the link over IPC; otherwise the store program is
 * started with it. The links draw on the install configuration in g_config, on the extra_info and
 * report_info of its install_json, and on whether the product is already installed, with both JSON
 * objects URL-encoded into the query string. JSON failures are logged and fall back to the flag
 * data or null instead of throwing.
 */
#include "src/store/store_launch.h"

#include <exception>

#include <fmt/format.h>

#include "base/hex_text.h"
#include "base/json_depth.h"
#include "base/logger.h"
#include "common/env/multi_inst.h"
#include "common/process/process_utils.h"
#include "common/system/system_utils.h"
#include "src/config/global_config.h"
#include "src/store/report_info.h"
#include "src/store/store_client.h"

namespace {

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

// A missing pullup_type counts as 1, the only value that makes the launches below non-silent.
std::int32_t PullupType() { return g_config->install_config.pullup_type.value_or(1); }

}  // namespace

nlohmann::json GetExtraInfo() {
  const std::string& text = g_config->install_json;
  // The result is null for an empty install_json, invalid JSON, a non-object or an object without
  // extra_info. Callers that insert keys turn a null into an object.
  if (text.empty()) return nullptr;
  try {
    const nlohmann::json config = json_fields::ParseBounded(text);
    if (config.is_object() && config.contains("extra_info")) return config.at("extra_info");
  } catch (const std::exception& e) {
    LOG("json parse fail, message: {}", e.what());
  }
  return nullptr;
}

std::string GetReportInfo() {
  const nlohmann::json flags = ReportInfoToJson(ReportInfoFromCtrlCode());
  const std::string& text = g_config->install_json;
  if (text.empty()) return flags.dump();
  try {
    const nlohmann::json config = json_fields::ParseBounded(text);
    nlohmann::json merged = flags;
    // Keys from the configuration's report_info override the flag-derived ones, and `true` merges
    // nested objects. Flags {is_show_progress:false} with report_info {is_show_progress:true,x:1}
    // give is_show_progress true plus x. A report_info that is not an object throws and falls back
    // to the flags.
    if (config.is_object() && config.contains("report_info")) merged.update(config.at("report_info"), true);
    return merged.dump();
  } catch (const std::exception& e) {
    LOG("json parse fail, message: {}", e.what());
    return flags.dump();
  }
}

std::string GetApkChannel() {
  const nlohmann::json extra = GetExtraInfo();
  if (!extra.is_object() || !extra.contains("apk_channel")) return std::string();
  try {
    // A non-string apk_channel throws here and is logged, which gives an empty channel.
    return extra.at("apk_channel").get<std::string>();
  } catch (const std::exception& e) {
    LOG("json parse fail, message: {}", e.what());
    return std::string();
  }
}

bool LaunchMarketInstallApp(bool show_env_check) {
  nlohmann::json extra = GetExtraInfo();
  try {
    // Inserting into an extra_info that is not an object, such as an array, throws and is logged;
    // the link is then sent with extra_info unchanged.
    extra["source"] = "installer";
    extra["show_env_check"] = show_env_check;
  } catch (const std::exception& e) {
    LOG("json insert fail, message: {}", e.what());
  }
  const InstallConfig& c = g_config->install_config;
  const bool is_new_install = !IsInstalled();
  // Unlike in LaunchMarketWithApp, only the flag-derived report data are sent here, without the
  // configuration's report_info keys.
  const std::string report_info = UrlEncode(ReportInfoToJson(ReportInfoFromCtrlCode()).dump());
  const std::string extra_info = UrlEncode(extra.dump());
  // Missing configuration values take defaults: channel 2000, an empty pkgname, game_type 0 and
  // client_type -1. silent is fixed at 1 in this link.
  const std::string link = fmt::format(
      "veltris://app/installAndNoticeDownloader?zqx_downloader_channel_id={}&pkgname={}&game_type={}&apk_channel={}"
      "&silent=1&client_type={}&extra_info={}&report_info={}&is_new_install={}",
      c.channel_id.value_or(2000), c.app_id.value_or(std::string()), c.app_type.value_or(0), GetApkChannel(),
      c.client_type.value_or(-1), extra_info, report_info, TrueFalse(is_new_install));
  LOG("send install app protocol {}", link);
  return LaunchMarketEx(link, PullupType() != 1);
}

bool LaunchMarketWithApp(std::string& link) {
  const InstallConfig& c = g_config->install_config;
  // The link says silent also when the engine or progress control flag is set, whatever the pullup
  // type; the start itself still follows PullupType.
  const bool silent = c.pullup_type.value_or(1) == 2 ||
                      (g_config->ctrl_flags & (kCtrlRelateEngine | kCtrlShowProgress)) != 0;
  nlohmann::json extra = GetExtraInfo();
  try {
    extra["source"] = "installer";
  } catch (const std::exception& e) {
    LOG("json insert fail, message: {}", e.what());
  }
  const bool is_new_install = !IsInstalled();
  const std::string report_info = UrlEncode(GetReportInfo());
  const std::string extra_info = UrlEncode(extra.dump());
  link = fmt::format(
      "veltris://app/callAppAutoAdaptiveEnv?zqx_downloader_channel_id={}&pkgname={}&game_type={}&extra_info={}"
      "&report_info={}&silent={}&app_pullup_type={}&client_type={}&window_config={}&is_new_install={}",
      c.channel_id.value_or(2000), c.app_id.value_or(std::string()), c.app_type.value_or(0), extra_info, report_info,
      silent ? 1 : 0, c.app_pullup_type.value_or(0), c.client_type.value_or(-1), g_config->window_config,
      TrueFalse(is_new_install));
  return LaunchMarketEx(link, PullupType() != 1);
}

bool LaunchMarketWindowActive(std::string& link) {
  const InstallConfig& c = g_config->install_config;
  link = fmt::format("veltris://client/windowActive?zqx_downloader_channel_id={}&report_info={}&silent={}&client_type={}",
                     c.channel_id.value_or(2000), UrlEncode(GetReportInfo()), PullupType() != 1 ? 1 : 0,
                     c.client_type.value_or(-1));
  return LaunchMarketEx(link, PullupType() != 1);
}

bool LaunchMarketEx(const std::string& link, bool silent) {
  // A running store gets the link over IPC first, and a new start is tried only when that fails.
  if (IsStoreRunning()) {
    if (SendStoreLink(link)) return true;
    LOG("ipc pseudo protocol fail, protocol_string: {}", link);
  }
  const std::wstring command_line = BuildStoreCommandLine(link, silent);
  std::string refusal;
  const std::wstring exe = StoreExecutablePath(&refusal);
  if (exe.empty()) {
    // Nothing is started from a version folder that is not the product's
    // own: the start is skipped, as a failed one, in one line that names the
    // folder and why.
    LOG("execute store skipped, {}, protocol_string: {}", refusal.empty() ? "no version folder" : refusal, link);
    return false;
  }
  // A result of 0 from ShellOpen means success; any other value is logged as the error code.
  const DWORD result = ShellOpen(exe, command_line, false, L"", SW_SHOWNORMAL, 0);
  if (result == 0) return true;
  LOG("execute store fail, error_code: {}, protocol_string: {}", result, link);
  return false;
}
