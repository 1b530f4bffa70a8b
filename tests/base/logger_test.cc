#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/user_folders.h"
#include "tests/support/temp_machine.h"

namespace {

constexpr wchar_t kLogPath[] = L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\veltris_install.log";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every path below `root`, for a picture of what a step made.
std::vector<std::string> Tree(const std::filesystem::path& root) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) paths.push_back(entry.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

const std::regex kLine(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\] \[\d+\.\d+\]\[([^\]]+)\]: (.*))");

class LoggerTest : public testsupport::MachineTest {};

TEST_F(LoggerTest, FramesRunsWithBannersAndAppendsAcrossRuns) {
  for (int run = 0; run < 2; ++run) {
    Logger logger;
    if (run == 1) logger.StartWriter();  // the writer made ahead of Init: the same log
    logger.Init("veltris_install", std::ios::app, LogTempPath(), L"Morvane\\Veltris");
    EXPECT_EQ(logger.path(), kLogPath);
    logger.Log("run {} of {}", {"", 0, "WinMain"}, 77, run, 2);
    logger.Shutdown();
    logger.Log("after shutdown", {"", 0, "WinMain"}, 77);
  }
  const std::string text = machine_.ReadFile(kLogPath);
  const std::vector<std::string> lines = Lines(text);
  const std::string row(65, '=');
  ASSERT_EQ(lines.size(), 14u) << text;
  for (int run = 0; run < 2; ++run) {
    const std::size_t at = run * 7;
    EXPECT_EQ(lines[at], "");
    EXPECT_EQ(lines[at + 1], "");
    EXPECT_EQ(lines[at + 2], row);
    EXPECT_TRUE(std::regex_match(lines[at + 3], std::regex(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\] \[\d+\.\d+\] log start)")))
        << lines[at + 3];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[at + 4], m, kLine)) << lines[at + 4];
    EXPECT_EQ(m[1], "WinMain");
    EXPECT_EQ(m[2], "run " + std::to_string(run) + " of 2");
    EXPECT_NE(lines[at + 4].find("] [77."), std::string::npos);
    EXPECT_TRUE(std::regex_match(lines[at + 5], std::regex(R"(\[.*\] \[\d+\.\d+\] log end)"))) << lines[at + 5];
    EXPECT_EQ(lines[at + 6], row);
  }
  // Every queued text, the closing row included, ends with one line feed.
  EXPECT_EQ(text.substr(text.size() - 66), row + "\n");
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(LoggerTest, LinesBeforeInitAreDropped) {
  {
    Logger idle;  // a writer started and never given a file ends with its logger
    idle.StartWriter();
    idle.Log("nowhere", {"", 0, "f"}, 1);
  }
  Logger logger;
  logger.StartWriter();
  logger.Log("too early", {"", 0, "f"}, 1);
  logger.LogRaw("too early raw");
  logger.Init("early", std::ios::app, LogTempPath(), L"Morvane\\Veltris");
  logger.Shutdown();
  const std::string text = machine_.ReadFile(L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\early.log");
  EXPECT_EQ(text.find("too early"), std::string::npos);
  EXPECT_NE(text.find("log start"), std::string::npos);
}

// With no temporary folder there is no place for the log: nothing is made
// (no folder named from the current one), and lines are dropped.
TEST_F(LoggerTest, WithoutATemporaryFolderNothingIsOpened) {
  const auto before = Tree(machine_.root());
  Logger logger;
  logger.StartWriter();
  logger.Init("veltris_install", std::ios::app, L"", L"Morvane\\Veltris");
  logger.Log("nowhere", {"", 0, "f"}, 1);
  EXPECT_FALSE(logger.enabled());
  EXPECT_TRUE(logger.path().empty());
  logger.Shutdown();
  EXPECT_EQ(Tree(machine_.root()), before);
}

TEST_F(LoggerTest, AFileInPlaceOfTheFolderIsReplaced) {
  machine_.WriteFile(L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris", "not a folder");
  Logger logger;
  logger.Init("veltris_install", std::ios::app, LogTempPath(), L"Morvane\\Veltris");
  logger.Log("hello", {"", 0, "f"}, 1);
  logger.Shutdown();
  EXPECT_NE(machine_.ReadFile(kLogPath).find("][f]: hello"), std::string::npos);
}

// A line that comes again and again in a run is written the first time,
// counted afterwards and its count said once before the end banner; a line
// of another text or another call site is a first of its own, and what came
// before Init counts for nothing.
TEST_F(LoggerTest, OnceLinesAreWrittenOnceAndTheirRepeatsCounted) {
  const LogLocation site{"multi_inst.cc", 81, "ReadVersionValue"};
  const LogLocation other_site{"dravi_kuvo.cc", 106, "LoadLibrary"};
  Logger logger;
  logger.StartWriter();
  logger.LogOnce("version {} is no version", site, 1, "x");  // dropped, not counted
  logger.Init("once", std::ios::app, LogTempPath(), L"Morvane\\Veltris");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, &site] {
      for (int i = 0; i < 5; ++i) logger.LogOnce("version {} is no version", site, LogThreadId(), "x");
    });
  }
  for (auto& th : threads) th.join();
  logger.LogOnce("version {} is no version", site, 1, "y");
  logger.LogOnce("version {} is no version", other_site, 1, "x");
  logger.LogOnce("version {} is no version", other_site, 1, "x");
  logger.Log("plain", {"", 0, "f"}, 1);
  logger.Log("plain", {"", 0, "f"}, 1);
  logger.Shutdown();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& line : Lines(machine_.ReadFile(L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\once.log"))) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) got.emplace_back(m[1], m[2]);
  }
  using Line = std::pair<std::string, std::string>;
  const std::vector<Line> expected = {
      {"ReadVersionValue", "version x is no version"},
      {"ReadVersionValue", "version y is no version"},
      {"LoadLibrary", "version x is no version"},
      {"f", "plain"},
      {"f", "plain"},
      // The counts, by call site: only texts that came more than once.
      {"LoadLibrary", "said 2 times in this run: version x is no version"},
      {"ReadVersionValue", "said 20 times in this run: version x is no version"},
  };
  EXPECT_EQ(got, expected);
}

