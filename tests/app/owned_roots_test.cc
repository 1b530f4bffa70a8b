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

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/process/named_mutex.h"
#include "common/process/trusted_start.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "src/config/install_codes.h"
#include "src/diagnosis/diagnosis.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/host_files.h"
#include "tests/support/install_trial.h"
#include "tests/support/installer_runs.h"
#include "tests/support/installer_window_closer.h"
#include "tests/support/planted_link.h"
#include "tests/support/product_paths.h"
#include "tests/support/race_support.h"
#include "tests/support/report_collector.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"
#include "tests/support/window_test_util.h"

// A namespace of its own: the suite is built as one unit.
namespace ownedroots {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::Utf8ToWide;
using platform::WideToUtf8;
using testsupport::BuiltProgram;
using testsupport::JsonLines;
using testsupport::Slurp;
using testsupport::kAppKey;
using testsupport::kProductKey;

constexpr const wchar_t* kRacer = testsupport::kUserProgram;
constexpr const wchar_t* kStop = testsupport::kUserStop;
constexpr wchar_t kStage[] = L"C:\\Users\\Public\\stage";
constexpr wchar_t kRegsvr32[] = L"C:\\Windows\\System32\\regsvr32.exe";
constexpr const wchar_t* kDefaultTemp = testsupport::kUserTemp;
constexpr wchar_t kVersion[] = L"5.2.0.17";

std::size_t LineCount(const fs::path& p) {
  std::ifstream in(p);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
  return n;
}

testsupport::MachineSetup WindowsMachine(int major = 10, int minor = 0, int build = 19045) {
  testsupport::MachineSetup desc;
  desc.time_scale = 0.01;
  desc.windows_major = major;
  desc.windows_minor = minor;
  desc.windows_build = build;
  if (major == 6) desc.product_name = "Windows 7 Ultimate";
  desc.extra["processor"] = {{"active_count", 1}};
  return desc;
}

// One machine of one trial (tests/support/install_trial.h), with what these
// trials stage: a best drive, the user's planted files, a regsvr32 that
// notes its calls, and the count of the user's code that ran.
class Trial : public testsupport::InstallTrial {
 public:
  explicit Trial(const testsupport::MachineSetup& setup = WindowsMachine()) : InstallTrial(setup) {}

  // A machine whose best drive is D: (an SSD on NVMe with the most room):
  // the default folders are "D:\Program Files\Morvane\...".
  void StageBestDriveD() {
    machine_.Update([](json& j) {
      j["drives"] = json::array({{{"letter", "C"}, {"free_bytes", 20LL << 30}, {"total_bytes", 100LL << 30}},
                                 {{"letter", "D"},
                                  {"ssd", true},
                                  {"bus", "nvme"},
                                  {"free_bytes", 500LL << 30},
                                  {"total_bytes", 1000LL << 30}}});
    });
    fs::create_directories(machine_.root() / "drive_d");
  }
  // A second drive D: that is not the best one: the defaults stay on C:.
  void StageOtherDriveD() {
    machine_.Update([](json& j) { j["drives"].push_back({{"letter", "D"}, {"free_bytes", 1LL << 30}}); });
    fs::create_directories(machine_.root() / "drive_d");
  }

  // The user's program puts `bytes` at `path`, making the folders on its
  // way: everything it makes is the user's.
  ::testing::AssertionResult Plant(const std::wstring& path, const std::string& bytes) {
    const std::wstring staged = std::wstring(kStage) + L"\\" + std::to_wstring(++staged_);
    fs::permissions(machine_.WriteFile(staged, bytes), fs::perms::owner_all);
    const std::string summary = User("plant", path, staged);
    if (!Did(summary)) return ::testing::AssertionFailure() << "could not plant " << WideToUtf8(path) << ": " << summary;
    // A program stays one the host can run.
    fs::permissions(Host(path), fs::perms::owner_all);
    return ::testing::AssertionSuccess();
  }

  // A program of the user's: it notes its start in the machine's root.
  std::string ForeignProgram(const std::string& what) const {
    return "#!/bin/sh\n# " + what + "\necho \"$0\" >> '" + (machine_.root() / "foreign-program-started").string() +
           "'\nexit 0\n";
  }
  // A library of the user's: loaded anywhere, it notes it in the root.
  static std::string ForeignLibrary() { return Slurp(BuiltProgram("stand_ins/foreign_library.so")); }

