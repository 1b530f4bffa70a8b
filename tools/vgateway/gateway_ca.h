// The gateway's own certificate authority: a root made at start and a server
// certificate for the names the gateway answers to.
#pragma once

#include <string>
#include <vector>

struct GatewayCertificates {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

// Throws std::runtime_error when OpenSSL fails.
GatewayCertificates MakeGatewayCertificates(const std::vector<std::string>& names);
