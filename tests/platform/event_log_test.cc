// The machine's event log: channels kept as record files at the root and
// exported with EvtExportLog.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/event_log.h"
#include "platform/files.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

using json = nlohmann::json;

// "YYYY-MM-DDTHH:MM:SS.fffffffZ" of now minus `hours`.
std::string HoursAgo(double hours) {
  // Takes whole seconds off now, with hours × 3600 truncated, so 71.9 hours becomes 258840
  // seconds, just inside a 72-hour window.
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(hours * 3600);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[64];
  // The seven fraction digits are fixed text, so only whole seconds come from the clock. gmtime_r
  // gives UTC to match the trailing Z.
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S.1234567Z", &tm);
  return text;
}

class EventLogTest : public testsupport::MachineTest {
 protected:
  // Writes one JSON record per line, ending each with CRLF, and binary mode keeps the \r\n as
  // written. The file is named after the channel plus .jsonl under event_logs at the machine root,
  // and staging the same name again truncates it.
  void Stage(const std::string& file_name, const std::vector<json>& records) {
    std::filesystem::create_directories(machine_.root() / "event_logs");
    std::ofstream out(machine_.root() / "event_logs" / file_name, std::ios::binary);
    for (const auto& r : records) out << r.dump() << "\r\n";
  }
  // Reads an exported file back through the machine and parses each line as one record, so the
  // vector keeps the export's order. A line that is not JSON makes json::parse throw.
  std::vector<json> Exported(const wchar_t* path) {
    std::vector<json> out;
    std::istringstream in(machine_.ReadFile(path));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
};

// timediff counts milliseconds: 259200000 ms is 72 hours, three days back from now.
constexpr wchar_t kLastThreeDays[] = L"Event[System[TimeCreated[timediff(@SystemTime) <= 259200000]]]";

TEST_F(EventLogTest, TheTimeQueryKeepsTheLastThreeDaysOfAChannel) {
  Stage("application.jsonl", {{{"time_created", HoursAgo(1)}, {"event_id", 1000}, {"message", "recent"}},
                              {{"time_created", HoursAgo(100)}, {"event_id", 1001}, {"message", "old"}},
                              {{"time_created", HoursAgo(71.9)}, {"event_id", 1002}},
                              {{"event_id", 1003}},  // no time: never within a time filter
                              {{"time_created", "yesterday"}, {"event_id", 1004}}});
  // The empty file makes C:\Out exist. An export into a missing folder fails with
  // ERROR_PATH_NOT_FOUND, as a failure case below shows.
  machine_.WriteFile(L"C:\\Out\\keep.txt", "");
  ASSERT_TRUE(platform::EvtExportLog(nullptr, L"Application", kLastThreeDays, L"C:\\Out\\Application.evtx",
                                     EvtExportLogChannelPath));
  auto records = Exported(L"C:\\Out\\Application.evtx");
  // Of five records, those 1 and 71.9 hours old fall within 72 hours. The 100-hour one is outside,
  // and the record with no time and the one with an unparsable time are both dropped, so two
  // remain in file order.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["message"], "recent");
  EXPECT_EQ(records[1]["event_id"], 1002);

  // "*" keeps every record that reads as one.
  ASSERT_TRUE(platform::EvtExportLog(nullptr, L"APPLICATION", L"*", L"C:\\Out\\all.evtx", EvtExportLogChannelPath));
  // The channel matches its file whatever the case (application.jsonl against APPLICATION), and
  // "*" brings out all five records, timeless ones included.
  EXPECT_EQ(Exported(L"C:\\Out\\all.evtx").size(), 5u);
}

TEST_F(EventLogTest, FailuresCarryTheWindowsCodes) {
  Stage("System.jsonl", {{{"time_created", HoursAgo(2)}}});
  // The %4 in this file name stands where the channel name has a slash: the last case exports
  // Microsoft-Windows-Foo/Operational from this file.
  Stage("Microsoft-Windows-Foo%4Operational.jsonl", {{{"time_created", HoursAgo(2)}}});
  // An existing target. Without EvtExportLogOverwrite the export fails with ERROR_FILE_EXISTS;
  // with it the file is replaced, which is checked after the loop.
  machine_.WriteFile(L"C:\\Out\\taken.evtx", "x");
  struct Case {
    EVT_HANDLE session;
    const wchar_t* channel;
    const wchar_t* query;
    const wchar_t* target;
    DWORD flags;
    DWORD error;  // 0: succeeds
  };
  // The cases run in order over shared targets, so the overwrite case must follow the refused one.
  // A null query exports the whole channel, and ..\System does not reach the staged System
  // channel. A Level filter is not an accepted query, and EvtExportLogFilePath or any non-null
  // session is refused as a parameter.
  const Case cases[] = {
      {nullptr, L"Security", kLastThreeDays, L"C:\\Out\\a.evtx", EvtExportLogChannelPath, ERROR_EVT_CHANNEL_NOT_FOUND},
      {nullptr, L"..\\System", nullptr, L"C:\\Out\\b.evtx", EvtExportLogChannelPath, ERROR_EVT_CHANNEL_NOT_FOUND},
      {nullptr, L"System", L"Event[System[Level=2]]", L"C:\\Out\\c.evtx", EvtExportLogChannelPath,
       ERROR_EVT_INVALID_QUERY},
      {nullptr, L"System", kLastThreeDays, L"C:\\Out\\taken.evtx", EvtExportLogChannelPath, ERROR_FILE_EXISTS},
      {nullptr, L"System", kLastThreeDays, L"C:\\Out\\taken.evtx", EvtExportLogChannelPath | EvtExportLogOverwrite, 0},
      {nullptr, L"System", kLastThreeDays, L"C:\\No\\Folder\\d.evtx", EvtExportLogChannelPath, ERROR_PATH_NOT_FOUND},
      {nullptr, L"System", kLastThreeDays, L"C:\\Out\\e.evtx", EvtExportLogFilePath, ERROR_INVALID_PARAMETER},
      {reinterpret_cast<EVT_HANDLE>(1), L"System", kLastThreeDays, L"C:\\Out\\f.evtx", EvtExportLogChannelPath,
       ERROR_INVALID_PARAMETER},
      {nullptr, L"Microsoft-Windows-Foo/Operational", nullptr, L"C:\\Out\\g.evtx", EvtExportLogChannelPath, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.channel)) + " -> " + testing::PrintToString(std::wstring(c.target)));
    // Clearing the last error first means a matching code can only come from this call.
    platform::SetLastError(0);
    const BOOL ok = platform::EvtExportLog(c.session, c.channel, c.query, c.target, c.flags);
    EXPECT_EQ(ok != FALSE, c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(platform::GetLastError(), c.error);
    }
  }
  // One line means the single staged System record replaced the "x" that was there.
  EXPECT_EQ(Exported(L"C:\\Out\\taken.evtx").size(), 1u) << "overwritten";
  // A failed export leaves no target behind.
  EXPECT_FALSE(platform::PathFileExistsW(L"C:\\Out\\a.evtx"));
}

TEST(EventLogDriveTest, AFullDriveFailsTheExportAndLeavesNoFile) {
  testsupport::MachineSetup desc;
  // D: is the drive this test expects to report a full disk.
  desc.drives.push_back({'D', "fixed", "NTFS", true, "sata", std::nullopt, 0, false});
  testsupport::TempMachine machine(desc);
  std::filesystem::create_directories(machine.root() / "event_logs");
  std::ofstream(machine.root() / "event_logs" / "System.jsonl") << json{{"time_created", HoursAgo(1)}}.dump() << "\n";
  // The System channel is staged with one record, so the failure comes from writing to D:.
  EXPECT_FALSE(platform::EvtExportLog(nullptr, L"System", nullptr, L"D:\\System.evtx", EvtExportLogChannelPath));
  EXPECT_EQ(platform::GetLastError(), ERROR_DISK_FULL);
  // No partial target file is left on the full drive.
  EXPECT_FALSE(platform::PathFileExistsW(L"D:\\System.evtx"));
}

}  // namespace
