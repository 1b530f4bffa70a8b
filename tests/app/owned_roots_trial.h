// What the suites of whole installs against a user's programs share
// (owned_roots_test.cc, kept_product_test.cc, ordinary_users_test.cc): one
// trial's machine with what a user's programs stage there, and what a
// victim must keep.
#pragma once

#include <gtest/gtest.h>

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

namespace ownedroots {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::Utf8ToWide;
using platform::WideToUtf8;
using testsupport::BuiltProgram;
using testsupport::Slurp;
using testsupport::kAppKey;
using testsupport::kProductKey;

constexpr const wchar_t* kRacer = testsupport::kUserProgram;
constexpr const wchar_t* kStop = testsupport::kUserStop;
constexpr wchar_t kStage[] = L"C:\\Users\\Public\\stage";
constexpr wchar_t kRegsvr32[] = L"C:\\Windows\\System32\\regsvr32.exe";
constexpr const wchar_t* kDefaultTemp = testsupport::kUserTemp;
constexpr wchar_t kVersion[] = L"5.2.0.17";

inline std::size_t LineCount(const fs::path& p) {
  std::ifstream in(p);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
  return n;
}

inline testsupport::MachineSetup WindowsMachine(int major = 10, int minor = 0, int build = 19045) {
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
inline std::vector<fs::path> MovedAsideIn(const fs::path& folder) {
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


// The product complete at `install_path`: its key, its version and its
// programs.
inline void ExpectComplete(Trial& t, const std::wstring& install_path) {
  EXPECT_EQ(t.InstallPath(), install_path);
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kAppKey, L"Version", L""), kVersion);
  for (const wchar_t* file : {L"VeltrisStore.exe", L"store_ui_dll.dll", L"Veltris.exe"}) {
    EXPECT_TRUE(fs::exists(t.Host(install_path + L"\\Application\\" + kVersion + L"\\" + file))) << WideToUtf8(file);
  }
}


}  // namespace ownedroots
