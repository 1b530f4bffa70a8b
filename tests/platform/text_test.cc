/*
 * Tests the platform text conversions. UTF-8 decoding comes in a lenient form that puts U+FFFD in
 * place of bad input and a strict form that refuses it. The other checks cover round trips through
 * wide, UTF-16 and little-endian byte strings, lone surrogates, ANSI code page conversion and
 * case-insensitive comparison. The code page tests first build a TempMachine, because AnsiCodePage
 * follows that machine's settings.
 */
#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/temp_machine.h"

namespace {

// One decoding case: the input bytes, the wide string the lenient form must give, and whether the
// strict form accepts the input.
struct Utf8Case {
  const char* name;
  std::string utf8;
  std::wstring wide;
  bool valid = true;  // the strict form decodes it
};

// Invalid cases differ in how many U+FFFD they give: the truncated tail gives one, and the
// overlong, surrogate and out-of-range sequences give one per byte.
TEST(TextTest, Utf8DecodesAndReplacesOrRefusesInvalidInputAsWindowsDoes) {
  const Utf8Case cases[] = {
      {"ascii", "abc", L"abc"},
      {"two-byte", "\xC3\xA9", L"\u00E9"},
      {"cjk", "\xE4\xB8\xAD", L"\u4E2D"},
      {"astral", "\xF0\x9F\x98\x80", std::wstring(1, static_cast<wchar_t>(0x1F600))},
      {"lone continuation", "a\x80z", L"a\uFFFDz", false},
      {"truncated tail", "a\xE4\xB8", L"a\uFFFD", false},
      {"overlong slash", "\xC0\xAF", L"\uFFFD\uFFFD", false},
      {"encoded surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD", false},
      {"beyond U+10FFFF", "\xF5\x80\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::Utf8ToWide(c.utf8), c.wide) << c.name;
    // The strict form either matches the lenient result exactly or gives nullopt, never a partly
    // replaced string.
    EXPECT_EQ(platform::Utf8ToWideStrict(c.utf8), c.valid ? std::optional<std::wstring>(c.wide) : std::nullopt)
        << c.name;
  }
}

TEST(TextTest, RoundTripsThroughUtf8AndUtf16) {
  std::wstring text = L"C:\\Program Files\\\u00C4\u4E2D";
  // The astral character fits in one wchar_t here, so the UTF-16 round trips must split it into a
  // surrogate pair and join it again.
  text.push_back(static_cast<wchar_t>(0x1F600));
  EXPECT_EQ(platform::Utf8ToWide(platform::WideToUtf8(text)), text);
  EXPECT_EQ(platform::Utf16ToWide(platform::WideToUtf16(text)), text);
  EXPECT_EQ(platform::Utf16LeBytesToWide(platform::WideToUtf16LeBytes(text)), text);
  // An astral character is two UTF-16 code units, as a registry size counts it.
  EXPECT_EQ(platform::WideToUtf16LeBytes(std::wstring(1, static_cast<wchar_t>(0x1F600))).size(), 4u);
  // Little-endian, two bytes per unit, with no terminator added.
  EXPECT_EQ(platform::WideToUtf16LeBytes(L"A"), std::string("A\0", 2));
}

TEST(TextTest, LoneSurrogatesBecomeReplacementCharacters) {
  std::u16string lone = u"a";
  lone.push_back(static_cast<char16_t>(0xD800));
  lone.push_back(u'b');
  // The unpaired high surrogate becomes one U+FFFD, and the 'b' after it is kept.
  EXPECT_EQ(platform::Utf16ToWide(lone), L"a\uFFFDb");
  std::wstring wide = L"x";
  wide.push_back(static_cast<wchar_t>(0xDC00));
  // A lone low surrogate in a wide string is written as the UTF-8 form of U+FFFD.
  EXPECT_EQ(platform::WideToUtf8(wide), "x\xEF\xBF\xBD");
}

TEST(TextTest, AnsiCodePageFollowsTheMachine) {
  testsupport::MachineSetup desc;
  // The code page is read from the machine's json, so the machine must outlive every call below.
  desc.extra = {{"windows", {{"ansi_code_page", 936}}}};
  testsupport::TempMachine machine(desc);
  EXPECT_EQ(platform::AnsiCodePage(), 936u);
  EXPECT_EQ(platform::MultiByteToWide("\xD6\xD0"), L"\u4E2D");
  EXPECT_EQ(platform::WideToMultiByte(L"\u4E2D"), "\xD6\xD0");
  // A character the code page cannot hold becomes '?'.
  EXPECT_EQ(platform::WideToMultiByte(std::wstring(1, static_cast<wchar_t>(0x1F600))), "?");
}

// A machine with no setting uses 1252.
TEST(TextTest, DefaultCodePageIs1252) {
  testsupport::TempMachine machine;
  EXPECT_EQ(platform::AnsiCodePage(), 1252u);
  EXPECT_EQ(platform::MultiByteToWide("\x80"), L"\u20AC");
  EXPECT_EQ(platform::WideToMultiByte(L"\u00E9"), "\xE9");
}

TEST(TextTest, CaseInsensitiveComparison) {
  EXPECT_TRUE(platform::EqualsNoCase(L"Program Files", L"PROGRAM files"));
  EXPECT_TRUE(platform::EqualsNoCase(L"\u00E4", L"\u00C4"));
  EXPECT_FALSE(platform::EqualsNoCase(L"abc", L"abd"));
  // A prefix is not equal: different lengths compare unequal.
  EXPECT_FALSE(platform::EqualsNoCase(L"abc", L"abcd"));
}

}  // namespace
