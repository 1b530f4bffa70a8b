/*
 * Makes a self-signed EC P-256 root authority when a LocalCa is constructed, and issues server
 * certificates signed with that root's key. Small helpers make keys, random serial numbers,
 * subject names and v3 extensions, and turn OpenSSL objects into PEM strings. Every OpenSSL
 * failure goes through Fail, which throws std::runtime_error. LocalCa owns the root key and
 * certificate as raw pointers freed in its destructor, while IssueServer holds each new server
 * object in a unique_ptr with a matching deleter.
 */
#include "tools/local_ca/local_ca.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace localca {
namespace {

// Only the oldest queued OpenSSL error is read; when the queue is empty the message carries no
// OpenSSL text.
[[noreturn]] void Fail(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e != 0) ERR_error_string_n(e, buf, sizeof(buf));
  throw std::runtime_error("local CA: " + what + (e != 0 ? std::string(": ") + buf : std::string()));
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The returned key belongs to the caller: LocalCa frees the root key in its destructor, and
// IssueServer frees server keys through PkeyFree.
EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Fail("key generation");
  return key;
}

std::string ToPem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) Fail("PEM of certificate");
  char* data = nullptr;
  // The data points into the BIO's buffer and has no NUL at the end, so the length is used and the
  // bytes are copied before the BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string ToPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // A null cipher writes the private key unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Fail("PEM of key");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

void SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) Fail("serial");
  // DER integers are signed, so clearing the top bit keeps the 128-bit big-endian serial positive;
  // for example, a first byte of 0xC3 becomes 0x43.
  bytes[0] &= 0x7F;  // positive
  BIGNUM* bn = BN_bin2bn(bytes, sizeof(bytes), nullptr);
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) == nullptr) {
    BN_free(bn);
    Fail("serial");
  }
  BN_free(bn);
}

void SetName(X509_NAME* name, const std::string& common_name) {
  // A length of -1 makes OpenSSL take each value up to its NUL.
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) != 1) {
    Fail("subject name");
  }
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" reads the subject key from cert, and "keyid:always" reads the issuer's subject key
  // identifier from issuer; the root passes itself as both.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("extension " + value);
  // X509_add_ext stores its own copy, so the extension is freed whether or not adding succeeded.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) Fail("extension " + value);
}

// A certificate with subject `common_name` and public key `key`, valid from
// an hour ago for two days; the caller adds extensions and signs.
X509* NewCertificate(EVP_PKEY* key, const std::string& common_name, X509_NAME* issuer_name) {
  X509* cert = X509_new();
  // Version numbers count from zero, so 2 means X.509 v3.
  if (cert == nullptr || X509_set_version(cert, 2) != 1) Fail("certificate");
  SetRandomSerial(cert);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2L * 24 * 3600);
  SetName(X509_get_subject_name(cert), common_name);
  // A null issuer_name makes the certificate name itself as issuer.
  if (X509_set_issuer_name(cert, issuer_name ? issuer_name : X509_get_subject_name(cert)) != 1) Fail("issuer");
  if (X509_set_pubkey(cert, key) != 1) Fail("public key");
  return cert;
}

bool IsIpAddress(const std::string& name) {
  unsigned char buf[16];
  // The buffer fits an IPv6 address's 16 bytes; IPv4 uses only 4 of them.
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

std::filesystem::path CertificateAndKey::WriteTo(const std::filesystem::path& folder, const std::string& stem) const {
  std::filesystem::create_directories(folder);
  auto cert_path = folder / (stem + ".crt");
  std::ofstream(cert_path, std::ios::binary | std::ios::trunc) << cert_pem;
  std::ofstream(folder / (stem + ".key"), std::ios::binary | std::ios::trunc) << key_pem;
  return cert_path;
}

LocalCa::LocalCa(const std::string& common_name) {
  key_ = NewKey();
  cert_ = NewCertificate(key_, common_name, nullptr);
  // CA:TRUE together with keyCertSign lets this root sign other certificates.
  AddExtension(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert_, cert_, NID_subject_key_identifier, "hash");
  // X509_sign returns the signature length, and 0 on failure.
  if (X509_sign(cert_, key_, EVP_sha256()) == 0) Fail("signing the root");
  cert_pem_ = ToPem(cert_);
}

LocalCa::~LocalCa() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

CertificateAndKey LocalCa::IssueServer(const std::vector<std::string>& names) const {
  if (names.empty()) throw std::runtime_error("test CA: a server certificate needs a name");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(NewKey());
  std::unique_ptr<X509, X509Free> cert(NewCertificate(key.get(), names.front(), X509_get_subject_name(cert_)));
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (IsIpAddress(n) ? "IP:" : "DNS:") + n;
  }
  AddExtension(cert.get(), cert_, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), cert_, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExtension(cert.get(), cert_, NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), cert_, NID_subject_key_identifier, "hash");
  // This needs the root's subject key identifier, which the constructor added.
  AddExtension(cert.get(), cert_, NID_authority_key_identifier, "keyid:always");
  AddExtension(cert.get(), cert_, NID_subject_alt_name, san);
  // The server certificate is signed with the root's key_, not with its own key.
  if (X509_sign(cert.get(), key_, EVP_sha256()) == 0) Fail("signing the server certificate");
  return CertificateAndKey{ToPem(cert.get()), ToPem(key.get())};
}

}  // namespace localca
