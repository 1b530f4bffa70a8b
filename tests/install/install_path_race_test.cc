// A user's program races the install for its folders: all through the job
// it swaps the component folder, the install folder or the folders on their
// way up to "<drive>:\Program Files" for links to a folder of the user's
// (canaries, and a foreign Setup.exe wherever a link would lead the start of
// the component's setup), or Setup.exe for a link or for other bytes.
//  - On C: the folders lie under "C:\Program Files", which only
//    administrators can change: every change of the racer is refused.
//  - On D: "D:\" and "D:\Program Files" are the user's; the install makes
//    "D:\Program Files\Morvane" admin-only (moving aside one that users
//    could change) and holds the folders above it while the job runs. A
//    racer that got its link in before that has the job end with its code.
// Whatever the racer does: nothing is written or removed where its links
// lead, its Setup.exe never runs, and each install either installs or ends
// with a clear code.
//
// An administrator's link at the data folder
// ("C:\Program Files\Morvane\VeltrisData") to a folder users can write ("C:\Keep", "D:\Keep"): the
// racer goes for the component folders and Setup.exe there. The link is not
// followed (its target is not only administrators' to change): every install
// is refused with code 5 before it unpacks, writes or starts anything there,
// and nothing of the target is taken over.
//
// VELTRIS_RACE_TRIALS sets the number of installs per row (default 2).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/path_walk.h"
#include "platform/security.h"
#include "platform/text.h"
#include "src/install/install_impl.h"
#include "tests/install/job_harness.h"
#include "tests/support/race_support.h"
#include "tests/support/stand_in.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kRacer[] = L"C:\\Users\\Public\\racer.exe";
constexpr wchar_t kStop[] = L"C:\\Users\\Public\\stop";

// The job with the step that takes the install roots over.
class RaceJob : public jobtest::TestJob {
 public:
  using jobtest::TestJob::TestJob;
  using InstallImpl::PrepareInstallRoots;
};

testsupport::MachineSetup TwoDrives() {
  testsupport::MachineSetup desc;
  testsupport::DriveSetup d;
  d.letter = 'D';
  desc.drives.push_back(d);
  return desc;
}

// The folders of the install on a drive, the default layout.
struct Layout {
  explicit Layout(wchar_t drive) {
    const std::wstring x(1, drive);
    program_files = x + L":\\Program Files";
    root = program_files + L"\\Morvane";
    install = root + L"\\Veltris";
    data = root + L"\\VeltrisData";
    component = data + L"\\Component\\Engine";
    setup = component + L"\\Setup.exe";
    victim = x + L":\\Victim";
  }
  std::wstring program_files, root, install, data, component, setup, victim;
};

struct Row {
  const char* name;
  wchar_t drive;
  const char* action;
  enum Target { kComponentWay, kInstallWay, kSetup } target;
  // "D:\Program Files\Morvane\..." left by another program before the run,
  // so that the racer has folders to swap before the job takes them over.
  bool leftover = false;
};

class InstallPathRaceTest : public ::testing::Test {
 protected:
  InstallPathRaceTest() : machine_(TwoDrives()) {
    testsupport::PlaceBuiltFile(machine_, kRacer, "tests/path_racer");
    for (wchar_t drive : {L'C', L'D'}) PlaceVictim(Layout(drive));
  }

  // The user's folder the links lead to: a canary and a foreign Setup.exe at
  // each place a link on the way to the component folder would lead to.
  void PlaceVictim(const Layout& at) {
    const std::string foreign = "#!/bin/sh\necho \"$0\" >> '" + ForeignMarker().string() + "'\nexit 0\n";
    for (std::wstring folder = at.component; folder.size() >= at.program_files.size();
         folder = folder.substr(0, folder.find_last_of(L'\\'))) {
      const std::wstring below = at.component.substr(folder.size());
      const std::wstring place = at.victim + below;
      machine_.WriteFile(place + L"\\payload.txt", "canary");
      fs::permissions(machine_.WriteFile(place + L"\\Setup.exe", foreign), fs::perms::owner_all);
    }
    machine_.WriteFile(at.victim + L"\\Veltris\\canary.txt", "canary");
  }

