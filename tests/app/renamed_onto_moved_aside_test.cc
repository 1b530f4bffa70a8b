// Another product's folder renamed onto a name the installer moved something
// aside to. "D:\OtherVendor" is the other product's top folder, made by an
// administrator at the second drive's root (so users can change it, owner
// Administrators), holding an admin-only "App" with its files. Where the
// folder that holds what was moved aside is one users can change (the
// SDK's download-only road leaves the maker's folder so on a second drive,
// and the data folder the user's, which is moved aside whole as
// "VeltrisData.moved-..."; a product an earlier installer laid out there
// without setting rights keeps its data folder, and only its "Component" is
// moved aside as "Component.moved-..."), a user's program
// (tests/support/peers/path_racer, not elevated) renames what was moved
// aside away and renames "D:\OtherVendor" onto its name:
//  - during the job that moved it, on the install after the download-only
//    run and on the afresh repair;
//  - between two jobs, after a job whose removal of it failed (a program
//    held it open), so that the record outlives that job.
// The run's code is the one it has without the rename (0), and nothing of
// the other product is removed: the folder at the name is not the one that
// was moved, so the record entry is dropped. The controls, the same runs
// without the rename, end with nothing moved aside left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/scoped_handle.h"
#include "common/env/registry_access.h"
#include "platform/files.h"
#include "platform/security.h"
#include "platform/text.h"
#include "tests/support/install_trial.h"
#include "tests/support/other_product.h"
#include "tests/support/product_paths.h"
#include "tests/support/race_support.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace renamedontomovedaside {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::Utf8ToWide;
using platform::WideToUtf8;

constexpr wchar_t kMorvane[] = L"D:\\Program Files\\Morvane";
constexpr wchar_t kOther[] = L"D:\\OtherVendor";
constexpr wchar_t kVersion[] = L"5.2.0.17";

// The road that moves the data folder aside.
enum class Road {
  kInstallAfterDownloadOnly,  // a download-only run not elevated, then the install
  kAfreshRepair,              // a product whose folders users can change, repaired
};

class Trial : public testsupport::InstallTrial {
 public:
  Trial() : InstallTrial(Setup()) {
    StageBestDriveD();
    // A box a window might show is answered.
    machine_.Update([](json& j) { j["answers"]["message_box"]["veltris_install_messagebox"] = "cancel_btn"; });
    // The other product, as an administrator makes it.
    EXPECT_TRUE(testsupport::StageOtherProduct(machine_, kOther));
  }

  static testsupport::MachineSetup Setup() {
    testsupport::MachineSetup desc;
    desc.time_scale = 0.01;
    desc.extra["processor"] = {{"active_count", 1}};
    return desc;
  }

  // Runs the installer placed with `block` to its end, its window left to
  // itself (install_mode 1 runs its job at once and closes at the end).
  int RunWithBlock(const json& block, const std::vector<std::string>& args = {}) {
    testsupport::SpawnedPeer peer(testsupport::PlaceInstaller(machine_, testsupport::kInstaller, block), args);
    const int code = peer.Wait();
    testsupport::PlaceInstaller(machine_, testsupport::kInstaller, Block());
    return code;
  }

  // The product as the road finds it before the job that moves its data
  // folder aside.
  void StageRoad(Road road) {
    if (road == Road::kInstallAfterDownloadOnly) {
      machine_.Update([](json& j) { j["elevated"] = false; });
      ASSERT_EQ(Run({"--install-action=1", "--sdk-product=Tolvern"}), 0) << Log();
      machine_.Update([](json& j) { j["elevated"] = true; });
      // An administrator then took "D:\Program Files" and the maker's folder
      // in it over, the latter left one users can write: the install stays on
      // D:, and only the data folder the user's run made is moved aside.
      ASSERT_TRUE(platform::SetFolderAdminOnly(L"D:\\Program Files"));
      ASSERT_TRUE(platform::SetFileOwner(L"D:\\Program Files", L"Administrators"));
      ASSERT_TRUE(platform::SetFolderUsersCanWrite(kMorvane));
      ASSERT_TRUE(platform::SetFileOwner(kMorvane, L"Administrators"));
      ASSERT_FALSE(platform::OnlyAdministratorsCanChange((std::wstring(kMorvane) + L"\\VeltrisData").c_str()));
      return;
    }
    ASSERT_EQ(Run({"--engine-type=1"}), 0) << Log();
    StopStores();
    // The rights an installer that sets none leaves on a second drive.
    for (const std::wstring& folder : {std::wstring(kMorvane), std::wstring(kMorvane) + L"\\Veltris",
                                       std::wstring(kMorvane) + L"\\VeltrisData"}) {
      ASSERT_TRUE(platform::SetFolderUsersCanWrite(folder.c_str())) << WideToUtf8(folder);
      ASSERT_TRUE(platform::SetFileOwner(folder.c_str(), L"Administrators")) << WideToUtf8(folder);
    }
    LoseStoreLibrary();
  }

