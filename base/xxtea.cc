/*
 * Encrypts and decrypts byte buffers under a 128-bit key with a block cipher over 32-bit words,
 * and wraps both in Base64 for text. Pack turns bytes into little-endian words and, when
 * encrypting, appends the plain length as a last word. Key turns the key text into four words, and
 * Encrypt or Decrypt then mixes the whole word array in place through Mx. Unpack copies the words
 * back out into a malloc'd, NUL-terminated buffer, which the Base64 functions free.
 */
#include "base/xxtea.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/base64.h"

namespace {

// Encrypt adds this to sum once per round and Decrypt subtracts it once per round, starting from
// rounds times it, so both sides must use the same value.
constexpr std::uint32_t kDelta = 0x9E3779B9;

// The array is zero-filled, so a length not divisible by 4 leaves the top bytes of the last word
// zero: 5 bytes give two data words, then the length word 5 when add_length is set.
std::vector<std::uint32_t> Pack(const unsigned char* p, std::size_t n, bool add_length) {
  std::size_t words = (n + 3) / 4;
  std::vector<std::uint32_t> w(words + (add_length ? 1 : 0), 0);
  for (std::size_t j = 0; j < n; ++j) w[j / 4] |= std::uint32_t(p[j]) << (8 * (j % 4));
  if (add_length) w[words] = static_cast<std::uint32_t>(n);
  return w;
}

// Takes at most 16 bytes of the text and stops at the first NUL; the missing bytes stay zero.
void Key(const char* key, std::uint32_t k[4]) {
  unsigned char bytes[16] = {};
  if (key != nullptr) {
    for (int i = 0; i < 16 && key[i] != '\0'; ++i) bytes[i] = static_cast<unsigned char>(key[i]);
  }
  for (int i = 0; i < 4; ++i) {
    k[i] = std::uint32_t(bytes[4 * i]) | (std::uint32_t(bytes[4 * i + 1]) << 8) |
           (std::uint32_t(bytes[4 * i + 2]) << 16) | (std::uint32_t(bytes[4 * i + 3]) << 24);
  }
}

std::uint32_t Mx(std::uint32_t sum, std::uint32_t y, std::uint32_t z, std::size_t p, std::uint32_t e,
                 const std::uint32_t k[4]) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

void Encrypt(std::vector<std::uint32_t>& v, const std::uint32_t k[4]) {
  const std::size_t n = v.size();
  if (n < 2) return;
  // Shorter arrays get more rounds: 2 words give 6 + 26 = 32 rounds and 3 words give 23. Decrypt
  // derives the same count from the same size.
  std::uint32_t rounds = 6 + 52 / static_cast<std::uint32_t>(n);
  std::uint32_t sum = 0, z = v[n - 1], y;
  while (rounds-- > 0) {
    sum += kDelta;
    std::uint32_t e = (sum >> 2) & 3;
    std::size_t p;
    for (p = 0; p < n - 1; ++p) {
      y = v[p + 1];
      z = v[p] += Mx(sum, y, z, p, e, k);
    }
    y = v[0];
    z = v[n - 1] += Mx(sum, y, z, p, e, k);
  }
}

void Decrypt(std::vector<std::uint32_t>& v, const std::uint32_t k[4]) {
  const std::size_t n = v.size();
  if (n < 2) return;
  std::uint32_t rounds = 6 + 52 / static_cast<std::uint32_t>(n);
  std::uint32_t sum = rounds * kDelta, y = v[0], z;
  while (rounds-- > 0) {
    std::uint32_t e = (sum >> 2) & 3;
    std::size_t p;
    for (p = n - 1; p > 0; --p) {
      z = v[p - 1];
      y = v[p] -= Mx(sum, y, z, p, e, k);
    }
    z = v[n - 1];
    y = v[0] -= Mx(sum, y, z, p, e, k);
    sum -= kDelta;
  }
}

unsigned char* Unpack(const std::vector<std::uint32_t>& w, std::size_t n, std::size_t* out_length) {
  auto* out = static_cast<unsigned char*>(std::malloc(n + 1));
  if (out == nullptr) return nullptr;
  for (std::size_t j = 0; j < n; ++j) out[j] = static_cast<unsigned char>(w[j / 4] >> (8 * (j % 4)));
  out[n] = 0;
  if (out_length) *out_length = n;
  return out;
}

}  // namespace

unsigned char* XxteaEncrypt(const void* data, std::size_t length, const char* key, std::size_t* out_length) {
  if (data == nullptr || length == 0) return nullptr;
  auto w = Pack(static_cast<const unsigned char*>(data), length, true);
  std::uint32_t k[4];
  Key(key, k);
  Encrypt(w, k);
  return Unpack(w, w.size() * 4, out_length);
}

unsigned char* XxteaDecrypt(const void* data, std::size_t length, const char* key, std::size_t* out_length) {
  if (data == nullptr || length == 0) return nullptr;
  auto w = Pack(static_cast<const unsigned char*>(data), length, false);
  std::uint32_t k[4];
  Key(key, k);
  Decrypt(w, k);
  const std::size_t words = w.size();
  // Held as 64 bits so that m + 7 cannot wrap. A 12-byte cipher text gives 3 words, so m must be 5
  // to 8, the byte counts that fill the two words before the length word.
  const std::uint64_t m = w.back();
  // The length word must describe the words before it: 4w-7 <= m <= 4w-4.
  if (m + 7 < 4 * words || m > 4 * words - 4) return nullptr;
  return Unpack(w, static_cast<std::size_t>(m), out_length);
}

std::string XxteaBase64Encrypt(const std::string& key, std::string_view data) {
  std::size_t len = 0;
  unsigned char* c = XxteaEncrypt(data.data(), data.size(), key.c_str(), &len);
  if (c == nullptr) return {};
  std::string out = Base64Encode(c, len);
  std::free(c);
  return out;
}

std::string XxteaBase64Decrypt(const std::string& key, std::string_view base64_text) {
  auto bytes = Base64Decode(base64_text);
  if (!bytes || bytes->empty()) return {};
  std::size_t len = 0;
  unsigned char* p = XxteaDecrypt(bytes->data(), bytes->size(), key.c_str(), &len);
  if (p == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(p), len);
  std::free(p);
  return out;
}