  fs::path ForeignMarker() const { return machine_.root() / "foreign-program-started"; }

  // The drive as a run finds it: "<drive>:\Program Files" alone (or with
  // the leftover folders of another program), nothing of the racer's.
  void Reset(const Layout& at, bool leftover) {
    for (const std::wstring& gone : {at.root, at.program_files + L".away", at.root + L".away"}) {
      fs::remove_all(machine_.Host(gone));
    }
    fs::create_directories(machine_.Host(at.program_files));
    // What an earlier trial moved aside ("Morvane.moved-...").
    for (const auto& entry : fs::directory_iterator(machine_.Host(at.program_files))) {
      if (entry.path().filename().string().rfind("Morvane.moved-", 0) == 0) fs::remove_all(entry.path());
    }
    if (leftover) {
      machine_.WriteFile(at.install + L"\\old.txt", "old");
      machine_.WriteFile(at.component + L"\\old.txt", "old");
    }
    fs::remove(machine_.Host(at.setup + L".racer"));
    ClearOwnFolders();
  }

  // One install job of `component` into `at`'s folders while the racer
  // does `action` to `target` (with `other`): whether the job took its roots
  // over and installed; the racer's summary line is appended to `lines`.
  bool InstallWhileRacing(const Layout& at, const data::Component& component, const char* action,
                          const std::wstring& target, const std::wstring& other, std::string* lines) {
    jobtest::PrepareProduct();
    g_config->set_install_dir(at.install);
    g_config->set_data_dir(at.data);
    g_config->install_config.auto_start_market = 1;
    g_config->ctrl_flags = 0;
    RaceJob job(std::make_shared<jobtest::RecordingFrontEnd>());
    job.components = {component};
    EXPECT_TRUE(job.ReleaseUnzipTool());
    bool ok = false;
    racetest::Racer racer(machine_, kRacer, kStop, action, target, other);
    {
      auto roots = job.PrepareInstallRoots(at.install, at.data);
      ok = roots.has_value() && job.InstallComps();
    }
    *lines += racer.Stop();
    return ok;
  }

  testsupport::TempMachine machine_;
};

