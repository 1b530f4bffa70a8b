// The report service's private key of the test key pair.
#pragma once

#include <string>

#include "tests/support/host_files.h"

namespace reporttest {

inline std::string PrivateKeyPath() { return std::string(TEST_SOURCE_DIR) + "/tests/report_sdk/keys/report_private.pem"; }

inline std::string PrivateKeyPem() { return testsupport::Slurp(PrivateKeyPath()); }

}  // namespace reporttest