  // The job that moves the data folder aside.
  int RunJob(Road road) {
    return road == Road::kInstallAfterDownloadOnly ? Run({"--engine-type=1"})
                                                   : RunWithBlock(Block(1), {"--engine-type=1"});
  }

  // The store's UI library goes missing: the next run repairs.
  void LoseStoreLibrary() {
    const std::wstring library =
        std::wstring(kMorvane) + L"\\Veltris\\Application\\" + kVersion + L"\\store_ui_dll.dll";
    ASSERT_TRUE(fs::remove(Host(library)));
  }

  // What the road moves aside in the data folder's place, as a path
  // prefix: the data folder itself after the download-only run (the
  // user's), its "Component" on the afresh road.
  static std::wstring AsidePrefix(Road road) {
    return road == Road::kInstallAfterDownloadOnly ? std::wstring(kMorvane) + L"\\VeltrisData.moved-"
                                                   : std::wstring(kMorvane) + L"\\VeltrisData\\Component.moved-";
  }

  // What is moved aside at `prefix` (a path prefix, AsidePrefix), not
  // counting what the user's program renamed away.
  std::vector<std::wstring> MovedAside(const std::wstring& prefix) const {
    std::vector<std::wstring> found;
    const std::wstring folder = prefix.substr(0, prefix.rfind(L'\\'));
    const std::string leaf = WideToUtf8(prefix.substr(prefix.rfind(L'\\') + 1));
    std::error_code ec;
    for (fs::directory_iterator it(Host(folder), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind(leaf, 0) == 0 && name.find(".away") == std::string::npos) {
        found.push_back(folder + L"\\" + Utf8ToWide(name));
      }
    }
    return found;
  }
  std::vector<std::wstring> MovedAside(Road road) const { return MovedAside(AsidePrefix(road)); }
};

// The other product's files wherever its folder now is.
racetest::Picture OtherProduct(const Trial& t, const std::wstring& at) { return racetest::Take(t.Host(at)); }

