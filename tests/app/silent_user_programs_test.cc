// Silent runs that must start or load no program of a user's: a library
// beside the installer in Downloads, a "Version" a user wrote, and the
// already-installed road after a user's program replaced Program Files
// (with what the log of those runs says).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/env/registry_access.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/win_error.h"
#include "src/config/install_codes.h"
#include "tests/app/silent_install_fixture.h"
#include "tests/support/foreign_versions.h"
#include "tests/support/race_support.h"
#include "tests/support/stand_in.h"

namespace silenttest {
namespace {

// A device-identity library beside the installer in the user's Downloads
// (where a browser saves what it downloads, and any program of the user's
// can write) is never loaded: it counts as missing, and the run completes as
// without the library.
TEST_F(SilentInstallTest, ADeviceIdentityLibraryBesideTheInstallerInDownloadsIsNotLoaded) {
  const fs::path steering = machine_.root() / "dravi_steer";
  fs::create_directories(steering);
  ::setenv("DRAVI_STAND_IN_DIR", steering.c_str(), 1);
  testsupport::PlaceBuiltFile(machine_, L"C:\\Users\\User\\Downloads\\dravi.dll", "stand_ins/dravi_stand_in.so");
  const int code = Run(PlaceInstaller(Block()), {"--engine-type=1"});
  ::unsetenv("DRAVI_STAND_IN_DIR");
  ASSERT_EQ(code, 0) << Log();
  EXPECT_FALSE(fs::exists(steering / "calls.jsonl")) << "the library was loaded and called";
  EXPECT_TRUE(Logged("dravi.dll not loaded: users can write its folder C:\\Users\\User\\Downloads")) << Log();
  ExpectInstalled();
}

// ---- the already-installed road after a user's program replaced Program Files ----

// The product installed on a second drive D: (the best drive), whose
// "D:\Program Files" another program then left to users. A user's program
// (a process of the machine started not elevated) renames it aside and puts
// a folder of its own in its place, by a rename or as a link, holding a copy
// of the product whose programs are its own.
// The re-run finds the installed product's folder one users can change and
// would lay the product out afresh (it never starts the store from there,
// nor ends with 0 having done nothing), and starts no program of the user's:
// below the user's folder or behind the user's link the job is refused with
// code 5, the product's keys kept.
class ReplacedProgramFilesTest : public SilentInstallTest {
 protected:
  static constexpr wchar_t kRacer[] = L"C:\\Users\\Public\\racer.exe";
  static constexpr wchar_t kStop[] = L"C:\\Users\\Public\\stop";
  static constexpr wchar_t kUsers[] = L"D:\\UserPrograms";

  fs::path ForeignMarker() const { return machine_.root() / "foreign-program-started"; }

