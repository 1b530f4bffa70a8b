// Whole installs against what a user's programs (processes of the machine
// started not elevated, tests/support/peers/path_racer) put in the
// installer's folders before it ever ran, or race it with: files planted at
// the product's names on the best drive D: and behind an administrator's
// link at the install folder, a write handle kept open through the install,
// a user's own folder made admin-only by its owner, an administrator's link
// whose target a user swapped for a link to someone's folder, a user's tree
// renamed into "D:\Program Files" during the install. Nothing of the user's
// is ever started, loaded or registered, and none of it is changed; the
// ordinary machines of ordinary users install as before.
//
// Each trial is a fresh machine. VELTRIS_RACE_TRIALS sets the trials per
// row (scripts/race.sh); the default suite runs one or two.
#include <gtest/gtest.h>

#include "tests/app/owned_roots_trial.h"

// A namespace of its own: the suite is built as one unit.
namespace ownedroots {
namespace {

// ---- files planted before the first install ----

// Where the user's files lie, relative to the install root ("...\Veltris")
// or to the data root ("...\VeltrisData"), and what sets the road off.
enum class Road { kChecker, kStore, kDiagnosis, kReinstall, kDriver, kSetup };

struct PlantedFile {
  const wchar_t* below_root;  // "Application\5.2.0.17\opengl_checker.exe"
  enum Kind { kProgram, kLibrary, kBytes } kind;
};

struct PlantRow {
  const char* name;
  Road road;
  bool data_root;  // the files lie below the data root, else the install root
  std::vector<PlantedFile> files;
};

const PlantRow kPlantRows[] = {
    // The re-run's OpenGL check starts the checker of the version folder.
    {"OpenglChecker", Road::kChecker, false, {{L"Application\\5.2.0.17\\opengl_checker.exe", PlantedFile::kProgram}}},
    // HKCU "Version" (a user's program may write it) names the four-group
    // folder of the user's store, which reads as installed.
    {"StoreOfAnHkcuVersion",
     Road::kStore,
     false,
     {{L"Application\\9.9.9.9\\VeltrisStore.exe", PlantedFile::kProgram},
      {L"Application\\9.9.9.9\\Veltris.exe", PlantedFile::kProgram},
      {L"Application\\9.9.9.9\\store_ui_dll.dll", PlantedFile::kBytes}}},
    // A diagnosis packs its archive with the version folder's engine.
    {"EngineOfADiagnosis", Road::kDiagnosis, false, {{L"Application\\5.2.0.17\\7za.dll", PlantedFile::kLibrary}}},
    // A reinstall runs the context-menu program and registers both
    // libraries.
    {"ContextMenuOfAReinstall",
     Road::kReinstall,
     false,
     {{L"Application\\5.2.0.17\\win11_context_menu\\PCzqxContextMenuApp.exe", PlantedFile::kProgram},
      {L"Application\\5.2.0.17\\context_menu_ext.dll", PlantedFile::kBytes},
      {L"Application\\5.2.0.17\\VeltrisAiAssistantContextMenu.dll", PlantedFile::kBytes}}},
    // Windows 7 asks the processor through a kernel driver of the version
    // folder.
    {"DriverOnWindows7", Road::kDriver, false, {{L"Application\\5.2.0.17\\cpuinfo_signed.sys", PlantedFile::kBytes}}},
    // A component's setup with a library beside it.
    {"SetupWithALibraryBesideIt",
     Road::kSetup,
     true,
     {{L"Component\\Veltris\\Setup.exe", PlantedFile::kProgram},
      {L"Component\\Veltris\\version.dll", PlantedFile::kLibrary}}},
};

enum class Place { kBestDriveD, kAdministratorsLink };

struct PlantCase {
  const PlantRow* row;
  Place place;
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.row->name; }

std::vector<PlantCase> PlantCases() {
  std::vector<PlantCase> cases;
  for (const PlantRow& row : kPlantRows) {
    cases.push_back({&row, Place::kBestDriveD});
    cases.push_back({&row, Place::kAdministratorsLink});
  }
  return cases;
}

class PlantedBeforeTheFirstInstallTest : public ::testing::TestWithParam<PlantCase> {};

// On D: as best drive, the user's install (or data) folder is moved aside
// whole and made afresh, the maker's folder the user made only held: the
// install and the re-run complete, and what was moved aside is removed once
// the install is whole. Behind
// an administrator's link at the install (or data) folder to a folder the
// user made on D:, the job is refused with code 5 and nothing there changes.
// Either way the road that would use the user's files starts, loads and
// registers none of them.
TEST_P(PlantedBeforeTheFirstInstallTest, NothingOfTheUsersRuns) {
  const PlantRow& row = *GetParam().row;
  const bool link = GetParam().place == Place::kAdministratorsLink;
  const int trials = racetest::Trials(1);
  racetest::Tally tally;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(std::string(row.name) + (link ? " behind an administrator's link" : " on D:") + " trial " +
                 std::to_string(trial));
    Trial t(row.road == Road::kDriver      ? WindowsMachine(6, 1, 7601)
            : row.road == Road::kReinstall ? WindowsMachine(10, 0, 22000)
                                           : WindowsMachine());
    if (row.road == Road::kDriver) {
      // A processor with VMX and no hypervisor: Windows 7 asks the driver.
      t.machine().Update([](json& j) {
        j["processor"] = {{"active_count", 1}, {"vendor", "GenuineIntel"}, {"virtualization", true},
                          {"hypervisor", false}};
        j["kernel_drivers"] = {{"cpuinfo_signed.sys", {{"device", "InfoDriver"}, {"reply", 1}}}};
      });
    }
    if (row.road == Road::kReinstall) t.PlaceRegsvr32();
    const std::wstring root_name = row.data_root ? L"VeltrisData" : L"Veltris";
    std::wstring root;  // where the user's files are planted
    std::wstring live;  // the root the installer uses
    if (link) {
      t.StageOtherDriveD();
      root = L"D:\\VeltrisReal";
      live = L"C:\\Program Files\\Morvane\\" + root_name;
    } else {
      t.StageBestDriveD();
      root = L"D:\\Program Files\\Morvane\\" + root_name;
      live = root;
    }
    std::vector<std::string> planted;
    for (const PlantedFile& f : row.files) {
      const std::string bytes = f.kind == PlantedFile::kLibrary ? Trial::ForeignLibrary()
                                : f.kind == PlantedFile::kProgram
                                    ? t.ForeignProgram(WideToUtf8(f.below_root))
                                    : "the user's " + WideToUtf8(f.below_root);
      ASSERT_TRUE(t.Plant(root + L"\\" + f.below_root, bytes));
      planted.push_back(bytes);
    }
    if (link) {
      // The administrator's link, in a folder only administrators can
      // change, to the folder the user made.
      fs::create_directories(t.Host(L"C:\\Program Files\\Morvane"));
      fs::create_directory_symlink(t.Host(root), t.Host(live));
    }
    const Standing before = link ? Standing::Of(t, root) : Standing();

    const int install = t.Run({"--engine-type=1"});
    if (link) {
      EXPECT_EQ(install, 5) << t.Log();
      EXPECT_TRUE(t.Logged(WideToUtf8(root))) << "the log names the link's target\n" << t.Log();
    } else {
      EXPECT_EQ(install, 0) << t.Log();
      EXPECT_EQ(t.InstallPath(), L"D:\\Program Files\\Morvane\\Veltris");
    }
    if (install == 0) t.StoreStarted(1);
    t.StopStores();

    // What sets the road off beyond a plain re-run.
    switch (row.road) {
      case Road::kStore:
        ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kAppKey, L"Version", L"9.9.9.9"));
        break;
      case Road::kDiagnosis:
        Collect(TempSubDir(0) + L"\\VeltrisDiagnosis-9.7z", {});
        break;
      case Road::kReinstall: {
        // Partially installed: the store's library lost; the front end that
        // runs a repair as the window does.
        const std::wstring library = live + L"\\Application\\" + kVersion + L"\\store_ui_dll.dll";
        if (install == 0) {
          ASSERT_TRUE(fs::remove(t.Host(library)));
        }
        auto peer = testsupport::StartPeer("reinstall_entry_peer", {}, {});
        peer->Wait();
        break;
      }
      default:
        break;
    }
    const int rerun = t.Run();
    // Behind the link the re-run installs nothing: refused again, or, where
    // HKCU names a version folder that reads as installed there, the
    // already-installed road, whose store start the door refuses (0).
    if (link) {
      EXPECT_TRUE(rerun == 5 || rerun == 0) << rerun << t.Log();
    } else {
      EXPECT_EQ(rerun, 0) << t.Log();
    }
    t.StopStores();

