/*
 * Tests how command lines are split, quoted and built. SplitCommandLine is checked against a table
 * of lines and the arguments CommandLineToArgvW gives for each, including the separate rules for
 * the program name. CommandLineToArgvW returns one block for LocalFree, and QuoteArgument quotes
 * only the arguments that need it. A randomised round trip requires every line built by
 * BuildCommandLine to split back into exactly its arguments.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/module.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

using Args = std::vector<std::wstring>;

// One input line paired with the arguments it must split into.
struct SplitCase {
  const wchar_t* line;
  Args expected;
};

// What CommandLineToArgvW gives for each line.
const SplitCase kSplitCases[] = {
    {LR"(prog a b)", {L"prog", L"a", L"b"}},
    {LR"(prog   a	b  )", {L"prog", L"a", L"b"}},
    {LR"("C:\Program Files\App\x.exe" a)", {LR"(C:\Program Files\App\x.exe)", L"a"}},
    {LR"("C:\a b\x.exe"rest c)", {LR"(C:\a b\x.exe)", L"rest", L"c"}},
    {LR"(C:\dir\"x" y)", {LR"(C:\dir\"x")", L"y"}},  // no escapes in the program name
    {LR"( a b)", {L"", L"a", L"b"}},                  // a leading blank: empty program name
    {LR"(prog "abc" d e)", {L"prog", L"abc", L"d", L"e"}},
    {LR"(prog a\\\b d"e f"g h)", {L"prog", LR"(a\\\b)", L"de fg", L"h"}},
    {LR"(prog a\\\"b c d)", {L"prog", LR"(a\"b)", L"c", L"d"}},
    {LR"(prog a\\\\"b c" d e)", {L"prog", LR"(a\\b c)", L"d", L"e"}},
    {LR"(prog a\"b)", {L"prog", L"a\"b"}},
    {LR"(prog "a\\")", {L"prog", LR"(a\)"}},
    {LR"(prog C:\path\ "C:\with space\\")", {L"prog", LR"(C:\path\)", LR"(C:\with space\)"}},
    {LR"(prog "" "")", {L"prog", L"", L""}},
    {LR"(prog "")", {L"prog", L""}},
    {LR"(prog a"" b)", {L"prog", L"a", L"b"}},
    {LR"(prog a"b"" c d)", {L"prog", L"ab\"", L"c", L"d"}},  // the quote after a closing one is literal
    {LR"(prog """")", {L"prog", L"\""}},
    {LR"(prog """ x)", {L"prog", L"\"", L"x"}},
    {LR"(prog "a b)", {L"prog", L"a b"}},  // an unterminated quote runs to the end
    {LR"(prog /s "C:\Program Files\lib x.dll)", {L"prog", L"/s", LR"(C:\Program Files\lib x.dll)"}},
    {LR"(prog --url="https://x.test/?a=1&b=2")", {L"prog", L"--url=https://x.test/?a=1&b=2"}},
};

TEST(CommandLineTest, SplitsAsCommandLineToArgvW) {
  for (const auto& c : kSplitCases) {
    // The line is printed on failure, so the failing table entry can be identified.
    EXPECT_EQ(platform::SplitCommandLine(c.line), c.expected) << "line: " << testing::PrintToString(std::wstring(c.line));
  }
}

TEST(CommandLineTest, CommandLineToArgvWGivesOneBlockTheCallerFrees) {
  int argc = 0;
  wchar_t** argv = platform::CommandLineToArgvW(LR"(prog "a b" c)", &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, 3);
  EXPECT_STREQ(argv[1], L"a b");
  EXPECT_STREQ(argv[2], L"c");
  // The array holds argc entries followed by a null one, all in the single block freed below.
  EXPECT_EQ(argv[3], nullptr);
  platform::LocalFree(argv);

  // A null count pointer makes the call fail with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(platform::CommandLineToArgvW(L"x", nullptr), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CommandLineTest, EmptyLineGivesTheProgramPath) {
  testsupport::TempMachine machine;
  // With an empty line, the only argument is the program's own image path.
  EXPECT_EQ(platform::SplitCommandLine(L""), Args{platform::OwnImagePath()});
}

struct QuoteCase {
  const wchar_t* argument;
  const wchar_t* quoted;
};

TEST(CommandLineTest, QuotesOnlyWhatNeedsIt) {
  const QuoteCase cases[] = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"a b", L"\"a b\""},
      {LR"(C:\dir\)", LR"(C:\dir\)"},
      {LR"(C:\with space\)", LR"("C:\with space\\")"},
      {L"say \"hi\"", LR"("say \"hi\"")"},
      {LR"(a\"b)", LR"("a\\\"b")"},
      {L"tab\there", L"\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::QuoteArgument(c.argument), c.quoted) << c.quoted;
}

TEST(CommandLineTest, BuiltLinesSplitBackIntoTheirArguments) {
  // A fixed seed makes a failing round repeat from run to run.
  std::mt19937 random(20261212);
  // The alphabet holds blanks, quotes and backslashes, the characters that change how a line
  // splits.
  const wchar_t alphabet[] = {L'a', L' ', L'\t', L'"', L'\\', L'b'};
  for (int round = 0; round < 3000; ++round) {
    // Odd rounds use a program path containing spaces, so the program-name rules are exercised
    // with quoting too.
    Args args{round % 2 ? L"C:\\Program Files\\App\\x.exe" : L"prog"};
    // Up to 4 arguments of 0 to 6 characters each, so empty arguments occur as well.
    int count = static_cast<int>(random() % 5);
    for (int k = 0; k < count; ++k) {
      std::wstring a;
      int length = static_cast<int>(random() % 7);
      for (int n = 0; n < length; ++n) a.push_back(alphabet[random() % 6]);
      args.push_back(a);
    }
    std::wstring line = platform::BuildCommandLine(args);
    ASSERT_EQ(platform::SplitCommandLine(line), args) << testing::PrintToString(line);
  }
}

}  // namespace
