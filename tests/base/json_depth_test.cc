/*
 * Pins the depth bound of the JSON parsers: texts nested up to kMaxJsonDepth parse exactly as
 * json::parse does, and deeper ones are refused. ParseBoundedOrDiscarded reports refusal with a
 * discarded value, ParseBounded with parse_error 101 at the byte that opens the first level too
 * deep.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json_depth.h"

namespace {

using json = nlohmann::json;
using json_fields::kMaxJsonDepth;
using json_fields::ParseBounded;
using json_fields::ParseBoundedOrDiscarded;

// Levels alternate, array first: Nested(3) gives [{"k":[1]}], closed in reverse order.
std::string Nested(std::size_t levels, const std::string& inner = "1") {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += i % 2 == 0 ? "[" : "{\"k\":";
  text += inner;
  for (std::size_t i = levels; i-- > 0;) text += i % 2 == 0 ? "]" : "}";
  return text;
}

TEST(JsonDepthTest, DocumentsUpToTheBoundParseDeeperOnesAreRefused) {
  struct Case {
    std::string text;
    bool parses;
    const char* what;
  };
  // Brackets and an escaped quote inside strings must not be counted as levels.
  const std::string brackets_in_strings = "[\"[[[[{{{{\\\"[[[[\"," + std::string(100, ' ') + "\"" +
                                          std::string(200, '{') + "\"]";
  const Case cases[] = {
      {Nested(kMaxJsonDepth), true, "exactly the bound"},
      {Nested(kMaxJsonDepth + 1), false, "one level more"},
      {Nested(10000), false, "ten thousand levels"},
      {"[" + Nested(kMaxJsonDepth - 1) + "," + Nested(kMaxJsonDepth - 1) + "]", true, "siblings do not add up"},
      {brackets_in_strings, true, "brackets and escaped quotes inside strings do not count"},
      {"\"{{{{\"", true, "a string alone"},
      {"42", true, "a scalar"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!ParseBoundedOrDiscarded(c.text).is_discarded(), c.parses) << c.what;
    bool thrown = false;
    try {
      const json j = ParseBounded(c.text);
      EXPECT_EQ(j, json::parse(c.text)) << c.what;
    } catch (const json::parse_error& e) {
      thrown = true;
      EXPECT_EQ(e.id, 101) << c.what;
      EXPECT_NE(std::string(e.what()).find("nesting deeper than 64 levels"), std::string::npos) << e.what();
      // Before level 65 come 32 one-byte "[" and 32 five-byte {"k": openers, 192 bytes, so its "["
      // sits at byte 193 = 65 + 32 * 4.
      EXPECT_EQ(e.byte, kMaxJsonDepth + 1 + (kMaxJsonDepth / 2) * 4) << "the bracket that opens level 65";
    }
    EXPECT_EQ(thrown, !c.parses) << c.what;
  }
}

TEST(JsonDepthTest, TextThatIsNoJsonFailsAsBefore) {
  // Empty, cut-off, valueless and unbalanced texts fail both ways, as plain parsing would.
  for (const char* text : {"", "[1,", "{\"a\":}", "\"open", "]]]]"}) {
    EXPECT_TRUE(ParseBoundedOrDiscarded(text).is_discarded()) << text;
    EXPECT_THROW(ParseBounded(text), json::parse_error) << text;
  }
}

}  // namespace
