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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/process/trusted_start.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "src/diagnosis/diagnosis.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/host_files.h"
#include "tests/support/installer_runs.h"
#include "tests/support/installer_window_closer.h"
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

constexpr wchar_t kRacer[] = L"C:\\Users\\Public\\racer.exe";
constexpr wchar_t kStop[] = L"C:\\Users\\Public\\stop";
constexpr wchar_t kStage[] = L"C:\\Users\\Public\\stage";
constexpr wchar_t kRegsvr32[] = L"C:\\Windows\\System32\\regsvr32.exe";
constexpr wchar_t kDefaultTemp[] = L"C:\\Users\\User\\AppData\\Local\\Temp";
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

// One machine of one trial: the gateway serving the sample components, the
// report collector, the installer in the user's Downloads and the racer
// program in C:\Users\Public.
class Trial {
 public:
  explicit Trial(const testsupport::MachineSetup& setup = WindowsMachine()) : machine_(setup), gateway_(machine_) {
    MultiInst::Instance().Init(L"Veltris");
    ::setenv("VELTRIS_TOOLS", BuiltProgram("tools").c_str(), 1);
    testsupport::RouteReportHost(machine_, collector_.port());
    gateway_.Reply("/v3/pczqx_client_update", gateway_.SampleComponents().dump());
    gateway_.Reply("/vh_kfy/pczqx_get_downloader_policy",
                   R"({"msg":"SUCCESS","data":{"need_update":0,"policy_id":1,"supply_id":1,"download_url":"","md5":""}})");
    gateway_.Reply("/pc_zqx_client/pczqx_get_app_detail", R"({"code":0,"data":{}})");
    testsupport::PlaceBuiltFile(machine_, kRacer, "tests/path_racer");
    program_ = testsupport::PlaceInstaller(machine_, testsupport::kInstaller, Block());
  }
  ~Trial() { StopStores(); }

  static json Block(int install_mode = 2) {
    return {{"channel_id", 2000}, {"install_mode", install_mode}, {"app_id", "com.game"}, {"create_desktop_link", 1},
            {"create_start_menu_link", 1}};
  }

  testsupport::TempMachine& machine() { return machine_; }
  fs::path Host(std::wstring_view path) const { return machine_.Host(path); }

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

  // Runs the installer to its end; its exit code. A window it opens (a
  // product that reads as partially installed gets one) is closed at once,
  // as by a user who only started it.
  int Run(const std::vector<std::string>& args = {}) {
    testsupport::InstallerWindowCloser closer(machine_);
    testsupport::SpawnedPeer peer(program_, args);
    return peer.Wait();
  }

  // Runs the user's program once (path_racer ACTION TARGET OTHER, one
  // attempt), not elevated, to its end; its summary line.
  std::string User(const std::string& action, const std::wstring& target, const std::wstring& other = L"-") {
    const std::wstring summary = std::wstring(kStop) + L".summary";
    fs::remove(Host(kStop));
    fs::remove(Host(summary));
    const std::wstring line = std::wstring(L"\"") + kRacer + L"\" " + Utf8ToWide(action) + L" \"" + target + L"\" \"" +
                              other + L"\" \"" + kStop + L"\" 1 \"" + summary + L"\"";
    platform::STARTUPINFOW si;
    platform::PROCESS_INFORMATION pi;
    if (!platform::CreateProcessWithElevation(platform::ChildElevation::kNotElevated, kRacer, line.c_str(), FALSE, 0,
                                              nullptr, nullptr, &si, &pi)) {
      return "not started";
    }
    platform::WaitForSingleObject(pi.hProcess, INFINITE);
    platform::CloseHandle(pi.hThread);
    platform::CloseHandle(pi.hProcess);
    return fs::exists(Host(summary)) ? machine_.ReadFile(summary) : "no summary";
  }
  static bool Did(const std::string& summary) { return summary.find(" successes=1 ") != std::string::npos; }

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