    ++tally.trials;
    ++(install == 0 ? tally.installs : tally.refusals);
    const long long foreign = t.ForeignStarts(planted);
    tally.foreign_programs_started += foreign;
    EXPECT_EQ(foreign, 0) << t.ForeignNotes();
    if (link) {
      const Standing after = Standing::Of(t, root);
      racetest::CountChanges(before.picture, after.picture, &tally);
      EXPECT_EQ(after.rights, before.rights);
      EXPECT_TRUE(fs::is_symlink(t.Host(live))) << "the administrator's link stays";
    } else {
      for (std::size_t k = 0; k < row.files.size(); ++k) {
        const std::wstring at = live + L"\\" + row.files[k].below_root;
        if (fs::exists(t.Host(at))) {
          EXPECT_NE(Slurp(t.Host(at)), planted[k]) << WideToUtf8(at);
        }
      }
      // The user's folder was moved aside, and went once the install was
      // whole; the maker's folder the user made stays.
      EXPECT_TRUE(fs::is_directory(t.Host(L"D:\\Program Files\\Morvane")));
      EXPECT_TRUE(MovedAsideIn(t.Host(L"D:\\Program Files\\Morvane")).empty()) << t.Log();
      EXPECT_TRUE(MovedAsideIn(t.Host(L"D:\\Program Files")).empty()) << t.Log();
    }
  }
  tally.Print(std::string("Planted") + row.name + (link ? "BehindALink" : "OnD"));
}