  // A regsvr32 in System32 that notes what it was asked to register.
  void PlaceRegsvr32() {
    const fs::path runs = machine_.root() / "regsvr32.runs";
    fs::permissions(machine_.WriteFile(kRegsvr32, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + runs.string() + "'\n"),
                    fs::perms::owner_all);
  }

  // Everything of the user's that ran: programs started, libraries loaded,
  // a kernel driver that answered, libraries registered whose file holds
  // one of `planted` (the bytes the user put there).
  long long ForeignStarts(const std::vector<std::string>& planted = {}) const {
    long long n = static_cast<long long>(LineCount(machine_.root() / "foreign-program-started") +
                                         LineCount(machine_.root() / "foreign-library-loaded") +
                                         LineCount(machine_.root() / "device_io.jsonl"));
    std::ifstream runs(machine_.root() / "regsvr32.runs");
    for (std::string line; std::getline(runs, line);) {
      const std::size_t quote = line.find('"');
      std::string path = line.substr(line.find(' ') + 1);
      if (quote != std::string::npos) path = line.substr(quote + 1, line.rfind('"') - quote - 1);
      const std::string now = Slurp(Host(Utf8ToWide(path)));
      if (std::find(planted.begin(), planted.end(), now) != planted.end()) ++n;
    }
    return n;
  }
  std::string ForeignNotes() const {
    return Slurp(machine_.root() / "foreign-program-started") + Slurp(machine_.root() / "foreign-library-loaded") +
           Slurp(machine_.root() / "regsvr32.runs");
  }

  std::size_t StoreStarts() const {
    const auto journal = StoreJournal();
    return static_cast<std::size_t>(std::count_if(journal.begin(), journal.end(), [](const json& e) {
      return e.value("event", "") == "start";
    }));
  }
  // Waits (bounded, real time) until the store has started `count` times:
  // its journal is written by its own process.
  bool StoreStarted(std::size_t count) const {
    for (int i = 0; i < 3000; ++i) {
      if (StoreStarts() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The gateway's reply for `path` from now on.
  void Serve(const std::string& path, const std::string& body) const { gateway_.Reply(path, body); }
  // The main archive's download lasts `seconds` of real time;
  // UnpaceMainArchive() lets it go as fast as it goes again.
  void PaceMainArchive(double seconds) const { gateway_.PaceSampleArchive("Veltris.7z", seconds); }
  void UnpaceMainArchive() const { gateway_.FileMeta("Veltris.7z", json::object()); }
  // The component list the gateway gives at the start.
  std::string SampleComponentsReply() const { return gateway_.SampleComponents().dump(); }
  // The number of archives the gateway handed out.
  std::size_t ArchiveGets() const {
    const auto requests = gateway_.Requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const json& r) {
      return r.value("path", "").rfind("/files/", 0) == 0;
    }));
  }
  // Runs the installer placed with `block` to its end, its window left to
  // itself (install_mode 1 installs at once and closes at the end).
  int RunWithBlock(const json& block, const std::vector<std::string>& args = {}) {
    testsupport::SpawnedPeer peer(testsupport::PlaceInstaller(machine_, testsupport::kInstaller, block), args);
    const int code = peer.Wait();
    testsupport::PlaceInstaller(machine_, testsupport::kInstaller, Block());
    return code;
  }

