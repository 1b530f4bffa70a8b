// XXTEA (Corrected Block TEA) with the framing the stored data depends on:
// bytes packed little-endian into 32-bit words, a length word appended on
// encryption, a 16-byte key taken from a text; and Base64 on the outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Cipher text (4 * (ceil(n / 4) + 1) bytes) followed by one NUL byte, length
// (without the NUL) in *out_length; null for empty input. The caller frees the
// buffer with free().
unsigned char* XxteaEncrypt(const void* data, std::size_t length, const char* key, std::size_t* out_length);
// Plain bytes followed by one NUL byte; null for empty input or a length word
// out of range. The caller frees the buffer with free().
unsigned char* XxteaDecrypt(const void* data, std::size_t length, const char* key, std::size_t* out_length);

// Base64 text of the cipher text; empty on any failure.
std::string XxteaBase64Encrypt(const std::string& key, std::string_view data);
// The plain bytes (may hold NULs); empty on any failure.
std::string XxteaBase64Decrypt(const std::string& key, std::string_view base64_text);
