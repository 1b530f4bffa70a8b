// Parsing JSON that comes from outside the program (the configuration block,
// the command line, saved task and index files, service replies, IPC
// packets) with a bound on its nesting. The parser itself keeps its own
// stack, but copying, comparing, merging, dumping and walking a value
// recurse once per level: a document some thousands of levels deep, a few
// kilobytes of brackets, overflows a 1 MB thread stack there. A document
// nested deeper than kMaxJsonDepth levels is refused before it is parsed.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json_fields {

// Levels of arrays and objects inside one another that a document may hold
// (the outermost array or object is level 1). Far more than any document of
// this program needs, far less than a thread stack of 1 MB holds.
inline constexpr std::size_t kMaxJsonDepth = 64;

// nlohmann::json::parse of `text`, or parse error 101 "nesting deeper than
// 64 levels" (at the byte of the bracket that opens level 65) when the
// document nests too deep. The levels are counted over the brackets outside
// strings before parsing: exact for valid JSON, and any other text fails
// its parse anyway.
nlohmann::json ParseBounded(std::string_view text);
// The same without exceptions: a discarded value for text that is not JSON
// or nests too deep.
nlohmann::json ParseBoundedOrDiscarded(std::string_view text);

}  // namespace json_fields