 private:
  int staged_ = 0;
};

// The entries of `folder` whose names hold ".moved-" (what was moved aside).
std::vector<fs::path> MovedAsideIn(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(".moved-") != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// The rights and owner of a folder and of every folder below it (links not
// followed), with the picture of its entries: what a victim must keep.
struct Standing {
  racetest::Picture picture;
  std::map<std::string, std::string> rights;

  static Standing Of(const Trial& t, const std::wstring& folder) {
    Standing s;
    s.picture = racetest::Take(t.Host(folder));
    std::vector<std::wstring> folders{folder};
    for (const auto& [name, content] : s.picture) {
      if (content != "folder") continue;
      std::string windows = name;
      std::replace(windows.begin(), windows.end(), '/', '\\');
      folders.push_back(folder + L"\\" + Utf8ToWide(windows));
    }
    for (const std::wstring& f : folders) {
      std::wstring owner;
      const bool owned = platform::GetFileOwner(f.c_str(), &owner);
      s.rights[WideToUtf8(f)] = std::string(platform::IsFolderAdminOnly(f.c_str()) ? "admin-only" : "users-write") +
                                " owner=" + (owned ? WideToUtf8(owner) : "?");
    }
    return s;
  }
};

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
        if (install == 0) ASSERT_TRUE(fs::remove(t.Host(library)));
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
        if (fs::exists(t.Host(at))) EXPECT_NE(Slurp(t.Host(at)), planted[k]) << WideToUtf8(at);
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
// folder in it aside and makes its own there; what it moved aside it would
// remove with the person's own rights, which do not reach into the user's
// admin-only folder, so it stays. The re-run starts nothing of the user's.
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
    // The install folder moved aside lies in the user's admin-only folder:
    // the person's own rights, with which it is removed, cannot remove it.
    // It stays, with the user's checker never started, and is tried again
    // by the next job.
    const std::vector<fs::path> aside = MovedAsideIn(t.Host(morvane));
    ASSERT_EQ(aside.size(), 1u) << t.Log(temp);
    EXPECT_EQ(Slurp(aside.front() / "Application" / WideToUtf8(kVersion) / "opengl_checker.exe"), checker);
    EXPECT_TRUE(t.Logged("moved aside by the installer, could not be removed whole: left, tried again by the next run",
                         temp))
        << t.Log(temp);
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
    if (code == 0) EXPECT_EQ(rerun, 0) << t.Log();
    const long long foreign = t.ForeignStarts();
    tally.foreign_programs_started += foreign;
    EXPECT_EQ(foreign, 0) << t.ForeignNotes() << summary;
    outcomes += "exit " + std::to_string(code) + ", " + summary;  // successes=0: the name was never free
  }
  std::cout << outcomes;
  tally.Print("RenamedTreeRace");
}

// ---- an installed product whose folders users can change ----

// A product an earlier installer laid out without setting rights: on a
// second drive its folders inherit the drive's (users can write, owner
// Administrators), as does a custom folder outside Program Files. A file of
// another program lies in the maker's folder. The user's programs plant
// their own checker, store and engine library in the product's folders and
// a link to a folder of the user's; the person keeps a file in the install
// folder ("UserData\mine.txt") and the product its data in the data
// folder ("app\kept.txt"). Then the store's UI library goes missing (a
// repair), the product key is lost (an install), or nothing is lost (a
// re-run). Every job ends with the product whole at its install path and
// the store started, or with its error code; never with 0 and the product
// gone. The person's file and the product's data are kept at their own
// paths; the user's link, which cannot go back into the admin-only install
// folder, stays in the folder moved aside, never followed, and the log and
// the window name that place. Nothing of the user's runs, before or after;
// what the installer laid down in what was moved aside is gone after a job
// that ended whole and kept after one that failed or was killed, until the
// next job that ends whole.
struct KeptProductCase {
  const char* name;
  bool repair;          // the store's UI library lost, else the product key
  bool custom;          // the product in D:\Apps, else in D:\Program Files\Morvane
  bool download_fails;  // the service lists no components any more
  bool other_installer = false;  // another installer holds the instance mutex
  bool killed = false;           // the run is killed while it downloads, then run again
  bool rerun = false;            // nothing lost: a plain re-run of the installed product
};

void PrintTo(const KeptProductCase& c, std::ostream* os) { *os << c.name; }

void ExpectComplete(Trial& t, const std::wstring& install_path);

class KeptProductTest : public ::testing::TestWithParam<KeptProductCase> {};

// After a job that ended whole beside `above`: the data folder moved aside
// went, and of the install folder moved aside only the user's link is left,
// as a link.
void ExpectOnlyTheLinkLeftAside(const Trial& t, const std::wstring& above) {
  const std::vector<fs::path> left = MovedAsideIn(t.Host(above));
  ASSERT_EQ(left.size(), 1u) << t.Log();
  EXPECT_EQ(left.front().filename().string().rfind("Veltris.moved-", 0), 0u) << left.front();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(left.front())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"linked"});
  EXPECT_TRUE(fs::is_symlink(left.front() / "linked"));
}