TEST_F(LoggerTest, LinesFromManyThreadsAllArriveWhole) {
  Logger logger;
  logger.Init("threads", std::ios::app, LogTempPath(), L"Morvane\\Veltris");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) logger.Log("t{} i{}", {"", 0, "worker"}, LogThreadId(), t, i);
    });
  }
  for (auto& th : threads) th.join();
  logger.Shutdown();
  const auto lines = Lines(machine_.ReadFile(L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\threads.log"));
  int count = 0;
  std::vector<int> next(8, 0);
  for (const auto& line : lines) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine) || m[1] != "worker") continue;
    ++count;
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(m[2].str().c_str(), "t%d i%d", &t, &i), 2);
    EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
  }
  EXPECT_EQ(count, 1600);
}

// A message of any length makes one line of a few KB at most: the first
// kMessageBytes bytes (never half a character) and the whole length. The
// same long text logged again as a once-line is counted as one text, and
// its count line is bounded too.
TEST_F(LoggerTest, LongMessagesAreCutWithTheirLengthSaid) {
  const std::size_t bound = Logger::kMessageBytes;
  // "é" is two bytes: an odd start puts the bound inside one.
  const std::string accents = "x" + [] {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "\xC3\xA9";
    return text;
  }();
  struct Case {
    const char* name;
    std::string message;
    std::string kept;  // the message's bytes the line keeps
    bool cut;
  } cases[] = {
      {"short", "a value of 11", "a value of 11", false},
      {"at the bound", std::string(bound, 'b'), std::string(bound, 'b'), false},
      {"one past it", std::string(bound + 1, 'c'), std::string(bound, 'c'), true},
      {"a record value of 8 MiB", std::string(8u << 20, 'v'), std::string(bound, 'v'), true},
      {"a character across the bound", accents, accents.substr(0, bound - 1), true},
  };
  Logger logger;
  logger.Init("bounded", std::ios::app, LogTempPath(), L"Morvane\\Veltris");
  for (const Case& c : cases) logger.Log("{}", {"", 0, "ReadRecord"}, 1, c.message);
  const LogLocation once_site{"moved_aside.cc", 40, "ReadMovedAside"};
  for (int i = 0; i < 3; ++i) logger.LogOnce("record value {}", once_site, 1, cases[3].message);
  logger.Shutdown();

  const std::string text =
      machine_.ReadFile(L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\bounded.log");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& line : Lines(text)) {
    EXPECT_LE(line.size(), bound + 200) << "no line is longer than the bound and its frame";
    std::smatch m;
    if (std::regex_match(line, m, kLine)) got.emplace_back(m[1], m[2]);
  }
  ASSERT_EQ(got.size(), std::size(cases) + 2) << text.size();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string expected =
        c.cut ? c.kept + " ... [cut, " + std::to_string(c.message.size()) + " bytes in all]" : c.kept;
    EXPECT_EQ(got[i].second, expected) << c.name;
  }
  const std::string once_cut =
      "record value " + std::string(bound - 13, 'v') + " ... [cut, " + std::to_string((8u << 20) + 13) + " bytes in all]";
  EXPECT_EQ(got[std::size(cases)].second, once_cut);
  EXPECT_EQ(got[std::size(cases) + 1].second, "said 3 times in this run: " + once_cut);
}

TEST(LogTimestampTest, MillisecondsAlwaysHaveThreeDigits) {
  // 1970-01-01 00:00:01.005 UTC plus a whole day, read in the local zone.
  const std::int64_t ticks = (86400LL + 1) * 10000000 + 5 * 10000;
  const std::string prefix = FormatLogTimestamp(ticks);
  EXPECT_TRUE(std::regex_match(prefix, std::regex(R"(\[\d\d-\d\d \d\d:\d\d:01\.005\] )"))) << prefix;
}

// A log statement names the function it stands in (a statement inside a
// lambda does not build). (Uses the process-wide writer: one test only.)
void NamedFunction() { LOG("from {} with {}", "a function", 42); }

TEST_F(LoggerTest, StatementsCarryTheirFunctionName) {
  LOG("dropped: the writer is not started");
  Logger::Instance().Init("statements", std::ios::app, LogTempPath(), L"Morvane\\Veltris");
  NamedFunction();
  LOG("{:X} {:.2f} {}", 255, 1.5, true);
  Logger::Instance().Shutdown();
  LOG("dropped: the writer is stopped");
  const auto lines =
      Lines(machine_.ReadFile(L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\statements.log"));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) got.emplace_back(m[1], m[2]);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(std::string("NamedFunction"), std::string("from a function with 42")));
  EXPECT_EQ(got[1].second, "FF 1.50 true");
}

}  // namespace
