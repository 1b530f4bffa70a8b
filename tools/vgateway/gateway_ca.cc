/*
 * Makes a new root authority on each call, then a server certificate it issues for the given
 * names, and returns all three as PEM text.
 */
#include "tools/vgateway/gateway_ca.h"

#include <stdexcept>

#include "tools/local_ca/local_ca.h"

GatewayCertificates MakeGatewayCertificates(const std::vector<std::string>& names) {
  // An empty name list is refused before any authority or key is made.
  if (names.empty()) throw std::runtime_error("gateway CA: no names");
  localca::LocalCa ca("Local gateway root");
  localca::CertificateAndKey server = ca.IssueServer(names);
  return GatewayCertificates{ca.cert_pem(), server.cert_pem, server.key_pem};
}