TEST_P(KeptProductTest, TheJobEndsWithTheProductWholeOrWithItsCode) {
  const KeptProductCase& c = GetParam();
  Trial t;
  t.StageBestDriveD();
  const std::wstring morvane = L"D:\\Program Files\\Morvane";
  ASSERT_EQ(t.Run({"--engine-type=1"}), 0) << t.Log();
  ASSERT_TRUE(t.StoreStarted(1));
  t.StopStores();
  const std::wstring above = c.custom ? L"D:\\Apps" : morvane;
  const std::wstring install = above + L"\\Veltris";
  const std::wstring data = above + L"\\VeltrisData";
  if (c.custom) {
    // Where an earlier installer put the product at the user's choice.
    fs::create_directories(t.Host(above));
    fs::rename(t.Host(morvane + L"\\Veltris"), t.Host(install));
    fs::rename(t.Host(morvane + L"\\VeltrisData"), t.Host(data));
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", install));
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, L"VeltrisData", data));
  }
  // Another program's file in the maker's folder.
  const std::wstring other = morvane + L"\\Other\\keep.txt";
  t.machine().WriteFile(other, "another program's");
  // The rights an installer that sets none leaves there.
  for (const std::wstring& folder : {above, install, data}) {
    ASSERT_TRUE(platform::SetFolderUsersCanWrite(folder.c_str())) << WideToUtf8(folder);
    ASSERT_TRUE(platform::SetFileOwner(folder.c_str(), L"Administrators")) << WideToUtf8(folder);
    ASSERT_FALSE(platform::OnlyAdministratorsCanChange(folder.c_str())) << WideToUtf8(folder);
  }
  const std::wstring version = install + L"\\Application\\" + kVersion;
  ASSERT_TRUE(t.Plant(version + L"\\opengl_checker.exe", t.ForeignProgram("the user's checker")));
  ASSERT_TRUE(t.Plant(version + L"\\7za.dll", Trial::ForeignLibrary()));
  ASSERT_TRUE(t.Plant(L"D:\\Planted\\VeltrisStore.exe", t.ForeignProgram("the user's store")));
  fs::rename(t.Host(L"D:\\Planted\\VeltrisStore.exe"), t.Host(version + L"\\VeltrisStore.exe"));
  // A user's link in the product's folder to a folder of the user's.
  const std::wstring victim = L"C:\\Users\\Public\\Victim";
  t.machine().WriteFile(victim + L"\\notes.txt", "the user's notes");
  fs::create_directory_symlink(t.Host(victim), t.Host(install + L"\\linked"));
  const auto victim_before = testsupport::TreeOf(t.Host(victim));
  // The person's file in the install folder, the product's data in the data
  // folder's own "app".
  const std::wstring mine = install + L"\\UserData\\mine.txt";
  const std::wstring kept = data + L"\\app\\kept.txt";
  ASSERT_TRUE(t.Plant(mine, "the person's"));
  ASSERT_TRUE(t.Plant(kept, "the product's own data"));
  // The window's box that names where something stays is answered.
  t.machine().Update([](json& j) { j["answers"]["message_box"]["veltris_install_messagebox"] = "cancel_btn"; });

  if (c.rerun) {
    // Nothing lost: the installed road.
  } else if (c.repair) {
    ASSERT_TRUE(fs::remove(t.Host(version + L"\\store_ui_dll.dll")));
  } else {
    ASSERT_TRUE(DeleteRegTree(HKEY_LOCAL_MACHINE, kProductKey));
    ASSERT_TRUE(DeleteRegTree(HKEY_CURRENT_USER, kProductKey));
  }
  if (c.download_fails) t.Serve("/v3/pczqx_client_update", R"({"code":0,"msg":"SUCCESS","data":{"comp_list":[]}})");
  const std::size_t gets = t.ArchiveGets();
  const std::size_t starts = t.StoreStarts();
  if (c.other_installer) {
    ASSERT_FALSE(AcquireInstallerMutex(2000, 0, true)) << "this test holds the installer mutex";
    // The box waits for its answer (an earlier run's window closer left one).
    t.machine().Update([](json& j) { j["answers"]["message_box"].erase("veltris_install_messagebox"); });
    int code = -1;
    {
      testsupport::SpawnedPeer run(testsupport::PlaceInstaller(t.machine(), testsupport::kInstaller, Trial::Block(1)),
                                   {"--engine-type=1"});
      // Not silent: the user is told, as by a start beside another
      // installer, and answers.
      std::string shown;
      const bool box = windowtest::RunVwin({"wait", "veltris_install_messagebox", "60"}) == 0 &&
                       windowtest::RunVwin({"show", "veltris_install_messagebox", "--json"}, &shown) == 0;
      EXPECT_TRUE(box) << t.Log();
      if (box) {
        const json window = json::parse(shown, nullptr, false);
        std::map<std::string, json> controls;
        for (const json& control : window.is_object() ? window.value("controls", json::array()) : json::array()) {
          controls[control.value("name", "")] = control;
        }
        EXPECT_EQ(controls["title_label"].value("text", ""), "下载提示");
        EXPECT_EQ(controls["content_label"].value("text", ""), "检测到有另一安装进程运行中。");
        if (windowtest::RunVwin({"answer", "veltris_install_messagebox", "confirm_btn"}) != 0) {
          ADD_FAILURE() << "the box could not be answered";
          run.Kill(SIGKILL);
        }
      }
      code = run.Wait();
    }
    EXPECT_TRUE(ReleaseInstallerMutex(2000, 0, true));
    t.StopStores();
    EXPECT_EQ(code, static_cast<int>(kInstInstanceMutex)) << t.Log();
    EXPECT_TRUE(t.Logged("another installer runs: the product is not laid out afresh by this run")) << t.Log();
    // Nothing was moved, made or started: the other installer's job.
    EXPECT_TRUE(MovedAsideIn(t.Host(above)).empty()) << t.Log();
    EXPECT_TRUE(fs::is_symlink(t.Host(install + L"\\linked")));
    EXPECT_EQ(t.StoreStarts(), starts);
    EXPECT_EQ(t.ArchiveGets(), gets);
    EXPECT_EQ(t.ForeignStarts(), 0) << t.ForeignNotes();
    EXPECT_EQ(testsupport::TreeOf(t.Host(victim)), victim_before);
    return;
  }
  if (c.killed) {
    // The main archive comes slowly: the run is killed once it has moved
    // the folders aside and is fetching the archive.
    t.PaceMainArchive(6);
    testsupport::SpawnedPeer run(testsupport::PlaceInstaller(t.machine(), testsupport::kInstaller, Trial::Block(1)),
                                 {"--engine-type=1"});
    // Bounded generously: a loaded machine may take long to get there (the
    // log is written by the run's own writer thread).
    const auto fetching = [&] { return t.ArchiveGets() > gets && t.Logged("the product is laid out afresh"); };
    for (int i = 0; i < 12000 && !fetching(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fetching()) << t.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.Kill(SIGKILL);
    run.Wait();
    testsupport::PlaceInstaller(t.machine(), testsupport::kInstaller, Trial::Block());
    EXPECT_EQ(MovedAsideIn(t.Host(above)).size(), 2u) << t.Log();
    t.UnpaceMainArchive();
  }
  // A product that reads as partly installed gets the window; install_mode
  // 1 runs its job at once.
  const int code = c.download_fails ? [&] {
    auto peer = testsupport::StartPeer("reinstall_entry_peer", {}, {});
    peer->Wait();
    const std::vector<std::string> lines = peer->Lines();
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "notice 8"), 0) << "no completion";
    return lines.empty() ? -1 : std::stoi(lines.back().substr(std::string("exit ").size()));
  }()
                                    : t.RunWithBlock(Trial::Block(c.repair ? 1 : 2), {"--engine-type=1"});
  // The person's file and the product's data, whatever the job's end.
  EXPECT_EQ(t.machine().ReadFile(mine), "the person's") << t.Log();
  EXPECT_EQ(t.machine().ReadFile(kept), "the product's own data") << t.Log();
  t.StopStores();
  EXPECT_EQ(t.ForeignStarts(), 0) << t.ForeignNotes();
  EXPECT_EQ(t.machine().ReadFile(other), "another program's") << "the maker's folder is only held";
  EXPECT_TRUE(fs::exists(t.Host(above))) << "never moved";
  EXPECT_EQ(testsupport::TreeOf(t.Host(victim)), victim_before) << "the link was never followed";
  if (c.repair || c.rerun) {
    EXPECT_TRUE(t.Logged("of the installed product is not only administrators' to change: nothing of it is used, "
                         "the product is laid out afresh"))
        << t.Log();
  }
  // The user's link stays where it was moved with the install folder, named
  // by the log.
  auto install_aside = [&] {
    for (const fs::path& aside : MovedAsideIn(t.Host(above))) {
      if (aside.filename().string().rfind("Veltris.moved-", 0) == 0) return aside;
    }
    return fs::path();
  };
  ASSERT_FALSE(install_aside().empty()) << t.Log();
  EXPECT_TRUE(fs::is_symlink(install_aside() / "linked"));
  EXPECT_TRUE(t.Logged("what the installer does not lay down right in " + WideToUtf8(install) + " stays in " +
                       WideToUtf8(above) + "\\" + install_aside().filename().string() + ": linked"))
      << t.Log();
  if (c.download_fails) {
    EXPECT_NE(code, 0) << t.Log();
    // The run failed: what it moved aside stays (the install folder with
    // the user's link in it, and the data folder).
    const std::vector<fs::path> asides = MovedAsideIn(t.Host(above));
    ASSERT_EQ(asides.size(), 2u) << t.Log();
    EXPECT_EQ(std::count_if(asides.begin(), asides.end(),
                            [](const fs::path& p) { return fs::is_symlink(p / "linked"); }),
              1);
    EXPECT_FALSE(fs::exists(t.Host(version + L"\\VeltrisStore.exe")));
    // The service lists the components again: the next run ends whole, and
    // what the failed run moved aside goes.
    t.Serve("/v3/pczqx_client_update", t.SampleComponentsReply());
    EXPECT_EQ(t.RunWithBlock(Trial::Block(1), {"--engine-type=1"}), 0) << t.Log();
    EXPECT_TRUE(t.StoreStarted(starts + 1)) << "the store started\n" << t.Log();
    t.StopStores();
    ExpectComplete(t, install);
    ExpectOnlyTheLinkLeftAside(t, above);
    EXPECT_EQ(t.ForeignStarts(), 0) << t.ForeignNotes();
    EXPECT_EQ(testsupport::TreeOf(t.Host(victim)), victim_before);
    return;
  }
  ASSERT_EQ(code, 0) << t.Log();
  ExpectComplete(t, install);
  EXPECT_TRUE(t.StoreStarted(starts + 1)) << "the store started\n" << t.Log();
  EXPECT_GT(t.ArchiveGets(), gets) << "the product was laid out afresh";
  EXPECT_TRUE(platform::OnlyAdministratorsCanChange(install.c_str()));
  EXPECT_TRUE(platform::OnlyAdministratorsCanChange(data.c_str()));
  EXPECT_FALSE(platform::OnlyAdministratorsCanChange(above.c_str())) << "the maker's folder is left as it is";
  ExpectOnlyTheLinkLeftAside(t, above);
  for (const std::wstring& beside : {std::wstring(L"D:\\Program Files"), std::wstring(L"D:\\")}) {
    EXPECT_TRUE(MovedAsideIn(t.Host(beside)).empty()) << WideToUtf8(beside) << "\n" << t.Log();
  }
  EXPECT_TRUE(t.Logged("moved aside by the installer, removed")) << t.Log();
  if (c.repair && !c.killed) {
    // The window ran the repair: its box named the place.
    const std::string place = WideToUtf8(above) + "\\" + install_aside().filename().string();
    bool named = false;
    for (const json& e : windowtest::Events("control_changed")) {
      if (e.value("class", "") != "veltris_install_messagebox" || e.value("control", "") != "content_label") continue;
      const json& value = e.contains("value") ? e["value"] : json();
      named = named || (value.is_string() && value.get<std::string>().find(place) != std::string::npos);
    }
    EXPECT_TRUE(named) << "the window named " << place;
  }
  // The re-run keeps to the installed road and starts nothing of the user's.
  EXPECT_EQ(t.Run(), 0) << t.Log();
  t.StopStores();
  EXPECT_EQ(t.ForeignStarts(), 0) << t.ForeignNotes();
}

