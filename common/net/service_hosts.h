// The maker's service gateway: one production host and one test host, both
// reached over HTTPS. The test host serves every request while the product's
// "api_debug_mode" switch is on.
#pragma once

inline constexpr const char* kServiceHostProduction = "pcapi.morvane.com";
inline constexpr const char* kServiceHostTest = "pcapi-test.morvane.com";

inline const char* ServiceHost(bool api_debug_mode) {
  return api_debug_mode ? kServiceHostTest : kServiceHostProduction;
}
