// The report service's private key of the test key pair.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace reporttest {

inline std::string PrivateKeyPath() { return std::string(TEST_SOURCE_DIR) + "/tests/report_sdk/keys/report_private.pem"; }

inline std::string PrivateKeyPem() {
  std::ifstream in(PrivateKeyPath());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace reporttest
