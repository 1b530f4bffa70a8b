// Base64 (RFC 4648, standard alphabet, "=" padding): the one implementation
// of the program.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// 4 * ceil(length / 3) characters.
std::string Base64Encode(const void* bytes, std::size_t length);
inline std::string Base64Encode(std::string_view bytes) { return Base64Encode(bytes.data(), bytes.size()); }

// Decodes text up to its first NUL. Nothing when the length is 0 or not a
// multiple of 4, or when a character lies outside the alphabet or a "=" stands
// before the last two positions.
std::optional<std::string> Base64Decode(std::string_view text);
