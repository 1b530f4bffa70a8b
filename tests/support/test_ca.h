// The tests' certificate authority: a local one made at test time.
//
//   testsupport::TestCa ca;                                   // new key + root
//   auto cert = ca.IssueServer({"svc.example.test", "localhost", "127.0.0.1"});
//   machine.TrustCertificate(ca.cert_pem());                  // machine's ca_bundle
//   testsupport::LoopbackServer server(cert);                 // HTTPS with it
#pragma once

#include "tools/local_ca/local_ca.h"

namespace testsupport {

using CertificateAndKey = localca::CertificateAndKey;
using TestCa = localca::LocalCa;

}  // namespace testsupport