  // The user's copy of the installed tree at kUsers, every program in it
  // the user's own (it notes its start in the marker and exits 0).
  void StageUsersCopy() {
    fs::remove_all(machine_.Host(kUsers));
    fs::copy(machine_.Host(L"D:\\Program Files"), machine_.Host(kUsers),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string foreign = "#!/bin/sh\necho \"$0\" >> '" + ForeignMarker().string() + "'\nexit 0\n";
    for (const auto& e : fs::recursive_directory_iterator(machine_.Host(kUsers))) {
      if (e.is_regular_file() && e.path().extension() == ".exe") {
        std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << foreign;
        fs::permissions(e.path(), fs::perms::owner_all);
      }
    }
  }

  // Runs the user's program once with `action` on "D:\Program Files" and
  // waits for it; whether it did what it set out to. "D:\Program Files" is
  // first left to users, as another program may leave it (the install makes
  // it one users can neither rename nor take over).
  bool RunUsersProgram(const char* action) {
    if (!platform::SetFolderUsersCanWrite(L"D:\\Program Files")) return false;
    const std::wstring line = std::wstring(L"\"") + kRacer + L"\" " + platform::Utf8ToWide(action) +
                              L" \"D:\\Program Files\" \"" + kUsers + L"\" \"" + kStop + L"\" 1";
    platform::STARTUPINFOW si;
    platform::PROCESS_INFORMATION pi;
    if (!platform::CreateProcessWithElevation(platform::ChildElevation::kNotElevated, kRacer, line.c_str(), FALSE, 0,
                                              nullptr, nullptr, &si, &pi)) {
      return false;
    }
    platform::WaitForSingleObject(pi.hProcess, INFINITE);
    platform::CloseHandle(pi.hThread);
    platform::CloseHandle(pi.hProcess);
    return fs::exists(fs::symlink_status(machine_.Host(L"D:\\Program Files.away")));
  }

  // Puts the installed tree back (on the host: not what is tested).
  void Restore() {
    const fs::path pf = machine_.Host(L"D:\\Program Files");
    const fs::path away = machine_.Host(L"D:\\Program Files.away");
    if (!fs::exists(fs::symlink_status(away))) return;
    if (fs::is_symlink(pf)) {
      fs::remove(pf);
    } else {
      fs::remove_all(pf);
    }
    fs::rename(away, pf);
  }

  // Stops every store a run started, as after a restart of the machine: a
  // running store would take the next run's link without a start.
  void StopStores() {
    for (const json& e : StoreJournal()) {
      const int pid = e.value("process_id", 0);
      if (e.value("event", "") != "start" || pid <= 0) continue;
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

TEST_F(ReplacedProgramFilesTest, ARerunStartsNoProgramOfTheUsers) {
  const std::wstring store = L"D:\\Program Files\\Morvane\\Veltris\\Application\\5.2.0.17\\VeltrisStore.exe";
  struct Row {
    const char* name;
    const char* action;
    int code;  // the re-run's end
  };
  const Row rows[] = {
      {"ProgramFilesRenamedAside", "replace-folder", static_cast<int>(kInstExtractFailed)},
      {"ProgramFilesReplacedByALink", "replace-folder-link", static_cast<int>(kInstExtractFailed)},
  };
  StageSecondDrive(machine_);
  testsupport::PlaceBuiltFile(machine_, kRacer, "tests/path_racer");
  const fs::path program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  ASSERT_TRUE(HostExists(store));
  // The install started the store; its start is in its journal once its
  // process got that far.
  StoreJournalOnce([](const std::vector<json>& j) {
    return std::any_of(j.begin(), j.end(), [](const json& e) { return e.value("event", "") == "start"; });
  });
  StopStores();

  const int trials = racetest::Trials();
  racetest::Tally tally;
  for (const Row& row : rows) {
    for (int trial = 0; trial < trials; ++trial) {
      SCOPED_TRACE(std::string(row.name) + " trial " + std::to_string(trial));
      StageUsersCopy();
      const std::size_t log_before = Log().size();
      ASSERT_TRUE(RunUsersProgram(row.action)) << "the user's program could not replace D:\\Program Files";
      const int code = Run(program, {});
      std::string log = Log();
      log = log.size() >= log_before ? log.substr(log_before) : log;
      ++tally.trials;
      EXPECT_TRUE(log.find(" of the installed product is ") != std::string::npos ||
                  log.find("the installed product lies below ") != std::string::npos)
          << log;
      EXPECT_NE(log.find(": what the installer lays down there is laid out afresh by a full install"),
                std::string::npos)
          << log;
      if (fs::exists(ForeignMarker())) {
        ++tally.foreign_programs_started;
        ADD_FAILURE() << "a program of the user's started: " << Slurp(ForeignMarker());
        fs::remove(ForeignMarker());
      }
      EXPECT_EQ(log.find("not started or loaded: , folder"), std::string::npos) << "an empty path at the door";
      EXPECT_EQ(code, row.code) << log;
      // Whatever the end, the installed product keeps its keys.
      EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L""),
                L"D:\\Program Files\\Morvane\\Veltris");
      ++tally.refusals;
      Restore();
      StopStores();
    }
  }
  tally.Print("InstalledRoadRace");
}

// The log of a whole silent install, a re-run and a run whose version folder
// a user's program replaced by a link: each run says each thing a few times
// at most (a line asked for again and again is said once, with its count at
// the end), no line reads as the crash report's ("operator ()"), and the
// third run says why it would lay the product out afresh (its job is then
// refused behind the link).
TEST_F(ReplacedProgramFilesTest, TheLogOfThreeRunsSaysEachThingAFewTimesAtMost) {
  StageSecondDrive(machine_);
  testsupport::PlaceBuiltFile(machine_, kRacer, "tests/path_racer");
  const fs::path program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  StoreJournalOnce([](const std::vector<json>& j) {
    return std::any_of(j.begin(), j.end(), [](const json& e) { return e.value("event", "") == "start"; });
  });
  StopStores();
  ASSERT_EQ(Run(program, {}), 0) << Log();
  StoreJournalOnce([](const std::vector<json>& j) {
    return std::count_if(j.begin(), j.end(), [](const json& e) { return e.value("event", "") == "start"; }) >= 2;
  });
  StopStores();
  StageUsersCopy();
  ASSERT_TRUE(RunUsersProgram("replace-folder-link")) << "the user's program could not replace D:\\Program Files";
  EXPECT_EQ(Run(program, {}), static_cast<int>(kInstExtractFailed)) << Log();
  const std::string log = Log();
  Restore();
  StopStores();

  // The runs, each from its start banner on; a line is its function and
  // message (time and thread left out).
  static const std::regex kLogLine(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\] \[\d+\.\d+\](\[[^\]]*\]: .*))");
  std::vector<std::map<std::string, int>> runs;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("] log start") != std::string::npos) runs.emplace_back();
    std::smatch m;
    if (runs.empty() || !std::regex_match(line, m, kLogLine)) continue;
    ++runs.back()[m[1]];
  }
  ASSERT_EQ(runs.size(), 3u) << log;
  for (std::size_t run = 0; run < runs.size(); ++run) {
    for (const auto& [line, times] : runs[run]) {
      EXPECT_LE(times, 3) << "run " << run << " said " << times << " times: " << line;
      EXPECT_EQ(line.rfind("[operator ()]", 0), std::string::npos) << "run " << run << ": " << line;
    }
  }
  // The third run would lay the product out afresh, and its job is refused
  // behind the user's link.
  const std::string afresh = "[InstallAfreshAtInstalledFolders]: ";
  const auto said = std::find_if(runs[2].begin(), runs[2].end(),
                                 [&](const auto& entry) { return entry.first.rfind(afresh, 0) == 0; });
  EXPECT_NE(said, runs[2].end()) << log;
  EXPECT_EQ(log.find("not started or loaded: , folder"), std::string::npos) << log;
}

// A "Version" a user's program wrote under HKCU before the run, naming the
// user's own folder with a store and an OpenGL checker of theirs in it: the
// run installs as on a clean machine and starts neither.
TEST_F(SilentInstallTest, AVersionTextAUserWroteNeverStartsTheirPrograms) {
  const testsupport::ForeignVersion& foreign = testsupport::kForeignVersions[0];
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, testsupport::kAppKey, L"Version", foreign.text));
  const std::wstring theirs = foreign.folder;
  const fs::path store = testsupport::PlaceStandIn(machine_, theirs + L"\\VeltrisStore.exe");
  const fs::path checker = testsupport::PlaceStandIn(machine_, theirs + L"\\opengl_checker.exe");
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {}), 0) << Log();
  ExpectInstalled();
  EXPECT_TRUE(Logged("is no version, taken as absent")) << Log();
  ASSERT_FALSE(StoreJournalOnce([](const std::vector<json>& j) { return !j.empty(); }).empty())
      << "the installed store started";
  EXPECT_FALSE(testsupport::ReadStandInRecord(store).has_value()) << "the user's store ran";
  EXPECT_FALSE(testsupport::ReadStandInRecord(checker).has_value()) << "the user's checker ran";
}

}  // namespace
}  // namespace silenttest