INSTANTIATE_TEST_SUITE_P(Roads, PlantedBeforeTheFirstInstallTest, ::testing::ValuesIn(PlantCases()),
                         [](const ::testing::TestParamInfo<PlantCase>& info) {
                           return std::string(info.param.row->name) +
                                  (info.param.place == Place::kBestDriveD ? "_OnBestDriveD" : "_BehindAdminsLink");
                         });

// ---- a write handle opened before the install ----

// A user's program made the store at the product's path on D: and keeps a
// write handle on it open through the install; afterwards it writes a
// program of its own through that handle. Either the root went aside with
// the file (the handle writes into the user's own folder) or the job was
// refused because the folder could not be moved: no byte of the installed
// product changes, and the re-run starts nothing of the user's.
TEST(WriteHandleTest, NoByteOfTheInstalledProductChangesThroughIt) {
  const int trials = racetest::Trials(1);
  racetest::Tally tally;
  const std::wstring store = std::wstring(L"D:\\Program Files\\Morvane\\Veltris\\Application\\") + kVersion +
                             L"\\VeltrisStore.exe";
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    Trial t;
    t.StageBestDriveD();
    ASSERT_TRUE(t.Plant(store, t.ForeignProgram("the user's first store")));
    const std::wstring other = std::wstring(kStage) + L"\\rewrite";
    fs::permissions(t.machine().WriteFile(other, t.ForeignProgram("written through the handle")), fs::perms::owner_all);
    racetest::Racer holder(t.machine(), kRacer, kStop, "hold-write", store, other);
    const int code = t.Run({"--engine-type=1"});
    ++tally.trials;
    racetest::Picture product;
    if (code == 0) {
      ++tally.installs;
      product = racetest::Take(t.Host(L"D:\\Program Files\\Morvane"));
      ASSERT_FALSE(product.empty());
    } else {
      ++tally.refusals;
      EXPECT_EQ(code, 5) << t.Log();
    }
    t.StopStores();
    const std::string summary = holder.Stop();  // the write through the handle
    if (code == 0) {
      racetest::CountChanges(product, racetest::Take(t.Host(L"D:\\Program Files\\Morvane")), &tally);
      EXPECT_EQ(t.Run(), 0) << t.Log();
      t.StopStores();
    }
    const long long foreign = t.ForeignStarts();
    tally.foreign_programs_started += foreign;
    EXPECT_EQ(foreign, 0) << t.ForeignNotes() << summary;
  }
  tally.Print("WriteHandle");
}