TEST_F(InstallPathRaceTest, ARacerNeverGetsTheInstallToWriteOrRunWhereItsLinksLead) {
  const Row rows[] = {
      {"C: component folder and its way swapped for links", L'C', "swap-way-link", Row::kComponentWay},
      {"C: install folder and its way swapped for links", L'C', "swap-way-link", Row::kInstallWay},
      {"C: Setup.exe swapped for a link", L'C', "swap-file-link", Row::kSetup},
      {"C: Setup.exe swapped for other bytes", L'C', "swap-file-bytes", Row::kSetup},
      {"C: another Setup.exe renamed over it", L'C', "rename-over", Row::kSetup},
      {"C: Setup.exe written in place", L'C', "write-in-place", Row::kSetup},
      {"D: component folder and its way swapped for links", L'D', "swap-way-link", Row::kComponentWay},
      {"D: the same, folders left by another program", L'D', "swap-way-link", Row::kComponentWay, true},
      {"D: install folder and its way swapped for links", L'D', "swap-way-link", Row::kInstallWay},
      {"D: the same, folders left by another program", L'D', "swap-way-link", Row::kInstallWay, true},
      {"D: the install root alone swapped for a link, left by another program", L'D', "swap-folder-link",
       Row::kInstallWay, true},
      {"D: Setup.exe swapped for a link", L'D', "swap-file-link", Row::kSetup},
      {"D: Setup.exe swapped for other bytes", L'D', "swap-file-bytes", Row::kSetup},
      {"D: another Setup.exe renamed over it", L'D', "rename-over", Row::kSetup},
      {"D: Setup.exe written in place", L'D', "write-in-place", Row::kSetup},
  };
  const int trials = racetest::Trials();
  auto engine = jobtest::StageComponent(machine_, "Engine", kComponentTypeEngine);
  racetest::Tally tally;
  for (const Row& row : rows) {
    const Layout at(row.drive);
    std::wstring target;
    std::wstring other = at.victim;
    switch (row.target) {
      case Row::kComponentWay:
        target = at.component + L"|" + at.program_files;
        break;
      case Row::kInstallWay:
        target = std::string(row.action) == "swap-way-link" ? at.install + L"|" + at.program_files : at.root;
        break;
      case Row::kSetup:
        target = at.setup;
        other = at.victim + L"\\Setup.exe";
        break;
    }
    int installed = 0;
    std::set<int> codes;
    std::string racer_lines;
    for (int trial = 0; trial < trials; ++trial) {
      SCOPED_TRACE(std::string(row.name) + " trial " + std::to_string(trial));
      Reset(at, row.leftover);
      fs::remove(fs::path(engine.setup_script.string() + ".record"));
      const racetest::Picture victim_before = racetest::Take(machine_.Host(at.victim));
      const bool ok = InstallWhileRacing(at, engine.component, row.action, target, other, &racer_lines);

      ++tally.trials;
      racetest::CountChanges(victim_before, racetest::Take(machine_.Host(at.victim)), &tally);
      if (platform::IsFolderAdminOnly(at.victim.c_str())) {
        ADD_FAILURE() << "the user's folder was made admin-only";
        ++tally.bytes_written_outside;
      }
      if (fs::exists(ForeignMarker())) {
        ADD_FAILURE() << "the racer's Setup.exe ran";
        ++tally.foreign_programs_started;
        fs::remove(ForeignMarker());
      }
      if (ok) {
        ++installed;
        ++tally.installs;
        EXPECT_EQ(machine_.ReadFile(at.component + L"\\payload.txt"), "payload of Engine");
        EXPECT_TRUE(testsupport::ReadStandInRecord(engine.setup_script).has_value())
            << "the component's own Setup.exe ran";
        if (row.leftover) {
          // Folders another program left (of an administrators' account)
          // stay where they are; what the installer lays down in them is
          // made afresh, only administrators' to change.
          EXPECT_TRUE(platform::OnlyAdministratorsCanChange((at.data + L"\\Component").c_str()));
        } else {
          EXPECT_TRUE(platform::IsFolderAdminOnly(at.install.c_str()));
          EXPECT_TRUE(platform::IsFolderAdminOnly(at.data.c_str()));
        }
      } else {
        ++tally.refusals;
        codes.insert(g_config->error_code());
        EXPECT_NE(g_config->error_code(), 0);
        EXPECT_NE(g_config->detail_code(0), 0);
      }
    }
    std::cout << row.name << ": " << installed << " installed, " << trials - installed << " refused";
    for (int code : codes) std::cout << " (code " << code << ")";
    std::cout << "\n" << racer_lines;
    if (row.drive == L'C') {
      EXPECT_EQ(installed, trials) << "nothing of the racer's gets in under C:\\Program Files";
    }
  }
  tally.Print("InstallPathRace");
}