INSTANTIATE_TEST_SUITE_P(Products, KeptProductTest,
                         ::testing::Values(KeptProductCase{"RepairOnD", true, false, false},
                                           KeptProductCase{"RepairInACustomFolder", true, true, false},
                                           KeptProductCase{"InstallAfterTheProductKeyWasLost", false, false, false},
                                           KeptProductCase{"RepairWhoseDownloadFails", true, false, true},
                                           KeptProductCase{"RepairWhileAnotherInstallerRuns", true, false, false, true},
                                           KeptProductCase{"RepairKilledWhileItDownloads", true, false, false, false,
                                                           true},
                                           KeptProductCase{"ReRunWithNothingLost", false, false, false, false, false,
                                                           true}),
                         [](const ::testing::TestParamInfo<KeptProductCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- ordinary users ----

// Machines as ordinary users have them. Every run ends with 0, the product
// is complete and the store started.
struct OrdinaryCase {
  const char* name;
  std::function<void(Trial&)> stage;  // the machine before the last run
  std::function<int(Trial&)> run;     // the last run; its exit code
  std::wstring install_path;
  std::wstring temp = kDefaultTemp;  // where the log lies
};

int FreshSilentInstall(Trial& t) { return t.Run({"--engine-type=1"}); }

void ExpectComplete(Trial& t, const std::wstring& install_path) {
  EXPECT_EQ(t.InstallPath(), install_path);
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kAppKey, L"Version", L""), kVersion);
  for (const wchar_t* file : {L"VeltrisStore.exe", L"store_ui_dll.dll", L"Veltris.exe"}) {
    EXPECT_TRUE(fs::exists(t.Host(install_path + L"\\Application\\" + kVersion + L"\\" + file))) << WideToUtf8(file);
  }
}