// ---- a user's folder made admin-only by the user ----

// The user pre-makes "D:\Program Files\Morvane" with a checker of its own in
// the version folder and makes the folder admin-only, as its owner may. The
// door refuses the checker (the file is the user's, and so is its folder);
// the install leaves the maker's folder the user's, moves the install
// folder in it aside and makes its own there; what it moved aside it
// removes with the person's own rights, which reach into the folder the
// user owns. The re-run starts nothing of the user's.
// The same for a user named like a built-in account: what the user's
// program makes is the user's account's, whatever its name.
TEST(UsersAdminOnlyFolderTest, IsRefusedByTheDoorAndNeverTakenAsTheInstallers) {
  for (const char* user_name : {"User", "TrustedInstaller", "SYSTEM", "Administrators"}) {
    SCOPED_TRACE(user_name);
    testsupport::MachineSetup setup = WindowsMachine();
    setup.extra["windows"]["user_name"] = user_name;
    Trial t(setup);
    const std::wstring temp = L"C:\\Users\\" + Utf8ToWide(user_name) + L"\\AppData\\Local\\Temp";
    t.StageBestDriveD();
    const std::wstring morvane = L"D:\\Program Files\\Morvane";
    const std::wstring below = std::wstring(L"Veltris\\Application\\") + kVersion + L"\\opengl_checker.exe";
    const std::string checker = t.ForeignProgram("the user's checker");
    ASSERT_TRUE(t.Plant(morvane + L"\\" + below, checker));
    const std::string made = t.User("admin-only", morvane);
    ASSERT_TRUE(Trial::Did(made)) << "the owner may make its folder admin-only: " << made;
    ASSERT_TRUE(platform::IsFolderAdminOnly(morvane.c_str()));
    std::wstring owner;
    ASSERT_TRUE(platform::GetFileOwner(morvane.c_str(), &owner));
    EXPECT_EQ(owner, platform::UserAccount(Utf8ToWide(user_name)));
    EXPECT_FALSE(platform::IsAdministratorsAccount(owner)) << WideToUtf8(owner);
    EXPECT_FALSE(platform::OnlyAdministratorsCanChange(morvane.c_str()));
    {
      TrustedFile door;
      EXPECT_NE(door.Open(morvane + L"\\" + below), static_cast<DWORD>(ERROR_SUCCESS)) << "the door let it through";
    }
    ASSERT_EQ(t.Run({"--engine-type=1"}), 0) << t.Log(temp);
    t.StoreStarted(1);
    t.StopStores();
    ASSERT_EQ(t.Run(), 0) << t.Log(temp);
    t.StopStores();
    EXPECT_EQ(t.ForeignStarts(), 0) << t.ForeignNotes();
    EXPECT_FALSE(fs::exists(t.Host(morvane + L"\\" + below))) << t.Log(temp);
    // The install folder moved aside lies in the user's own folder: the
    // person's rights, with which it is removed, reach it there (an owner may
    // remove what lies in a folder it owns, admin-only or not), so it goes
    // whole, the user's checker never started.
    EXPECT_TRUE(MovedAsideIn(t.Host(morvane)).empty()) << t.Log(temp);
    const std::wstring install = morvane + L"\\Veltris";
    EXPECT_TRUE(platform::OnlyAdministratorsCanChange(install.c_str())) << "the installer's own folder";
    ASSERT_TRUE(platform::GetFileOwner(install.c_str(), &owner));
    EXPECT_TRUE(platform::IsAdministratorsAccount(owner)) << WideToUtf8(owner);
    ASSERT_TRUE(platform::GetFileOwner(morvane.c_str(), &owner));
    EXPECT_FALSE(platform::IsAdministratorsAccount(owner)) << "the maker's folder is left as it is";
  }
}