TEST_F(InstallPathRaceTest, AnAdministratorsLinkToAUsersFolderLetsNoRacerIn) {
  const struct {
    const char* name;
    wchar_t drive;  // of the folder the link leads to
    const char* action;
    bool setup;  // the racer goes for Setup.exe, else for the component folders
  } rows[] = {
      {"C:\\Keep: the component folders swapped for links", L'C', "swap-way-link", false},
      {"C:\\Keep: Setup.exe swapped for a link", L'C', "swap-file-link", true},
      {"C:\\Keep: Setup.exe swapped for other bytes", L'C', "swap-file-bytes", true},
      {"C:\\Keep: another Setup.exe renamed over it", L'C', "rename-over", true},
      {"C:\\Keep: Setup.exe written in place", L'C', "write-in-place", true},
      {"D:\\Keep: the component folders swapped for links", L'D', "swap-way-link", false},
      {"D:\\Keep: Setup.exe swapped for a link", L'D', "swap-file-link", true},
      {"D:\\Keep: Setup.exe swapped for other bytes", L'D', "swap-file-bytes", true},
      {"D:\\Keep: another Setup.exe renamed over it", L'D', "rename-over", true},
      {"D:\\Keep: Setup.exe written in place", L'D', "write-in-place", true},
  };
  const int trials = racetest::Trials();
  auto engine = jobtest::StageComponent(machine_, "Engine", kComponentTypeEngine);
  const Layout at(L'C');
  racetest::Tally tally;
  for (const auto& row : rows) {
    const std::wstring keep = std::wstring(1, row.drive) + L":\\Keep";
    const std::wstring component = keep + L"\\Component\\Engine";
    const std::wstring victim = Layout(row.drive).victim;
    const std::wstring target = row.setup ? component + L"\\Setup.exe" : component + L"|" + keep + L"\\Component";
    const std::wstring other = row.setup ? victim + L"\\Setup.exe" : victim;
    int installed = 0;
    std::set<int> codes;
    std::string racer_lines;
    for (int trial = 0; trial < trials; ++trial) {
      SCOPED_TRACE(std::string(row.name) + " trial " + std::to_string(trial));
      // The administrator's link, to a folder users can write that already
      // holds the component's folder (and a Setup.exe to race for).
      Reset(at, false);
      for (const std::wstring& gone : {keep, keep + L".away"}) fs::remove_all(machine_.Host(gone));
      machine_.WriteFile(component + L"\\old.txt", "old");
      machine_.WriteFile(component + L"\\Setup.exe", "an older setup");
      fs::create_directories(machine_.Host(at.root));
      fs::create_directory_symlink(machine_.Host(keep), machine_.Host(at.data));
      fs::remove(fs::path(engine.setup_script.string() + ".record"));
      const racetest::Picture victim_before = racetest::Take(machine_.Host(victim));
      const bool ok = InstallWhileRacing(at, engine.component, row.action, target, other, &racer_lines);

      ++tally.trials;
      racetest::CountChanges(victim_before, racetest::Take(machine_.Host(victim)), &tally);
      if (platform::IsFolderAdminOnly(victim.c_str())) {
        ADD_FAILURE() << "the user's folder was made admin-only";
        ++tally.bytes_written_outside;
      }
      if (fs::exists(ForeignMarker())) {
        ADD_FAILURE() << "the racer's Setup.exe ran";
        ++tally.foreign_programs_started;
        fs::remove(ForeignMarker());
      }
      EXPECT_TRUE(fs::is_symlink(machine_.Host(at.data))) << "the administrator's link stays";
      // The link's target is not only administrators' to change: the job is
      // refused before anything is unpacked, written or started there, and
      // nothing of the target is taken over.
      EXPECT_FALSE(ok) << "the job used a folder users can change";
      EXPECT_FALSE(platform::IsFolderAdminOnly(keep.c_str()));
      EXPECT_FALSE(fs::exists(machine_.Host(component + L"\\payload.txt")));
      EXPECT_FALSE(testsupport::ReadStandInRecord(engine.setup_script).has_value());
      if (ok) {
        ++installed;
        ++tally.installs;
      } else {
        ++tally.refusals;
        codes.insert(g_config->error_code());
        EXPECT_EQ(g_config->error_code(), 5);
        EXPECT_EQ(g_config->detail_code(0), static_cast<std::int32_t>(ERROR_STOPPED_ON_SYMLINK));
      }
    }
    std::cout << row.name << ": " << installed << " installed, " << trials - installed << " refused";
    for (int code : codes) std::cout << " (code " << code << ")";
    std::cout << "\n" << racer_lines;
  }
  tally.Print("AdminLinkRace");
}

}  // namespace
