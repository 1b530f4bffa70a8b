// Result names, the stop event and the verbose line formatter.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "downloader/event.h"
#include "downloader/output_verbose.h"
#include "downloader/result.h"
#include "tests/support/temp_machine.h"

namespace {

// Checks three small pieces of the downloader. The first is the name each Result code maps to,
// including the fallback name for a value past NOT_CLEARLY_RESULT. The second is the Event flag's
// wait, set and unset across two threads. The third is OutputVerbose, which formats printf-style
// text and hands it to a callback in a single call.
TEST(RillResult, NamesMatchCodes) {
  EXPECT_STREQ(rill::GetResultString(rill::Result::SUCCESSED), "SUCCESSED");
  EXPECT_STREQ(rill::GetResultString(rill::Result::ALREADY_DOWNLOADING), "ALREADY_DOWNLOADING");
  EXPECT_STREQ(rill::GetResultString(rill::Result::CANCELED), "CANCELED");
  EXPECT_STREQ(rill::GetResultString(rill::Result::FETCH_FILE_INFO_FAILED), "FETCH_FILE_INFO_FAILED");
  EXPECT_STREQ(rill::GetResultString(rill::Result::NOT_CLEARLY_RESULT), "NOT_CLEARLY_RESULT");
  // NOT_CLEARLY_RESULT is fixed at 33, so the cast of 34 is one past it and must get the fallback
  // name.
  EXPECT_EQ(static_cast<int>(rill::Result::NOT_CLEARLY_RESULT), 33);
  EXPECT_STREQ(rill::GetResultString(static_cast<rill::Result>(34)), "UNKNOWN_RESULT");
}

class RillEvent : public testsupport::MachineTest {};

TEST_F(RillEvent, WaitReturnsFlagAndWakesOnSet) {
  rill::Event e;
  EXPECT_FALSE(e.wait(10));  // 0.1 ms real at time scale 0.01
  std::thread t([&] { e.set(); });
  // The long bound only limits a failure; a set from the other thread wakes the wait long before
  // it.
  EXPECT_TRUE(e.wait(600000));
  t.join();
  EXPECT_TRUE(e.isSet());
  e.unset();
  EXPECT_FALSE(e.isSet());
  rill::Event set_at_start(true);
  EXPECT_TRUE(set_at_start.wait(0));
}

TEST(RillVerbose, DeliversLongTextInOneCall) {
  std::vector<std::string> lines;
  rill::VerboseCallback cb = [&](const std::string& s) { lines.push_back(s); };
  // The 5000 bytes are far larger than the 1024 the next call fills, so the text must still arrive
  // whole in one callback.
  std::string big(5000, 'x');
  rill::OutputVerbose(cb, "URL: %s.\n", big.c_str());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "URL: " + big + ".\n");
  rill::OutputVerbose(cb, "%s", std::string(1023, 'y').c_str());  // exactly fills 1024 with the NUL
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].size(), 1023u);
  // A null format and an empty callback both give no line, which the count still at 2 shows.
  rill::OutputVerbose(cb, nullptr);
  rill::OutputVerbose(rill::VerboseCallback(), "dropped %d\n", 1);
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
