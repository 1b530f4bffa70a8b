// The report SDK's request store (%APPDATA%\Morvane\lumvar) while a user's
// program keeps swapping the folders on its way for links to a folder of
// the user's, or keeps putting a file link at the name of its write-ahead
// journal: nothing in the user's folder is made, changed or removed, and no
// event is lost: each is delivered by the run that reported it or kept and
// delivered by the next one.
//
// VELTRIS_RACE_TRIALS sets the number of trials per row (default 2).
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "platform/text.h"
#include "platform/win_error.h"
#include "report_harness.h"
#include "tests/support/race_support.h"
#include "tests/support/stand_in.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kRacer[] = L"C:\\Users\\Public\\racer.exe";
constexpr wchar_t kStop[] = L"C:\\Users\\Public\\stop";
constexpr wchar_t kVictim[] = L"C:\\Users\\User\\Documents\\Victim";
constexpr wchar_t kMorvane[] = L"C:\\Users\\User\\AppData\\Roaming\\Morvane";
constexpr wchar_t kLumvar[] = L"C:\\Users\\User\\AppData\\Roaming\\Morvane\\lumvar";
constexpr int kEvents = 10;

class ReportStoreRaceTest : public testsupport::MachineTest {
 protected:
  ReportStoreRaceTest() {
    testsupport::PlaceBuiltFile(machine_, kRacer, "tests/path_racer");
    for (const wchar_t* below : {L"", L"\\lumvar"}) {
      for (const wchar_t* name : {L"\\kept.db", L"\\kept.db-wal", L"\\kept.db-shm", L"\\kept.db-journal"}) {
        machine_.WriteFile(std::wstring(kVictim) + below + name, "canary");
      }
    }
    machine_.WriteFile(std::wstring(kVictim) + L"\\target.txt", "canary");
  }

  static std::map<std::string, std::string> Peer(const std::string& key, int count, const std::string& until = "") {
    std::map<std::string, std::string> env = {
        {"REPORT_PEER", "report"}, {"REPORT_APP_KEY", key}, {"REPORT_COUNT", std::to_string(count)}};
    if (!until.empty()) env["REPORT_UNTIL"] = until;
    return env;
  }
};

TEST_F(ReportStoreRaceTest, ARacerNeverGetsTheStoreToTouchItsFilesAndNoEventIsLost) {
  const std::wstring lumvar = kLumvar;
  struct Row {
    const char* name;
    const char* action;
    std::wstring target;
    std::wstring other;
  } rows[] = {
      {"the lumvar folder and Morvane", "swap-way-link", lumvar + L"|" + kMorvane, kVictim},
      {"the lumvar folder", "swap-folder-link", lumvar, kVictim},
      {"the write-ahead journal's name", "plant-file-link", L"", std::wstring(kVictim) + L"\\target.txt"},
  };
  const int trials = racetest::Trials();
  racetest::Tally tally;
  long long lost = 0;
  const racetest::Picture victim = racetest::Take(machine_.Host(kVictim));
  int row_index = 0;
  for (const Row& row : rows) {
    ++row_index;
    std::string racer_lines;
    for (int trial = 0; trial < trials; ++trial) {
      SCOPED_TRACE(std::string(row.name) + " trial " + std::to_string(trial));
      const std::string key = "RACE" + std::to_string(row_index) + "T" + std::to_string(trial);
      const std::wstring target =
          row.target.empty() ? lumvar + L"\\kq_" + platform::Utf8ToWide(key) + L"_0e.db-wal" : row.target;
      fs::remove_all(machine_.Host(kMorvane));
      ASSERT_TRUE(fs::create_directories(machine_.Host(kLumvar)));
      reporttest::Collector collector;
      ASSERT_GT(collector.port(), 0);
      reporttest::RouteReportHost(machine_, collector.port());
      int first_run = -1;
      {
        racetest::Racer racer(machine_, kRacer, kStop, row.action, target, row.other);
        first_run = reporttest::RunPeer(Peer(key, kEvents));
        racer_lines += racer.Stop();
      }
      // A link the racer left at the journal's name is its own, gone before
      // the next run (which would replace it).
      if (row.target.empty() && fs::is_symlink(fs::symlink_status(machine_.Host(target)))) {
        fs::remove(machine_.Host(target));
      }
      EXPECT_EQ(first_run, 0);
      ++tally.trials;
      racetest::CountChanges(victim, racetest::Take(machine_.Host(kVictim)), &tally);
      // What the first run did not deliver it kept; the next run, without
      // the racer, delivers it.
      const std::size_t kept = reporttest::StoredRows(key).size();
      if (kept > 0) {
        EXPECT_EQ(reporttest::RunPeer(Peer(key, 0, "delivered")), 0);
      }
      collector.WaitForEvents(kEvents);
      std::set<std::string> delivered;
      for (const auto& e : collector.Events()) delivered.insert(e["params"]["index"].get<std::string>());
      if (delivered.size() == kEvents) {
        ++tally.installs;
      } else {
        ADD_FAILURE() << "lost: " << kEvents - delivered.size() << " of " << kEvents << " events";
        lost += kEvents - static_cast<long long>(delivered.size());
      }
      if (kept > 0) ++tally.refusals;  // kept for the next run
    }
    std::cout << row.name << ":\n" << racer_lines;
  }
  std::cout << "events lost: " << lost << "\n";
  tally.Print("ReportStoreRace");
}

}  // namespace
