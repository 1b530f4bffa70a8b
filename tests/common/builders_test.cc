/*
 * Checks the small helpers that compare versions, retry, build command lines and split links, each
 * test feeding worked inputs and the exact result expected. The retry test times its pauses
 * against the scaled clock of a test machine, and the link tests end with inputs a million
 * characters long.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/hex_text.h"
#include "base/retry.h"
#include "base/version_compare.h"
#include "common/process/command_builder.h"
#include "platform/clock.h"
#include "tests/support/temp_machine.h"

namespace {

// The table fixes the rules: parts compare as numbers, so 100 beats 87 and 03 equals 3. A
// non-number or empty part ranks below a number but equals another non-number, so 1..2 is below
// 1.0.2. A part of the first version with no counterpart counts greater, while a shorter first
// version equal so far gives 0.
TEST(VersionTest, ComparesPartsAsNumbers) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    int result;
  } cases[] = {
      {L"3.0.87.0", L"3.0.87.0", 0},  {L"3.0.86.9", L"3.0.87.0", -1}, {L"3.0.100.0", L"3.0.87.0", 1},
      {L"3.0.x.0", L"3.0.1.0", -1},   {L"3.0.x.0", L"3.0.y.0", 0},    {L"3.0", L"3.0.87.0", 0},
      {L"", L"9.9", 0},               {L"03.1", L"3.1", 0},           {L"3.0.87.0.1", L"3.0.87.0", 1},
      {L"3.0.87.0", L"3", 1},         {L"1..2", L"1.0.2", -1},        {L"4", L"3.99.99.99", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersion(c.a, c.b), c.result) << WideToUtf8(std::wstring(c.a));
  }
}

TEST(VersionTest, SplitAndParse) {
  // An empty input gives no pieces, but empty pieces between or after separators are kept.
  EXPECT_TRUE(SplitString(L"", L".").empty());
  EXPECT_EQ(SplitString(L"1..2", L"."), (std::vector<std::wstring>{L"1", L"", L"2"}));
  EXPECT_EQ(SplitString(L"1.2.", L"."), (std::vector<std::wstring>{L"1", L"2", L""}));
  EXPECT_EQ(SplitString(L"a::b", L"::"), (std::vector<std::wstring>{L"a", L"b"}));
  // Leading blanks are skipped and reading stops at the first non-digit; one past the 64-bit
  // maximum, empty text and a leading letter give no value.
  EXPECT_EQ(ParseUnsigned(L" 42"), 42u);
  EXPECT_EQ(ParseUnsigned(L"12abc"), 12u);
  EXPECT_FALSE(ParseUnsigned(L"18446744073709551616").has_value());
  EXPECT_EQ(ParseUnsigned(L"18446744073709551615"), 18446744073709551615ull);
  EXPECT_FALSE(ParseUnsigned(L"").has_value());
  EXPECT_FALSE(ParseUnsigned(L"x1").has_value());
  EXPECT_EQ(ParseUnsigned(L"-1"), 18446744073709551615ull);
}

TEST(RetryTest, StopsAtFirstSuccessAndPausesAfterEachFailure) {
  testsupport::TempMachine machine;  // time_scale 0.01
  int calls = 0;
  auto t0 = platform::GetTickCount64();
  // Three failures with 500 between them take at least 1500 ticks, so a pause follows every
  // failure, the last one too.
  EXPECT_FALSE(RetryUntilSuccess([&] { return ++calls < 0; }, 3, 500));
  EXPECT_EQ(calls, 3);
  EXPECT_GE(platform::GetTickCount64() - t0, 1500u);
  calls = 0;
  EXPECT_TRUE(RetryUntilSuccess([&] { return ++calls == 2; }, 15, 2000));
  EXPECT_EQ(calls, 2);
  calls = 0;
  // Zero tries never calls the check.
  EXPECT_FALSE(RetryUntilSuccess([&] { return ++calls > 0; }, 0, 10));
  EXPECT_EQ(calls, 0);
  EXPECT_THROW(RetryUntilSuccess(std::function<bool()>(), 1, 0), std::bad_function_call);
}

TEST(CommandLineTest, QuotesEveryValue) {
  struct Case {
    std::string value;
    std::wstring quoted;
  } cases[] = {
      {"", L"\"\" "},
      {"plain", L"\"plain\" "},
      {"with space", L"\"with space\" "},
      {"say \"hi\"", L"\"say \\\"hi\\\"\" "},
      {"C:\\Program Files\\", L"\"C:\\\\Program Files\\\\\" "},
      {"\xE4\xB8\xAD", L"\"\u4E2D\" "},
  };
  // Every value, even an empty one, is quoted and followed by one blank, with quotes escaped and
  // backslashes doubled; the narrow form reads UTF-8, so three bytes become one wide character.
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteArgument(c.value), c.quoted) << c.value;
    EXPECT_EQ(QuoteArgumentW(Utf8ToWide(c.value)), c.quoted) << c.value;
  }
}

TEST(CommandLineTest, BuildsOptionsInKeyOrder) {
  // Options come out sorted by key, not in the order given, each as --key, the quoted value and a
  // blank.
  EXPECT_EQ(BuildCommandLine({}), L"");
  EXPECT_EQ(BuildCommandLine({{"from-source", "{\"a\":1}"}, {"disable-self-update", "1"}}),
            L"--disable-self-update \"1\" --from-source \"{\\\"a\\\":1}\" ");
  EXPECT_EQ(BuildCommandLineW({{L"path", L"D:\\x"}, {L"empty", L""}}), L"--empty \"\" --path \"D:\\\\x\" ");
}

TEST(CommandLineTest, ReplaceAllNeverSearchesItsOwnInsertions) {
  // Three backslashes become six, so inserted text is never replaced again; an empty pattern
  // changes nothing.
  EXPECT_EQ(ReplaceAllNarrow("\\\\\\", "\\", "\\\\"), "\\\\\\\\\\\\");
  EXPECT_EQ(ReplaceAllWide(L"aaa", L"a", L"aa"), L"aaaaaa");
  EXPECT_EQ(ReplaceAllNarrow("abc", "", "x"), "abc");
}

TEST(UrlTest, SplitsPathAndParameters) {
  // A repeated key keeps its last value, 9 here.
  auto u = ParseUrl("veltris://app/open?rid=7&x=1&rid=9");
  EXPECT_EQ(u.path, "veltris://app/open");
  EXPECT_EQ(u.params.size(), 2u);
  EXPECT_EQ(u.params["rid"], "9");
  EXPECT_EQ(u.params["x"], "1");
  auto none = ParseUrl("veltris://client/start");
  EXPECT_EQ(none.path, "");
  EXPECT_TRUE(none.params.empty());
  // The text before ? is read for pairs too, giving a=b; nokey, having no =, is dropped.
  auto odd = ParseUrl("a=b?k=&nokey&v=1");
  EXPECT_EQ(odd.path, "a=b");
  EXPECT_EQ(odd.params["a"], "b");
  EXPECT_EQ(odd.params["k"], "");
  EXPECT_EQ(odd.params["v"], "1");
  EXPECT_EQ(odd.params.count("nokey"), 0u);
  // The path is the text before the last "?".
  EXPECT_EQ(ParseUrl("x?y?z=1").path, "x?y");
  // A key runs to the last "=" of its stretch; a line break ends the path's
  // line but not a parameter.
  auto eq = ParseUrl("p?a=b=c&=x&k=v\nw");
  EXPECT_EQ(eq.params["a=b"], "c");
  EXPECT_EQ(eq.params.count(""), 0u);
  EXPECT_EQ(eq.params["k"], "v\nw");
  EXPECT_EQ(ParseUrl("?\nab?c").path, "ab");
  EXPECT_EQ(ParseUrl("?x").path, "");
}

// Links come from outside: a very long one is split in one pass (a
// backtracking matcher recursed once per character and ran out of stack).
TEST(UrlTest, VeryLongLinksAreSplit) {
  const std::string value(30000, 'v');
  auto u = ParseUrl("veltris://app/open?rid=" + value + "&x=1");
  EXPECT_EQ(u.path, "veltris://app/open");
  EXPECT_EQ(u.params["rid"], value);
  EXPECT_EQ(u.params["x"], "1");
  const std::string path(1000000, 'p');
  // With a million = after k, the key runs to the last one, so it is k and 999999 =, and the value
  // is empty.
  auto long_path = ParseUrl(path + "?k=" + std::string(1000000, '='));
  EXPECT_EQ(long_path.path, path);
  EXPECT_EQ(long_path.params["k" + std::string(999999, '=')], "");
}

}  // namespace