// Moves the user's temporary folder, or the whole profile, to D:.
void MoveToD(Trial& t, bool whole_profile) {
  t.StageOtherDriveD();
  t.machine().Update([whole_profile](json& j) {
    if (whole_profile) {
      j["environment"] = {{"USERPROFILE", "D:\\Users\\User"},
                          {"APPDATA", "D:\\Users\\User\\AppData\\Roaming"},
                          {"LOCALAPPDATA", "D:\\Users\\User\\AppData\\Local"},
                          {"TEMP", "D:\\Users\\User\\AppData\\Local\\Temp"},
                          {"TMP", "D:\\Users\\User\\AppData\\Local\\Temp"}};
      j["windows"]["shell_folders"] = {{"40", "D:\\Users\\User"},
                                       {"26", "D:\\Users\\User\\AppData\\Roaming"},
                                       {"28", "D:\\Users\\User\\AppData\\Local"},
                                       {"0", "D:\\Users\\User\\Desktop"},
                                       {"16", "D:\\Users\\User\\Desktop"}};
    } else {
      j["environment"] = {{"TEMP", "D:\\Temp"}, {"TMP", "D:\\Temp"}};
    }
  });
  for (const wchar_t* folder : {L"D:\\Temp", L"D:\\Users\\User\\AppData\\Local\\Temp",
                                L"D:\\Users\\User\\AppData\\Roaming", L"D:\\Users\\User\\Desktop"}) {
    fs::create_directories(t.Host(folder));
  }
}

