// The maker's services reached over HTTPS. The service gateway has one
// production host and one test host; the test host serves every request while
// the product's "api_debug_mode" switch is on.
#pragma once

inline constexpr const char* kServiceHostProduction = "pcapi.morvane.com";
inline constexpr const char* kServiceHostTest = "pcapi-test.morvane.com";

inline const char* ServiceHost(bool api_debug_mode) {
  return api_debug_mode ? kServiceHostTest : kServiceHostProduction;
}

// The upload service that takes diagnosis archives ("/upload/callback_log"),
// production and test, chosen by the same switch.
inline constexpr const char* kLogUploadHostProduction = "pclog.morvane.com";
inline constexpr const char* kLogUploadHostTest = "pclog-test.morvane.com";

inline const char* LogUploadHost(bool api_debug_mode) {
  return api_debug_mode ? kLogUploadHostTest : kLogUploadHostProduction;
}

// The feedback web page ("/product/<id>") and the static host of its images.
inline constexpr const char* kFeedbackHost = "support.morvane.com";
inline constexpr const char* kFeedbackStaticHost = "support-static.morvane.com";
