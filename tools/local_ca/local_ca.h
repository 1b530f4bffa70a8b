// A certificate authority made on the spot with OpenSSL, and the server
// certificates it issues: the local service gateway's and the tests'.
//
//   localca::LocalCa ca;                                      // new key + root
//   auto cert = ca.IssueServer({"svc.example.test", "localhost", "127.0.0.1"});
//   machine.TrustCertificate(ca.cert_pem());                  // machine's ca_bundle
//   testsupport::LoopbackServer server(cert);                 // HTTPS with it
//
// Keys are EC P-256 (fast to make). Certificates are X.509 v3, valid from an
// hour ago for two days, signed with SHA-256. A server certificate carries
// the names given as subjectAltName entries: text that parses as an IPv4 or
// IPv6 address becomes an IP entry, anything else a DNS entry; the first name
// is also the subject's common name.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace localca {

// A certificate and its private key, both as PEM text.
struct CertificateAndKey {
  std::string cert_pem;
  std::string key_pem;

  // Writes "<stem>.crt" and "<stem>.key" into `folder`; returns the
  // certificate's path.
  std::filesystem::path WriteTo(const std::filesystem::path& folder, const std::string& stem) const;
};

class LocalCa {
 public:
  explicit LocalCa(const std::string& common_name = "Local Root CA");
  ~LocalCa();
  LocalCa(const LocalCa&) = delete;
  LocalCa& operator=(const LocalCa&) = delete;

  // The root certificate as PEM: what a machine must trust.
  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate for the given names (at least one), signed by this
  // authority. Throws std::runtime_error when OpenSSL fails.
  CertificateAndKey IssueServer(const std::vector<std::string>& names) const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string cert_pem_;
};

}  // namespace localca