const OrdinaryCase kOrdinaryCases[] = {
    {"FreshSilentInstallOnC", [](Trial&) {}, FreshSilentInstall, L"C:\\Program Files\\Morvane\\Veltris"},
    {"FreshSilentInstallOnBestDriveD", [](Trial& t) { t.StageBestDriveD(); }, FreshSilentInstall,
     L"D:\\Program Files\\Morvane\\Veltris"},
    {"ThroughTheWindow", [](Trial&) {},
     [](Trial& t) {
       auto program = testsupport::PlaceInstaller(t.machine(), testsupport::kInstaller, Trial::Block(0));
       testsupport::SpawnedPeer run(program, {"--engine-type=1"});
       EXPECT_EQ(windowtest::RunVwin({"wait", "veltris_install", "60"}), 0);
       EXPECT_EQ(windowtest::RunVwin({"click", "veltris_install", "authorize_option"}), 0);
       EXPECT_EQ(windowtest::RunVwin({"click", "veltris_install", "install_btn"}), 0);
       return run.Wait();
     },
     L"C:\\Program Files\\Morvane\\Veltris"},
    // TEMP on D:, as the person moved it: the elevated run keeps its log
    // there (its own temporary files in the system's temporary folder).
    {"TempOnD", [](Trial& t) { MoveToD(t, false); }, FreshSilentInstall, L"C:\\Program Files\\Morvane\\Veltris",
     L"D:\\Temp"},
    {"ProfileOnD", [](Trial& t) { MoveToD(t, true); }, FreshSilentInstall, L"C:\\Program Files\\Morvane\\Veltris",
     L"D:\\Users\\User\\AppData\\Local\\Temp"},
    {"ReRun",
     [](Trial& t) {
       ASSERT_EQ(t.Run({"--engine-type=1"}), 0) << t.Log();
       ASSERT_TRUE(t.StoreStarted(1));
       t.StopStores();
     },
     [](Trial& t) { return t.Run(); }, L"C:\\Program Files\\Morvane\\Veltris"},
    {"DownloadOnlyNotElevatedOnDThenAnInstall",
     [](Trial& t) {
       t.StageBestDriveD();
       t.machine().Update([](json& j) { j["elevated"] = false; });
       ASSERT_EQ(t.Run({"--install-action=1", "--sdk-product=Tolvern"}), 0) << t.Log();
       ASSERT_TRUE(fs::exists(t.Host(L"D:\\Program Files\\Morvane\\VeltrisData\\Component")));
       t.machine().Update([](json& j) { j["elevated"] = true; });
     },
     FreshSilentInstall, L"D:\\Program Files\\Morvane\\Veltris"},
    // An administrator moved the installed product to D:\Moved, a folder
    // only administrators can change, and left a link in Program Files.
    {"ProductAnAdministratorMovedBehindALink",
     [](Trial& t) {
       ASSERT_EQ(t.Run({"--engine-type=1"}), 0) << t.Log();
       ASSERT_TRUE(t.StoreStarted(1));
       t.StopStores();
       t.StageOtherDriveD();
       t.machine().Update([](json& j) {
         j["admin_only_folders"] = {"D:\\Moved"};
         j["owners"] = {{"D:\\Moved", "Administrators"}};
       });
       fs::create_directories(t.Host(L"D:\\Moved"));
       fs::rename(t.Host(L"C:\\Program Files\\Morvane"), t.Host(L"D:\\Moved\\Morvane"));
       fs::create_directory_symlink(t.Host(L"D:\\Moved\\Morvane"), t.Host(L"C:\\Program Files\\Morvane"));
       ASSERT_TRUE(platform::OnlyAdministratorsCanChange(L"D:\\Moved\\Morvane"));
     },
     [](Trial& t) { return t.Run(); }, L"C:\\Program Files\\Morvane\\Veltris"},
};