struct SwapCase {
  const char* name;
  Road road;
  bool rename;  // the user's program renames the other product onto the name; else the control
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

const SwapCase kCases[] = {
    {"InstallAfterDownloadOnly", Road::kInstallAfterDownloadOnly, true},
    {"AfreshRepair", Road::kAfreshRepair, true},
    {"ControlInstallAfterDownloadOnly", Road::kInstallAfterDownloadOnly, false},
};

class RenamedDuringTheJobTest : public ::testing::TestWithParam<SwapCase> {};

TEST_P(RenamedDuringTheJobTest, NothingOfTheOtherProductIsRemoved) {
  const SwapCase& c = GetParam();
  Trial t;
  t.StageRoad(c.road);
  if (HasFatalFailure()) return;
  const racetest::Picture other = OtherProduct(t, kOther);
  ASSERT_FALSE(other.empty());
  int code = -1;
  std::string summary;
  {
    std::optional<racetest::Racer> racer;
    if (c.rename) {
      racer.emplace(t.machine(), testsupport::kUserProgram, testsupport::kUserStop, "swap-moved",
                    Trial::AsidePrefix(c.road), kOther);
    }
    code = t.RunJob(c.road);
    if (racer) summary = racer->Stop();
  }
  t.StopStores();
  EXPECT_EQ(code, 0) << t.Log();
  if (c.rename) {
    ASSERT_NE(summary.find(" successes=1 "), std::string::npos) << "the user's program renamed it: " << summary;
    EXPECT_FALSE(fs::exists(t.Host(kOther)));
    const std::vector<std::wstring> at_name = t.MovedAside(c.road);
    ASSERT_EQ(at_name.size(), 1u) << t.Log();
    EXPECT_EQ(OtherProduct(t, at_name.front()), other) << "nothing of the other product removed\n" << t.Log();
    EXPECT_TRUE(t.Logged(WideToUtf8(at_name.front()) + " is not the folder the installer moved aside there"))
        << t.Log();
  } else {
    EXPECT_TRUE(t.MovedAside(c.road).empty()) << t.Log();
    EXPECT_EQ(OtherProduct(t, kOther), other);
  }
  EXPECT_TRUE(t.MovedAside(std::wstring(kMorvane) + L"\\Veltris.moved-").empty()) << t.Log();
  EXPECT_TRUE(t.MovedAside(std::wstring(kMorvane) + L"\\Veltris\\Application.moved-").empty()) << t.Log();
  EXPECT_TRUE(fs::exists(t.Host(std::wstring(kMorvane) + L"\\Veltris\\Application\\" + kVersion +
                                L"\\store_ui_dll.dll")))
      << "the product is whole";
}

INSTANTIATE_TEST_SUITE_P(Roads, RenamedDuringTheJobTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

class RenamedBetweenJobsTest : public ::testing::TestWithParam<SwapCase> {};

// The first job's removal of the folder it moved aside fails (a program of
// the machine holds the folder open, as open files keep a folder on
// Windows), so the record outlives it. The user's program then renames the
// folder away and the other product onto its name at leisure; the next job
// (a repair) drops the record entry and removes nothing there.
TEST_P(RenamedBetweenJobsTest, NothingOfTheOtherProductIsRemoved) {
  const SwapCase& c = GetParam();
  Trial t;
  t.StageRoad(c.road);
  if (HasFatalFailure()) return;
  const racetest::Picture other = OtherProduct(t, kOther);
  int first = -1;
  {
    // Holds the folder moved aside as soon as it is there, until the job
    // ends.
    std::atomic<bool> ended{false};
    std::thread holder([&] {
      ScopedHandle held;
      while (!ended.load()) {
        if (!held) {
          const std::vector<std::wstring> aside = t.MovedAside(c.road);
          if (!aside.empty()) {
            held.reset(platform::CreateFileW(aside.front().c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    first = t.RunJob(c.road);
    ended.store(true);
    holder.join();
  }
  t.StopStores();
  EXPECT_EQ(first, 0) << t.Log();
  const std::vector<std::wstring> aside = t.MovedAside(c.road);
  ASSERT_EQ(aside.size(), 1u) << "the removal failed and the record outlives the job\n" << t.Log();
  EXPECT_TRUE(t.Logged(WideToUtf8(aside.front()) + ", moved aside by the installer, could not be removed whole"))
      << t.Log();
  if (c.rename) {
    const std::string renamed = t.User("replace-folder", aside.front(), kOther);
    ASSERT_TRUE(Trial::Did(renamed)) << renamed;
  }
  t.LoseStoreLibrary();
  EXPECT_EQ(t.RunWithBlock(Trial::Block(1), {"--engine-type=1"}), 0) << t.Log();
  t.StopStores();
  if (c.rename) {
    EXPECT_EQ(OtherProduct(t, aside.front()), other) << "nothing of the other product removed\n" << t.Log();
    EXPECT_TRUE(t.Logged(WideToUtf8(aside.front()) + " is not the folder the installer moved aside there"))
        << t.Log();
  } else {
    EXPECT_TRUE(t.MovedAside(c.road).empty()) << t.Log();
    EXPECT_TRUE(t.Logged(WideToUtf8(aside.front()) + ", moved aside by the installer, removed")) << t.Log();
    EXPECT_EQ(OtherProduct(t, kOther), other);
  }
  EXPECT_TRUE(fs::exists(t.Host(std::wstring(kMorvane) + L"\\Veltris\\Application\\" + kVersion +
                                L"\\store_ui_dll.dll")))
      << "the product is whole";
}

const SwapCase kBetweenCases[] = {
    {"InstallAfterDownloadOnly", Road::kInstallAfterDownloadOnly, true},
    {"AfreshRepair", Road::kAfreshRepair, true},
    {"ControlAfreshRepair", Road::kAfreshRepair, false},
};

INSTANTIATE_TEST_SUITE_P(Roads, RenamedBetweenJobsTest, ::testing::ValuesIn(kBetweenCases),
                         [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace renamedontomovedaside