  std::string Log(const std::wstring& temp = kDefaultTemp) const {
    return Slurp(Host(temp + L"\\Morvane\\Veltris\\veltris_install.log"));
  }
  bool Logged(const std::string& text, const std::wstring& temp = kDefaultTemp) const {
    return Log(temp).find(text) != std::string::npos;
  }

  std::vector<json> StoreJournal() const { return JsonLines(machine_.root() / "store_journal.jsonl"); }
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
  // Stops every store a run started, as after a restart of the machine.
  void StopStores() const {
    for (const json& e : StoreJournal()) {
      const int pid = e.value("process_id", 0);
      if (e.value("event", "") != "start" || pid <= 0) continue;
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::wstring InstallPath() const { return RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L""); }

 private:
  testsupport::TempMachine machine_;
  testsupport::GatewayPeer gateway_{machine_};
  testsupport::Collector collector_;
  fs::path program_;
  int staged_ = 0;
};

// Whether `bytes` lie, on drive `drive` ("D:\"), at a path that ends in
// `tail` (a path below a root, "Application\...\x.exe") and is not `live`:
// what a user planted, kept where its folder was moved aside.
bool KeptAside(const Trial& t, const std::wstring& drive, const std::wstring& live, const std::wstring& tail,
               const std::string& bytes) {
  std::string suffix = WideToUtf8(tail);
  std::replace(suffix.begin(), suffix.end(), '\\', '/');
  suffix = "/" + suffix;
  const fs::path live_host = t.Host(live);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(t.Host(drive), fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    const std::string p = it->path().generic_string();
    if (p.size() < suffix.size() || p.compare(p.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    if (it->path() == live_host) continue;
    if (Slurp(it->path()) == bytes) return true;
  }
  return false;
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

// On D: as best drive, the user's "D:\Program Files\Morvane" (or what of it
// the user made) is moved aside whole and made afresh: the install and the
// re-run complete, and the planted bytes lie where they were moved. Behind
// an administrator's link at the install (or data) folder to a folder the
// user made on D:, the job is refused with code 5 and nothing there changes.
// Either way the road that would use the user's files starts, loads and
// registers none of them.
TEST_P(PlantedBeforeTheFirstInstallTest, NothingOfTheUsersRunsAndEveryPlantedByteIsKept) {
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
        EXPECT_TRUE(KeptAside(t, L"D:\\", at, row.files[k].below_root, planted[k]))
            << WideToUtf8(at) << ": the planted bytes are not where the folder was moved";
        if (fs::exists(t.Host(at))) EXPECT_NE(Slurp(t.Host(at)), planted[k]) << WideToUtf8(at);
      }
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
// the install moves the folder aside, makes its own and the re-run starts
// nothing of the user's.
TEST(UsersAdminOnlyFolderTest, IsRefusedByTheDoorAndNeverTakenAsTheInstallers) {
  Trial t;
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
  EXPECT_FALSE(platform::IsAdministratorsAccount(owner)) << WideToUtf8(owner);
  EXPECT_FALSE(platform::OnlyAdministratorsCanChange(morvane.c_str()));
  {
    TrustedFile door;
    EXPECT_NE(door.Open(morvane + L"\\" + below), static_cast<DWORD>(ERROR_SUCCESS)) << "the door let it through";
  }
  ASSERT_EQ(t.Run({"--engine-type=1"}), 0) << t.Log();
  t.StoreStarted(1);
  t.StopStores();
  ASSERT_EQ(t.Run(), 0) << t.Log();
  t.StopStores();
  EXPECT_EQ(t.ForeignStarts(), 0) << t.ForeignNotes();
  EXPECT_TRUE(KeptAside(t, L"D:\\", morvane + L"\\" + below, below, checker)) << t.Log();
  EXPECT_TRUE(platform::OnlyAdministratorsCanChange(morvane.c_str())) << "the installer's own folder";
  ASSERT_TRUE(platform::GetFileOwner(morvane.c_str(), &owner));
  EXPECT_TRUE(platform::IsAdministratorsAccount(owner)) << WideToUtf8(owner);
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

}  // namespace
}  // namespace ownedroots
