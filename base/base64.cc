/*
 * Encodes bytes as standard Base64 with "=" padding, and decodes it back through a reverse table
 * built at compile time from the same alphabet, so both directions share one mapping. Decoding
 * rejects any bad character instead of skipping it.
 */
#include "base/base64.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte outside the alphabet maps to -1, which the decoder treats as an error; "=" is also -1
// here and is handled before the lookup.
constexpr std::array<int, 256> MakeReverse() {
  std::array<int, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = i;
  return r;
}
constexpr std::array<int, 256> kReverse = MakeReverse();

}  // namespace

std::string Base64Encode(const void* bytes, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::string out;
  out.reserve(4 * ((length + 2) / 3));
  std::size_t i = 0;
  // Takes whole three-byte groups; writing i + 2 < length avoids the unsigned underflow that
  // length - 2 would give for short input. With 4 bytes there is one group and then one byte left.
  for (; i + 2 < length; i += 3) {
    unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte gives two characters and "==": 'M' (77) becomes "TQ==".
  if (length - i == 1) {
    unsigned v = unsigned(p[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (length - i == 2) {
    unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  const std::size_t len = text.size();
  if (len == 0 || len % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(len / 4 * 3);
  for (std::size_t g = 0; g < len; g += 4) {
    const bool last = g + 4 == len;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      char c = text[g + k];
      if (c == '=') {
        // Padding only in the last group's final two places, and "x=y" is not valid.
        if (!last || k < 2 || (k == 2 && text[g + 3] != '=')) return std::nullopt;
        // The value -2 marks padding so the byte output below stops early: "TQ==" yields only its
        // first byte.
        v[k] = -2;
      } else {
        v[k] = kReverse[static_cast<unsigned char>(c)];
        if (v[k] < 0) return std::nullopt;
      }
    }
    out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
    if (v[2] == -2) break;
    out.push_back(static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2)));
    if (v[3] == -2) break;
    out.push_back(static_cast<char>(((v[2] & 3) << 6) | v[3]));
  }
  return out;
}
