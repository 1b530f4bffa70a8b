/*
 * Builds the installer's report events from GConfig and hands each one to the Reporter singleton.
 * Each public function fills a fresh map (ReportError fills the caller's) with its own keys.
 * FillCommonReportParams then adds the shared keys, and Send queues the event. ReportResult serves
 * the download, install, failed and cancelled results, and the failed and cancelled ones choose
 * their event by install state.
 */
#include "src/report/install_report.h"

#include "src/config/global_config.h"
#include "src/report/reporter.h"

namespace {

// Booleans go out as the strings "1" and "0".
const char* Flag(bool value) { return value ? "1" : "0"; }

void Send(const std::string& event, const ReportParams& params) {
  veltris_report::Reporter::Instance().Report(event, params);
}

// The download event while the job requests or downloads, else the install
// event.
const char* ResultEventFor(InstallState state) {
  switch (state) {
    case kStateRequest:
    case kStateDownloading:
    case kStateDownloaded:
      return "installer_download_complete";
    default:
      return "installer_install_complete";
  }
}

// error_code is read from GConfig at the moment of the call, so it carries whatever failure was
// recorded before. duration is left out when the pointer is null, as it is for failed and
// cancelled results.
void ReportResult(const char* event, std::int32_t result, const std::int32_t* duration) {
  ReportParams params;
  params["error_code"] = std::to_string(g_config->error_code());
  params["result"] = std::to_string(result);
  if (duration != nullptr) params["duration"] = std::to_string(*duration);
  // This runs after the event's own keys, but none of the 17 common keys is error_code, result or
  // duration, so nothing set here is overwritten.
  FillCommonReportParams(params);
  Send(event, params);
}

}  // namespace

std::string ReportPageId() { return g_config->install_ui == 1 ? "popup_sdk_install" : "popup_install"; }

void FillCommonReportParams(ReportParams& params) {
  const GConfig& c = *g_config;
  const InstallConfig& ic = c.install_config;
  params["appid"] = ic.app_id.value_or("");
  params["apptype"] = std::to_string(ic.app_type.value_or(0));
  params["channel_id"] = std::to_string(ic.channel_id.value_or(0));
  params["build_id"] = std::to_string(ic.build_id.value_or(0));
  params["installer_version"] = ic.version.value_or("");
  params["from_source"] = c.install_json_copy;
  // This is judged at each call, so it is 1 exactly while IsInstalled returns false.
  params["new_install"] = Flag(!IsInstalled());
  params["exp_id"] = c.GetExperimentId();
  params["sdk_product"] = c.sdk_product;
  // The enum goes out as its unsigned number.
  params["engine_type"] = std::to_string(static_cast<std::uint32_t>(c.engine_type));
  params["brand_code"] = "0";
  params["disk_strategy"] = std::to_string(c.disk_strategy);
  params["is_relate_engine"] = Flag((c.ctrl_flags & kCtrlRelateEngine) != 0);
  params["is_request_envtest"] = Flag((c.ctrl_flags & kCtrlRequestEnvTest) != 0);
  params["is_show_progress"] = Flag((c.ctrl_flags & kCtrlShowProgress) != 0);
  params["from"] = std::to_string(c.from_code);
  // is_update carries use_outer_resource.
  params["is_update"] = Flag(c.use_outer_resource);
}

void ReportDownloadComplete(std::int32_t duration) { ReportResult("installer_download_complete", 0, &duration); }

void ReportInstallComplete(std::int32_t duration) { ReportResult("installer_install_complete", 0, &duration); }

// For example, a failure in kStateDownloading sends installer_download_complete with result -1 and
// no duration.
void ReportInstallerFailed(InstallState state) { ReportResult(ResultEventFor(state), -1, nullptr); }

void ReportInstallerCanceled(InstallState state) { ReportResult(ResultEventFor(state), -2, nullptr); }

void ReportLaunchStore(bool result, const std::string& protocol) {
  ReportParams params;
  params["result"] = Flag(result);
  params["protocol"] = protocol;
  FillCommonReportParams(params);
  Send("installer_launch_store", params);
}

void ReportEngineInstallFailed(const std::string& msg) {
  // Here the common keys go in first and the message after them.
  ReportParams params;
  FillCommonReportParams(params);
  params["msg"] = msg;
  Send("engine_install_failed", params);
}

void ReportInstallerStage(std::int32_t state, bool begin, std::int32_t type, std::int32_t duration) {
  ReportParams params;
  params["state"] = std::to_string(state);
  params["begin"] = Flag(begin);
  params["type"] = std::to_string(type);
  params["duration"] = std::to_string(duration);
  params["error_code"] = std::to_string(g_config->error_code());
  FillCommonReportParams(params);
  Send("installer_stage", params);
}

void ReportInstallToDisk(const std::string& drive, bool is_ssd, bool content_sufficient, bool recommended_drive,
                         const std::string& pkgname, const std::string& storage) {
  ReportParams params;
  params["drive_letter"] = drive;
  params["is_ssd"] = Flag(is_ssd);
  params["is_current_disk_content_sufficient"] = Flag(content_sufficient);
  params["is_recommended_drive_letter"] = Flag(recommended_drive);
  params["pkgname"] = pkgname;
  params["drive_current_storage"] = storage;
  FillCommonReportParams(params);
  Send("install_to_disk_event", params);
}

void ReportUpdateEnd(std::int32_t result) {
  ReportParams params;
  params["result"] = std::to_string(result);
  FillCommonReportParams(params);
  Send("installer_update_end", params);
}

void ReportUpdateException(std::int32_t type) {
  ReportParams params;
  params["type"] = std::to_string(type);
  FillCommonReportParams(params);
  Send("installer_update_exception", params);
}

void ReportError(ReportParams& params) {
  // The record is copied once, so every field below comes from that one copy.
  const ErrorRecord record = g_config->error_record();
  params["page_id"] = ReportPageId();
  params["card_id"] = "installing_card";
  params["current_component"] = record.current_component;
  params["error_code"] = std::to_string(record.error_code);
  // The four detail codes become detail_code_0 to detail_code_3; the three messages go under
  // error_message, error_message_1 and error_message_2.
  for (int i = 0; i < 4; ++i) params["detail_code_" + std::to_string(i)] = std::to_string(record.detail_codes[i]);
  params["error_message"] = record.error_messages[0];
  params["error_message_1"] = record.error_messages[1];
  params["error_message_2"] = record.error_messages[2];
  params["duration_time"] = std::to_string(g_config->elapsed_time());
  // The common keys go in last and overwrite any key of the same name the caller put into params.
  FillCommonReportParams(params);
  Send("vf_error", params);
}
