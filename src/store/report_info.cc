/*
 * Maps the configuration's control flag bits onto ReportInfo and turns it into JSON;
 * ReportInfoFromCtrlCode computes the mapping once and returns copies of it.
 */
#include "src/store/report_info.h"

#include "src/config/global_config.h"

nlohmann::json ReportInfoToJson(const ReportInfo& info) {
  nlohmann::json j = nlohmann::json::object();
  j["is_show_progress"] = info.is_show_progress;
  j["is_relate_engine"] = info.is_relate_engine;
  j["is_request_envtest"] = info.is_request_envtest;
  return j;
}

ReportInfo ReportInfoFromFlags(std::uint32_t ctrl_flags) {
  ReportInfo info;
  info.is_show_progress = (ctrl_flags & kCtrlShowProgress) != 0;
  info.is_relate_engine = (ctrl_flags & kCtrlRelateEngine) != 0;
  info.is_request_envtest = (ctrl_flags & kCtrlRequestEnvTest) != 0;
  return info;
}

ReportInfo ReportInfoFromCtrlCode() {
  // This is a function-local static, initialised at the first call, so g_config must be filled by
  // then.
  static const ReportInfo info = ReportInfoFromFlags(g_config->ctrl_flags);
  return info;
}
