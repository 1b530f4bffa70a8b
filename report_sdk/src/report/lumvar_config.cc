/*
 * Holds the SDK's single process-wide configuration, made with defaults on first use.
 */
#include "report/lumvar_config.h"

namespace lumvar {

LumvarConfig& MutableStoredConfig() {
  static LumvarConfig config;
  return config;
}

const LumvarConfig& StoredConfig() { return MutableStoredConfig(); }

}  // namespace lumvar