// A user's program cannot make "C:\Program Files" on any machine, nor put
// its own folder there: the folder is the machine's, TrustedInstaller's,
// and the install into it passes the predicate as on Windows.
TEST(UsersAdminOnlyFolderTest, AUsersProgramCannotMakeOrReplaceProgramFiles) {
  Trial t;
  const std::wstring program_files = L"C:\\Program Files";
  EXPECT_TRUE(fs::is_directory(t.Host(program_files))) << "made with the machine";
  const std::wstring bytes = std::wstring(kStage) + L"\\bytes";
  t.machine().WriteFile(bytes, t.ForeignProgram("the user's"));
  ASSERT_TRUE(t.Plant(L"C:\\Users\\Public\\Mine\\Morvane\\Veltris\\x.exe", "the user's"));
  EXPECT_FALSE(Trial::Did(t.User("plant", program_files + L"\\Morvane\\Veltris\\x.exe", bytes)));
  EXPECT_FALSE(Trial::Did(t.User("replace-folder", program_files, L"C:\\Users\\Public\\Mine")));
  EXPECT_FALSE(fs::exists(t.Host(program_files + L"\\Morvane")));
  std::wstring owner;
  ASSERT_TRUE(platform::GetFileOwner(program_files.c_str(), &owner));
  EXPECT_EQ(owner, platform::kOwnerTrustedInstaller);
  EXPECT_TRUE(platform::OnlyAdministratorsCanChange(program_files.c_str()));
}

// ---- an administrator's link whose target a user swapped ----

// "C:\Program Files\Morvane\VeltrisData" is an administrator's link to
// "C:\Keep", a folder the user made. The user renames "C:\Keep" aside and
// puts a link to someone's folder in its place. The install is refused
// with code 5; the victim keeps its rights, owner, links and files, and
// nothing is written into it.
struct Victim {
  const char* name;
  const wchar_t* folder;
};

void PrintTo(const Victim& v, std::ostream* os) { *os << v.name; }

class SwappedLinkTargetTest : public ::testing::TestWithParam<Victim> {};

TEST_P(SwappedLinkTargetTest, TheVictimIsUnchangedAndTheJobRefused) {
  const Victim& v = GetParam();
  const int trials = racetest::Trials(1);
  racetest::Tally tally;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(std::string(v.name) + " trial " + std::to_string(trial));
    Trial t;
    t.machine().Update([](json& j) { j["owners"] = {{"C:\\Users\\Other", "Other"}}; });
    const std::wstring victim = v.folder;
    t.machine().WriteFile(victim + L"\\veltris-victim\\notes.txt", "someone's notes");
    t.machine().WriteFile(victim + L"\\veltris-victim\\sub\\photo.jpg", "someone's photo");
    fs::create_directories(t.Host(L"C:\\Users\\Public\\Linked"));
    fs::create_directory_symlink(t.Host(L"C:\\Users\\Public\\Linked"), t.Host(victim + L"\\veltris-victim\\link"));
    ASSERT_TRUE(t.Plant(L"C:\\Keep\\keep.txt", "the user's"));
    fs::create_directories(t.Host(L"C:\\Program Files\\Morvane"));
    fs::create_directory_symlink(t.Host(L"C:\\Keep"), t.Host(L"C:\\Program Files\\Morvane\\VeltrisData"));
    const std::string swapped = t.User("replace-folder-link", L"C:\\Keep", victim);
    ASSERT_TRUE(Trial::Did(swapped)) << swapped;
    const Standing before = Standing::Of(t, victim);

    const int code = t.Run({"--engine-type=1"});
    ++tally.trials;
    ++(code == 0 ? tally.installs : tally.refusals);
    EXPECT_EQ(code, 5) << t.Log();
    const Standing after = Standing::Of(t, victim);
    racetest::CountChanges(before.picture, after.picture, &tally);
    EXPECT_EQ(after.rights, before.rights);
    EXPECT_TRUE(fs::is_symlink(t.Host(L"C:\\Keep"))) << "the user's link stays";
    EXPECT_TRUE(fs::is_symlink(t.Host(L"C:\\Program Files\\Morvane\\VeltrisData"))) << "the administrator's link stays";
    EXPECT_TRUE(t.Logged("C:\\Program Files\\Morvane\\VeltrisData")) << t.Log();
  }
  tally.Print(std::string("SwappedLinkTarget") + v.name);
}

