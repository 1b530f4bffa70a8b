// Compression and ciphers of report packets: gzip, AES-128-CBC with the key
// as its own initialisation vector, and RSA (PKCS#1 v1.5) wrapping of the
// session key. Every call keeps its own cipher state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Largest output GzInflate produces by default; replies are network input.
constexpr std::size_t kMaxInflatedBytes = 16u << 20;

// 1 on success, -1 on failure.
int GzDeflate(std::string_view input, std::string* output);
// 0 on success, -1 on failure (also when the output would pass `max_output`;
// then `over_cap`, when given, is set).
int GzInflate(std::string_view input, std::string* output, std::size_t max_output = kMaxInflatedBytes,
              bool* over_cap = nullptr);

// gzip, PKCS#7 padding, AES-128-CBC under `key16` (key = IV). False on failure.
bool EncryptBody(std::string_view bytes, std::string_view key16, std::string* out);
// AES-128-CBC decryption, then gzip inflation (the padding is left to the
// end of the gzip stream). A body that is empty or not whole blocks fails;
// so does one that inflates past kMaxInflatedBytes, which sets `over_cap`.
bool DecryptBody(std::string_view bytes, std::string_view key16, std::string* out, bool* over_cap = nullptr);

// RSA public encryption with PKCS#1 v1.5 padding under a PEM public key, as
// Base64; empty on failure.
std::string RsaEncryptPublic(std::string_view text, std::string_view pem_public_key);
// The reverse, with a PEM private key; false on failure.
bool RsaDecryptPrivate(std::string_view base64_text, std::string_view pem_private_key, std::string* text);
