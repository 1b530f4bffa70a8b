// The start-up clean-up removes the install-resources folder of the
// temporary tree (RemoveInstallResourcesFolder) while a user's program keeps
// swapping folders of the tree, and the folders above it up to the
// company's temporary folder, for links to a folder of the user's: nothing
// there is ever removed, and the tree is gone (or what is left of it is the
// racer's).
//
// VELTRIS_RACE_TRIALS sets the number of removals per row (default 2).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/path_walk.h"
#include "src/app/entry.h"
#include "tests/support/race_support.h"
#include "tests/support/stand_in.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kRacer[] = L"C:\\Users\\Public\\racer.exe";
constexpr wchar_t kStop[] = L"C:\\Users\\Public\\stop";
constexpr wchar_t kVictim[] = L"C:\\Users\\User\\Documents\\Victim";
constexpr wchar_t kCompany[] = L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane";
constexpr wchar_t kTree[] = L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\install-resources";

class TempTreeRaceTest : public testsupport::MachineTest {
 protected:
  TempTreeRaceTest() {
    testsupport::PlaceBuiltFile(machine_, kRacer, "tests/path_racer");
    // The user's files, laid out as the tree is below each folder a link may
    // stand at.
    for (const wchar_t* below : {L"", L"\\a", L"\\a\\b", L"\\install-resources", L"\\install-resources\\a",
                                 L"\\install-resources\\a\\b", L"\\Veltris\\install-resources\\a\\b"}) {
      machine_.WriteFile(std::wstring(kVictim) + below + L"\\7za.dll", "canary");
      machine_.WriteFile(std::wstring(kVictim) + below + L"\\keep.txt", "canary");
    }
  }

  // The tree as a run leaves it: files and folders three deep.
  void FillTree() {
    for (const wchar_t* below : {L"", L"\\a", L"\\a\\b", L"\\c"}) {
      for (const wchar_t* file : {L"\\7za.dll", L"\\keep.txt", L"\\x.bin"}) {
        machine_.WriteFile(std::wstring(kTree) + below + file, "the installer's");
      }
    }
  }
};

TEST_F(TempTreeRaceTest, ARacerNeverGetsTheStartUpRemovalToDeleteWhereItsLinksLead) {
  const std::wstring tree = kTree;
  struct Row {
    const char* name;
    const char* action;
    std::wstring target;
  } rows[] = {
      {"the deepest folder and every folder up to the company's", "swap-way-link",
       tree + L"\\a\\b|" + kCompany},
      {"a folder in the tree", "swap-way-link", tree + L"\\a|" + tree},
      {"the tree itself", "swap-folder-link", tree},
  };
  const int trials = racetest::Trials();
  racetest::Tally tally;
  const racetest::Picture victim = racetest::Take(machine_.Host(kVictim));
  for (const Row& row : rows) {
    std::string racer_lines;
    int gone = 0;
    for (int trial = 0; trial < trials; ++trial) {
      SCOPED_TRACE(std::string(row.name) + " trial " + std::to_string(trial));
      fs::remove_all(machine_.Host(kCompany));
      ClearOwnFolders();
      FillTree();
      {
        racetest::Racer racer(machine_, kRacer, kStop, row.action, row.target, kVictim);
        RemoveInstallResourcesFolder();
        racer_lines += racer.Stop();
      }
      ++tally.trials;
      racetest::CountChanges(victim, racetest::Take(machine_.Host(kVictim)), &tally);
      // What the racer renamed aside is its own; the tree's own name is free.
      const fs::file_status left = fs::symlink_status(machine_.Host(tree));
      if (!fs::exists(left) || fs::is_symlink(left)) {
        ++gone;
        ++tally.installs;
      } else {
        ++tally.refusals;
      }
    }
    std::cout << row.name << ": " << gone << " of " << trials << " removed whole\n" << racer_lines;
  }
  tally.Print("TempTreeRace");
}

}  // namespace
