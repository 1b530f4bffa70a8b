// The public face of the event-report SDK: static methods over process-wide
// state. InitSDK once, set the common parameters and getters, then Report.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "report/lumvar_config.h"

namespace Lumvar {
// A higher value is loaded first from the store.
enum RequestPriority : std::int32_t {
  kPriorityNormal = 0,
  kPriorityHigh = 1,
};
}  // namespace Lumvar

class LumvarClient {
 public:
  using Params = std::map<std::string, std::string>;
  using Getters = std::map<std::string, std::function<std::string()>>;

  static void InitSDK(const LumvarConfig& config);
  static void UninitSDK();
  static void set_common_params(const Params& params);
  static const Params& common_params();
  static void set_common_param_getters(const Getters& getters);
  static const Getters& common_param_getters();
  static void Report(const std::string& event_code, const Params& params, Lumvar::RequestPriority priority);
  static const LumvarConfig& config();
  static const std::string& LumvarDeviceId();

  // The debug app key that replaces the configured one in debug mode.
  static constexpr const char* kDebugAppKey = "TRCVERBOSEID7342";

 protected:
  static Params PrepareParams(const std::string& event_code, const Params& params, std::int64_t event_time);
};
