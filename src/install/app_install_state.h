// The app install-state record: how the installation stands for one package,
// announced to the SDK process (client kind 20001, message 80001) and kept,
// normalised, in the install-state store so a later run can see whether the
// package was installed or left half-way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct ProgressInfo {
  float percent = 0;
  std::uint64_t completed_length = 0;
  std::uint64_t total_length = 0;
  std::uint64_t download_speed = 0;
};

struct AppletReportInfo {
  std::optional<std::string> from_source;
  std::optional<std::string> telvgamead_id;
  std::optional<std::string> telvgamead_pos_id;
  std::optional<std::string> telvgamead_scene_id;
  std::optional<std::string> telvgamead_card_id;
  std::optional<std::int32_t> is_telvgamead;
  std::optional<std::string> appname;
};

struct AppInstallState {
  std::string pkgname;
  std::string actual_pkgname;
  std::string percent;
  std::string status;
  std::string completed_length;
  std::string total_length;
  std::string download_speed;
  bool engine_progress = false;
  std::optional<std::string> engine_name;
  std::optional<std::int32_t> game_type = 0;
  std::optional<bool> installing_market = false;
  std::optional<std::uint64_t> last_modify_utc_ms;
  std::optional<std::string> source;
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> notify_source;
  std::optional<std::string> recommend_id;
  std::optional<ProgressInfo> progress_info;
  std::optional<bool> first_launch;
  std::optional<AppletReportInfo> applet_report_info;
  std::optional<std::string> from_source;
};

nlohmann::json ProgressInfoToJson(const ProgressInfo& info);
nlohmann::json AppletReportInfoToJson(const AppletReportInfo& info);
nlohmann::json AppInstallStateToJson(const AppInstallState& state);

// A copy with the status the store keeps, or nothing for a status the store
// does not keep.
std::optional<AppInstallState> NormalizeStateForStore(const AppInstallState& state);

// Saves the normalised copy in the install-state store (when there is one)
// and sends the record as built to client kind 20001, once to its elevated
// and once to its non-elevated instance. Failures are not reported.
void ReportAppInstallState(const AppInstallState& state);

// Builds the record every job notice goes through and reports it. `sdk`:
// whether the run only downloads (the package name is then the SDK's
// pseudo-package). A percent of 0 is sent as the empty text.
void SendAppState(const std::string& status, bool sdk, const std::string& sdk_product, const std::string& app_id,
                  const std::string& recommend_id, float percent, const std::string& completed_length,
                  const std::string& total_length);

// The same with the run's own configuration: the download-only flag, the SDK
// product, the configured app id and the recommend id of GConfig.
void SendAppState(const std::string& status, float percent = 0, const std::string& completed_length = "",
                  const std::string& total_length = "");
