// The report flags that travel in the store links' "report_info": which of
// the progress, engine and device-check behaviours the configuration's
// control flags ask for.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

struct ReportInfo {
  bool is_show_progress = false;    // control flag 4
  bool is_relate_engine = false;    // control flag 2
  bool is_request_envtest = false;  // control flag 1
};

// {"is_relate_engine":..,"is_request_envtest":..,"is_show_progress":..}, all
// booleans. Never fails.
nlohmann::json ReportInfoToJson(const ReportInfo& info);

ReportInfo ReportInfoFromFlags(std::uint32_t ctrl_flags);

// The flags of GConfig's control flags as they were at the first call in
// the process (thread-safe); later changes of the flags are not seen.
ReportInfo ReportInfoFromCtrlCode();
