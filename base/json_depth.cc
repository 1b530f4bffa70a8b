/*
 * Checks how deeply JSON text nests before nlohmann::json parses it. FirstTooDeep counts open
 * brackets that stand outside strings. ParseBounded throws a parse_error at the first bracket past
 * kMaxJsonDepth, and ParseBoundedOrDiscarded returns a discarded value instead.
 */
#include "base/json_depth.h"

#include <string>

namespace json_fields {

namespace {

// The offset of the bracket that opens level limit + 1, or npos.
std::size_t FirstTooDeep(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // string.
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return i;
        break;
      case ']':
      case '}':
        // A stray closing bracket leaves the count at zero instead of wrapping the unsigned depth.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

}  // namespace

nlohmann::json ParseBounded(std::string_view text) {
  const std::size_t at = FirstTooDeep(text, kMaxJsonDepth);
  if (at != std::string_view::npos) {
    // at + 1 gives the bracket's position counted from 1.
    throw nlohmann::json::parse_error::create(101, at + 1,
                                              "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels",
                                              nullptr);
  }
  return nlohmann::json::parse(text);
}

nlohmann::json ParseBoundedOrDiscarded(std::string_view text) {
  if (FirstTooDeep(text, kMaxJsonDepth) != std::string_view::npos) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace json_fields
