/*
 * Checks cmdline::parser: the two long-option forms, strict number reading, errors that are
 * collected rather than thrown, value options that take the next argument, last-valid-wins, and
 * grouped short options. Each test builds a fresh parser, so options and recorded errors never
 * carry over between cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "src/config/cmdline_parser.h"

namespace {

// Three options with no short letter and empty help text; the error tests show each one reported
// as missing when a parse leaves it unset.
std::unique_ptr<cmdline::parser> MakeParser() {
  auto p = std::make_unique<cmdline::parser>();
  p->add(L"force-channel", 0, L"", std::uint64_t{0});
  p->add(L"mode", 0, L"", std::int32_t{0});
  p->add(L"app-id", 0, L"", std::wstring());
  return p;
}

TEST(CmdlineParserTest, EqualsAndSpaceFormsSetTheSameValue) {
  for (const auto& args : {std::vector<std::wstring>{L"prog", L"--mode=2", L"--force-channel=2001"},
                           std::vector<std::wstring>{L"prog", L"--mode", L"2", L"--force-channel", L"2001"}}) {
    auto holder = MakeParser();
    auto& p = *holder;
    p.parse(args);
    EXPECT_TRUE(p.exist(L"mode"));
    EXPECT_EQ(p.get_int(L"mode"), 2);
    EXPECT_EQ(p.get_uint64(L"force-channel"), 2001u);
  }
}

TEST(CmdlineParserTest, ReadsNumbersStrictly) {
  // A leading space is read, but a trailing space or letters are not, and 99999999999 exceeds the
  // int32 range, so those cases leave mode unset.
  struct Case {
    std::wstring arg;
    bool set;
    std::int32_t value;
  } cases[] = {
      {L"--mode=7", true, 7},      {L"--mode= 7", true, 7},   {L"--mode=7 ", false, 0},
      {L"--mode=7x", false, 0},    {L"--mode=", false, 0},    {L"--mode=x", false, 0},
      {L"--mode=-3", true, -3},    {L"--mode=99999999999", false, 0},
  };
  for (const auto& c : cases) {
    auto holder = MakeParser();
    auto& p = *holder;
    p.parse({L"prog", c.arg});
    EXPECT_EQ(p.exist(L"mode"), c.set) << c.arg.size();
    if (c.set) {
      EXPECT_EQ(p.get_int(L"mode"), c.value);
    } else {
      // substr(7) drops the seven characters of "--mode=", so "--mode=7x" expects "option value is
      // invalid: --mode=7x".
      std::wstring expected = L"option value is invalid: --mode=" + c.arg.substr(7);
      EXPECT_NE(std::find(p.errors().begin(), p.errors().end(), expected), p.errors().end());
    }
  }
}

TEST(CmdlineParserTest, ErrorsAreRecordedNeverThrown) {
  auto holder = MakeParser();
  auto& p = *holder;
  // --nothing is undefined, so C:\path is not taken as its value and lands in rest, while the last
  // --mode has no argument left to take.
  EXPECT_FALSE(p.parse({L"prog", L"--unknown=1", L"--nothing", L"C:\\path", L"--mode"}));
  EXPECT_EQ(p.rest(), std::vector<std::wstring>{L"C:\\path"});
  // Argument errors come in the order they are met, then one need option entry per unset option,
  // here in name order.
  std::vector<std::wstring> expected = {
      L"undefined option: --unknown", L"undefined option: --nothing", L"option needs value: --mode",
      L"need option: --app-id",       L"need option: --force-channel", L"need option: --mode",
  };
  EXPECT_EQ(p.errors(), expected);
  EXPECT_FALSE(p.exist(L"mode"));

  cmdline::parser empty;
  EXPECT_FALSE(empty.parse(0, nullptr));
  EXPECT_EQ(empty.errors(), std::vector<std::wstring>{L"argument number must be longer than 0"});
}

TEST(CmdlineParserTest, ValueOptionTakesTheNextArgumentWhateverItIs) {
  auto holder = MakeParser();
  auto& p = *holder;
  p.parse({L"prog", L"--mode", L"--app-id", L"x"});
  EXPECT_FALSE(p.exist(L"mode"));
  EXPECT_FALSE(p.exist(L"app-id"));
  EXPECT_EQ(p.rest(), std::vector<std::wstring>{L"x"});
  EXPECT_EQ(p.errors().front(), L"option value is invalid: --mode=--app-id");
}

TEST(CmdlineParserTest, TextKeepsFurtherEqualsAndLastValidValueWins) {
  auto holder = MakeParser();
  auto& p = *holder;
  // Only the first = splits name from value; of 1, x, 3 and y the invalid x and y are dropped,
  // which leaves 3.
  p.parse({L"prog", L"--app-id=a=b=c", L"--mode=1", L"--mode=x", L"--mode=3", L"--mode=y"});
  EXPECT_EQ(p.get_text(L"app-id"), L"a=b=c");
  EXPECT_EQ(p.get_int(L"mode"), 3);
  // The wrong type and an unknown name give nothing.
  EXPECT_FALSE(p.get_int(L"app-id").has_value());
  EXPECT_FALSE(p.get_text(L"missing").has_value());
  EXPECT_FALSE(p.add(L"mode", 0, L"", std::int32_t{5}));
}

TEST(CmdlineParserTest, ShortOptions) {
  cmdline::parser p;
  p.add(L"alpha", L'a', L"", std::int32_t{0});
  p.add(L"beta", L'b', L"", std::wstring());
  // In the group -ab only the last letter may take a value, so a fails with needs value while b
  // takes text; the lone - records no error.
  p.parse({L"prog", L"-ab", L"text", L"-", L"-z"});
  EXPECT_EQ(p.get_text(L"beta"), L"text");
  std::vector<std::wstring> expected = {L"option needs value: --alpha", L"undefined short option: -z",
                                        L"need option: --alpha"};
  EXPECT_EQ(p.errors(), expected);

  cmdline::parser clash;
  clash.add(L"one", L'x', L"", std::int32_t{0});
  clash.add(L"two", L'x', L"", std::int32_t{0});
  // A shared letter fails the parse with that single error and no need option entries, so required
  // options are never checked.
  EXPECT_FALSE(clash.parse({L"prog"}));
  EXPECT_EQ(clash.errors(), std::vector<std::wstring>{L"short option 'x' is ambiguous"});
}

}  // namespace
