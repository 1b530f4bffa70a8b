// The configuration a host hands to LumvarClient::InitSDK, and the SDK's
// process-wide copy of it.
#pragma once

#include <cstdint>
#include <string>

struct LumvarConfig {
  std::string app_key;
  std::int32_t transport_type = 1;  // 1: TCP upload; anything else: uploads always fail
  std::string text_1;
  std::string text_2;
  std::string text_3;
  bool debug = false;
  std::string db_path;  // UTF-8; empty: the default folder
  std::int32_t use_storage = 1;
  std::int32_t stop_wait_ms = 1000;
};

namespace lumvar {
// The SDK's stored copy (defaults until InitSDK fills it).
const LumvarConfig& StoredConfig();
LumvarConfig& MutableStoredConfig();
}  // namespace lumvar
