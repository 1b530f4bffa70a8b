// The installer's stores ("Configs.db", "OTable.db", "install_states.db" in
// %APPDATA%\Morvane\Veltris\db) opened and written again and again while a
// user's program keeps swapping the folders on their way for links to a
// folder of the user's, or keeps putting file links at the names SQLite
// keeps beside a database ("-wal", "-shm", "-journal"): nothing in the
// user's folder is made, changed or removed, and every write that succeeded
// is in the store afterwards (or in a folder the racer itself moved aside).
//
// VELTRIS_RACE_TRIALS sets the number of trials per row (default 2).
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "common/stores/config_table.h"
#include "common/stores/install_state_store.h"
#include "common/stores/oem_table.h"
#include "platform/text.h"
#include "tests/support/race_support.h"
#include "tests/support/stand_in.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kRacer[] = L"C:\\Users\\Public\\racer.exe";
constexpr wchar_t kStop[] = L"C:\\Users\\Public\\stop";
constexpr wchar_t kVictim[] = L"C:\\Users\\User\\Documents\\Victim";
constexpr wchar_t kMorvane[] = L"C:\\Users\\User\\AppData\\Roaming\\Morvane";
constexpr wchar_t kDb[] = L"C:\\Users\\User\\AppData\\Roaming\\Morvane\\Veltris\\db";
const wchar_t* const kStores[] = {L"Configs.db", L"OTable.db", L"install_states.db"};

class StoreRaceTest : public testsupport::MachineTest {
 protected:
  StoreRaceTest() {
    testsupport::PlaceBuiltFile(machine_, kRacer, "tests/path_racer");
    // The user's files, laid out as the stores are below each folder a link
    // may stand at, and the file the racer's file links lead to.
    for (const wchar_t* below : {L"", L"\\db", L"\\Veltris\\db"}) {
      for (const wchar_t* store : kStores) {
        for (const wchar_t* suffix : {L"", L"-wal", L"-shm", L"-journal"}) {
          machine_.WriteFile(std::wstring(kVictim) + below + L"\\" + store + suffix, "canary");
        }
      }
    }
    machine_.WriteFile(std::wstring(kVictim) + L"\\target.txt", "canary");
  }

  static std::wstring Store(const wchar_t* name) { return std::wstring(kDb) + L"\\" + name; }

  // One write to store `k % 3`, through the store's own opening; true when
  // it reports success.
  static bool Write(int k, const std::string& key) {
    switch (k % 3) {
      case 0: {
        config_table::ConfigTable table(Store(kStores[0]));
        return table.Set({key, "{}", false, ""});
      }
      case 1: {
        config_table::ConfigTable table(Store(kStores[1]));
        return table.Set({key, "{}", false, ""});
      }
      default:
        return SaveInstallState(OpenInstallStateDb(Store(kStores[2])), key, "{}");
    }
  }

  // Whether the key written to store `k % 3` is in the database file.
  static bool Holds(const fs::path& file, int k, const std::string& key) {
    if (!fs::is_regular_file(fs::symlink_status(file))) return false;
    // A link the racer left at a name beside the database is its own: this
    // connection, like SQLite's every open, would not go through it.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      const fs::path side = file.string() + suffix;
      if (fs::is_symlink(fs::symlink_status(side))) fs::remove(side);
    }
    try {
      SQLite::Database db(file.string(), SQLite::OPEN_READONLY, 5000);
      const bool states = k % 3 == 2;
      SQLite::Statement q(db, states ? "SELECT COUNT(*) FROM install_states WHERE package_name=?"
                                     : "SELECT COUNT(*) FROM configs WHERE key=?");
      q.bind(1, key);
      return q.executeStep() && q.getColumn(0).getInt() == 1;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Every file of store `k % 3`'s name below %APPDATA% but the one at its
  // place: those in folders the racer renamed aside (links not followed).
  std::vector<fs::path> Aside(int k) const {
    std::vector<fs::path> files;
    const fs::path place = machine_.Host(Store(kStores[k % 3]));
    const fs::path roaming = machine_.Host(L"C:\\Users\\User\\AppData\\Roaming");
    std::error_code ec;
    for (fs::recursive_directory_iterator it(roaming, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == fs::path(kStores[k % 3]) && it->path() != place) files.push_back(it->path());
    }
    return files;
  }
};

TEST_F(StoreRaceTest, ARacerNeverGetsTheStoresToTouchItsFilesAndNoWriteIsLost) {
  const std::wstring db = kDb;
  struct Row {
    const char* name;
    const char* action;
    std::wstring target;
    std::wstring other;
  } rows[] = {
      {"the db folder and every folder up to Morvane", "swap-way-link", db + L"|" + kMorvane, kVictim},
      {"the db folder", "swap-folder-link", db, kVictim},
      {"Configs.db-wal", "plant-file-link", db + L"\\Configs.db-wal", std::wstring(kVictim) + L"\\target.txt"},
      {"OTable.db-shm", "plant-file-link", db + L"\\OTable.db-shm", std::wstring(kVictim) + L"\\target.txt"},
      {"install_states.db-journal", "plant-file-link", db + L"\\install_states.db-journal",
       std::wstring(kVictim) + L"\\target.txt"},
  };
  constexpr int kWrites = 12;
  const int trials = racetest::Trials();
  racetest::Tally tally;
  int moved_aside = 0;
  long long lost = 0;
  const racetest::Picture victim = racetest::Take(machine_.Host(kVictim));
  for (const Row& row : rows) {
    std::string racer_lines;
    for (int trial = 0; trial < trials; ++trial) {
      SCOPED_TRACE(std::string(row.name) + " trial " + std::to_string(trial));
      fs::remove_all(machine_.Host(kMorvane));
      ASSERT_TRUE(fs::create_directories(machine_.Host(kDb)));
      std::vector<std::pair<int, std::string>> written;
      {
        racetest::Racer racer(machine_, kRacer, kStop, row.action, row.target, row.other);
        for (int k = 0; k < kWrites; ++k) {
          const std::string key = "key" + std::to_string(trial) + "_" + std::to_string(k);
          if (Write(k, key)) {
            written.emplace_back(k, key);
          } else {
            ++tally.refusals;
          }
        }
        racer_lines += racer.Stop();
      }
      ++tally.trials;
      tally.installs += static_cast<int>(written.size());
      racetest::CountChanges(victim, racetest::Take(machine_.Host(kVictim)), &tally);
      // Every write that succeeded is in its store, or in a folder the
      // racer renamed aside and could not put back (its own doing).
      for (const auto& [k, key] : written) {
        if (Holds(machine_.Host(Store(kStores[k % 3])), k, key)) continue;
        bool aside = false;
        for (const fs::path& file : Aside(k)) aside = aside || Holds(file, k, key);
        if (aside) {
          ++moved_aside;
        } else {
          ADD_FAILURE() << "lost: " << key << " in " << platform::WideToUtf8(kStores[k % 3]);
          ++lost;
        }
      }
    }
    std::cout << row.name << ":\n" << racer_lines;
  }
  std::cout << "writes moved aside by the racer: " << moved_aside << ", lost: " << lost << "\n";
  tally.Print("StoreRace");
}

}  // namespace