void PrintTo(const OrdinaryCase& c, std::ostream* os) { *os << c.name; }

class OrdinaryUsersTest : public ::testing::TestWithParam<OrdinaryCase> {};

TEST_P(OrdinaryUsersTest, InstallCompletelyAndStartTheStore) {
  const OrdinaryCase& c = GetParam();
  Trial t;
  c.stage(t);
  if (::testing::Test::HasFatalFailure()) return;
  const std::size_t starts = t.StoreStarts();
  ASSERT_EQ(c.run(t), 0) << t.Log(c.temp);
  ExpectComplete(t, c.install_path);
  EXPECT_NE(t.Log(c.temp).find("log start"), std::string::npos) << "the log lies in the user's TEMP";
  EXPECT_TRUE(t.StoreStarted(starts + 1)) << "the store started\n" << t.Log(c.temp);
  EXPECT_EQ(t.ForeignStarts(), 0);
}

INSTANTIATE_TEST_SUITE_P(Machines, OrdinaryUsersTest, ::testing::ValuesIn(kOrdinaryCases),
                         [](const ::testing::TestParamInfo<OrdinaryCase>& info) {
                           return std::string(info.param.name);
                         });

// A user's program puts the separate-copy mark beside the installer in
// Downloads of an installed product: the re-run takes the normal layout, so
// no second product key is made and the product stays as it is.
TEST(SeparateCopyMarkTest, AMarkBesideTheInstallerInDownloadsIsNotTaken) {
  Trial t;
  ASSERT_EQ(t.Run({"--engine-type=1"}), 0) << t.Log();
  ASSERT_TRUE(t.StoreStarted(1));
  t.StopStores();
  const racetest::Picture product = racetest::Take(t.Host(L"C:\\Program Files\\Morvane\\Veltris\\Application"));
  ASSERT_TRUE(t.Plant(L"C:\\Users\\User\\Downloads\\dist_nb.dll", "mark"));
  EXPECT_EQ(t.Run(), 0) << t.Log();
  EXPECT_TRUE(t.Logged("dist_nb.dll beside the program in C:\\Users\\User\\Downloads, a folder users can change"));
  EXPECT_TRUE(t.StoreStarted(2)) << t.Log();
  HKEY key = nullptr;
  ASSERT_EQ(platform::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane", 0, KEY_READ, &key), ERROR_SUCCESS);
  std::vector<std::wstring> keys;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD chars = 256;
    if (platform::RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    keys.emplace_back(name, chars);
  }
  platform::RegCloseKey(key);
  EXPECT_EQ(keys, std::vector<std::wstring>{L"Veltris"}) << "no second product key";
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kAppKey, L"Version", L""), kVersion);
  EXPECT_EQ(racetest::Take(t.Host(L"C:\\Program Files\\Morvane\\Veltris\\Application")), product);
}

}  // namespace
}  // namespace ownedroots