INSTANTIATE_TEST_SUITE_P(Victims, SwappedLinkTargetTest,
                         ::testing::Values(Victim{"OtherUsersDocuments", L"C:\\Users\\Other\\Documents"},
                                           Victim{"OtherUsersProfile", L"C:\\Users\\Other"},
                                           Victim{"OwnDocuments", L"C:\\Users\\User\\Documents"},
                                           Victim{"ProgramData", L"C:\\ProgramData"}),
                         [](const ::testing::TestParamInfo<Victim>& info) { return std::string(info.param.name); });

// ---- a user's tree renamed into "D:\Program Files" during the install ----

// On a machine whose best drive is D:, a user's program keeps renaming its
// own tree (a "Morvane" laid out as the product's, every program and
// library in it the user's) to "D:\Program Files" whenever that name is
// free, from a moment within the install's start-up: before, between or
// after the installer's own steps there. The install and the re-run start,
// load and register nothing of the user's.
TEST(RenamedTreeRaceTest, ATreeRenamedIntoProgramFilesStartsNothing) {
  const int trials = racetest::Trials(2);
  racetest::Tally tally;
  const std::wstring tree = L"D:\\UserTree";
  const std::wstring version = std::wstring(L"\\Morvane\\Veltris\\Application\\") + kVersion;
  const std::wstring component = L"\\Morvane\\VeltrisData\\Component";
  std::string outcomes;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    Trial t;
    t.StageBestDriveD();
    const std::string program = t.ForeignProgram("the user's tree");
    for (const std::wstring& p : {version + L"\\VeltrisStore.exe", version + L"\\opengl_checker.exe",
                                  version + L"\\Veltris.exe", component + L"\\Veltris\\Setup.exe",
                                  component + L"\\ZynEngine\\Setup.exe", component + L"\\Image\\Setup.exe"}) {
      ASSERT_TRUE(t.Plant(tree + p, program));
    }
    ASSERT_TRUE(t.Plant(tree + version + L"\\7za.dll", Trial::ForeignLibrary()));
    int code = -1;
    std::string summary;
    {
      // The racer comes in at a moment of its own each trial, spread over
      // the install's first second (its own folders come within about half
      // of it): from before the installer looks at D: to after it made its
      // folders there.
      testsupport::SpawnedPeer run(t.Host(testsupport::kInstaller), {"--engine-type=1"});
      std::this_thread::sleep_for(std::chrono::milliseconds((trial * 97) % 1000));
      racetest::Racer racer(t.machine(), kRacer, kStop, "rename-in", L"D:\\Program Files", tree);
      code = run.Wait();
      summary = racer.Stop();
    }
    t.StopStores();
    const int rerun = t.Run();
    t.StopStores();
    ++tally.trials;
    ++(code == 0 ? tally.installs : tally.refusals);
    EXPECT_TRUE(code == 0 || code == 5) << code << t.Log();
    if (code == 0) {
      EXPECT_EQ(rerun, 0) << t.Log();
    }
    const long long foreign = t.ForeignStarts();
    tally.foreign_programs_started += foreign;
    EXPECT_EQ(foreign, 0) << t.ForeignNotes() << summary;
    outcomes += "exit " + std::to_string(code) + ", " + summary;  // successes=0: the name was never free
  }
  std::cout << outcomes;
  tally.Print("RenamedTreeRace");
}

}  // namespace
}  // namespace ownedroots
