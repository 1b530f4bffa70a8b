// Whole installs of a product an administrator moved with a link: the
// install (or data) folder at "C:\Program Files\Morvane" is an
// administrator's link to "D:\Shared\...". A user's program (a process of
// the machine started not elevated, tests/support/peers/path_racer) renames
// "D:\Shared" aside and puts a link to another product's admin-only folder in
// its place, before the first install or between two runs: nothing is
// installed there, nothing of the other product changes, and the job is
// refused with code 5 (native 681). Where the whole way is only
// administrators' to change, the product installs there. And an
// administrator's link inside a component's folder goes with the folder's
// clearing: the install goes on, the link's target unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/windows_path.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "tests/support/install_trial.h"
#include "tests/support/product_paths.h"
#include "tests/support/race_support.h"
#include "tests/support/temp_machine.h"

namespace movedproduct {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::WideToUtf8;

constexpr wchar_t kMorvane[] = L"C:\\Program Files\\Morvane";
constexpr wchar_t kOther[] = L"C:\\Program Files\\OtherVendor";
constexpr wchar_t kShared[] = L"D:\\Shared";
constexpr wchar_t kVersion[] = L"5.2.0.17";

// One machine of one trial (tests/support/install_trial.h) with drives C:
// and D: (C: stays the default), and another product in
// "C:\Program Files\OtherVendor" laid out as this one.
class Trial : public testsupport::InstallTrial {
 public:
  Trial() : InstallTrial(Setup()) {
    machine_.Update([](json& j) { j["drives"].push_back({{"letter", "D"}, {"free_bytes", 1LL << 30}}); });
    fs::create_directories(machine_.root() / "drive_d");
    // Made elevated, as an administrator makes them.
    EXPECT_TRUE(platform::CreateDirectoryW(L"C:\\Program Files", nullptr) ||
                platform::GetLastError() == ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(platform::CreateDirectoryW(kMorvane, platform::AdminOnlyFolderSecurity()));
    EXPECT_TRUE(platform::CreateDirectoryW(kOther, platform::AdminOnlyFolderSecurity()));
    machine_.WriteFile(std::wstring(kOther) + L"\\Veltris\\Application\\VeltrisLauncher.exe", "the other product's");
    machine_.WriteFile(std::wstring(kOther) + L"\\VeltrisData\\Component\\Veltris\\other_products_file.dat",
                       "the other product's");
  }

  static testsupport::MachineSetup Setup() {
    testsupport::MachineSetup desc;
    desc.time_scale = 0.01;
    desc.extra["processor"] = {{"active_count", 1}};
    return desc;
  }
};

enum class When { kBeforeTheFirstInstall, kBetweenTwoRuns };

struct MovedCase {
  const char* name;
  const wchar_t* moved;  // "Veltris" or "VeltrisData": the folder the administrator moved
  When when;
};

void PrintTo(const MovedCase& c, std::ostream* os) { *os << c.name; }

class UsersLinkOnTheWayTest : public ::testing::TestWithParam<MovedCase> {};

// "D:\Shared" is an ordinary folder of the second drive (an administrator
// made it; it inherits the drive root's "users can change"); the
// administrator's link leads to "D:\Shared\<folder>", made admin-only. The
// user's program renames "D:\Shared" aside and makes it a link to the other
// product's folder, which holds a folder of the same name. Every run is
// refused with code 5 and the log names the link and 681; the other
// product's folder, the user's link and the administrator's link are as
// they were.
TEST_P(UsersLinkOnTheWayTest, NothingIsInstalledThereAndTheJobIsRefused) {
  const MovedCase& c = GetParam();
  const int trials = racetest::Trials(5);
  racetest::Tally tally;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(std::string(c.name) + " trial " + std::to_string(trial));
    Trial t;
    const std::wstring link = std::wstring(kMorvane) + L"\\" + c.moved;
    const std::wstring target = std::wstring(kShared) + L"\\" + c.moved;
    ASSERT_TRUE(platform::CreateDirectoryW(kShared, nullptr));
    ASSERT_TRUE(platform::CreateDirectoryW(target.c_str(), platform::AdminOnlyFolderSecurity()));
    ASSERT_TRUE(platform::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY));
    const racetest::Picture other = racetest::Take(t.Host(kOther));
    auto rename_and_link = [&t] {
      const std::string swapped = t.User("replace-folder-link", kShared, kOther);
      EXPECT_TRUE(Trial::Did(swapped)) << "a user's program can change D:\\Shared: " << swapped;
    };
    std::vector<int> codes;
    if (c.when == When::kBeforeTheFirstInstall) rename_and_link();
    codes.push_back(t.Run({"--engine-type=1"}));
    if (c.when == When::kBetweenTwoRuns) {
      rename_and_link();
      codes.push_back(t.Run({"--engine-type=1"}));
    }
    t.StopStores();
    for (const int code : codes) {
      ++tally.trials;
      ++(code == 0 ? tally.installs : tally.refusals);
      EXPECT_EQ(code, 5) << t.Log();
    }
    const std::string folder = std::wstring(c.moved) == L"Veltris" ? "the install folder " : "the data folder ";
    EXPECT_TRUE(t.Logged(folder + WideToUtf8(link) +
                         " is an administrator's link, not followed: D:\\Shared, a link in a folder users can "
                         "change, error 681"))
        << t.Log();
    racetest::CountChanges(other, racetest::Take(t.Host(kOther)), &tally);
    EXPECT_TRUE(fs::is_symlink(t.Host(kShared))) << "the user's link stays";
    EXPECT_TRUE(fs::is_symlink(t.Host(link))) << "the administrator's link stays";
    EXPECT_TRUE(fs::is_empty(t.Host(std::wstring(kShared) + L".away\\" + c.moved))) << "nothing installed there";
  }
  tally.Print(std::string("UsersLinkOnTheWay") + c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Moved, UsersLinkOnTheWayTest,
    ::testing::Values(MovedCase{"InstallFolderBeforeTheFirstInstall", L"Veltris", When::kBeforeTheFirstInstall},
                      MovedCase{"InstallFolderBetweenTwoRuns", L"Veltris", When::kBetweenTwoRuns},
                      MovedCase{"DataFolderBeforeTheFirstInstall", L"VeltrisData", When::kBeforeTheFirstInstall},
                      MovedCase{"DataFolderBetweenTwoRuns", L"VeltrisData", When::kBetweenTwoRuns}),
    [](const ::testing::TestParamInfo<MovedCase>& info) { return std::string(info.param.name); });

// The control: "D:\Shared" admin-only and Administrators', as an
// administrator who moves the product with a link makes the whole way. The
// user's program cannot rename it; the product installs there, a second run
// changes nothing, and nothing changes elsewhere.
TEST(AdminOnlyWayTest, TheMovedProductInstallsThere) {
  for (const wchar_t* moved : {L"Veltris", L"VeltrisData"}) {
    SCOPED_TRACE(WideToUtf8(moved));
    Trial t;
    const std::wstring link = std::wstring(kMorvane) + L"\\" + moved;
    const std::wstring target = std::wstring(kShared) + L"\\" + moved;
    ASSERT_TRUE(platform::CreateDirectoryW(kShared, platform::AdminOnlyFolderSecurity()));
    ASSERT_TRUE(platform::CreateDirectoryW(target.c_str(), platform::AdminOnlyFolderSecurity()));
    ASSERT_TRUE(platform::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY));
    const racetest::Picture other = racetest::Take(t.Host(kOther));
    const std::string swapped = t.User("replace-folder-link", kShared, kOther);
    EXPECT_FALSE(Trial::Did(swapped)) << swapped;
    EXPECT_FALSE(fs::is_symlink(t.Host(kShared)));
    ASSERT_EQ(t.Run({"--engine-type=1"}), 0) << t.Log();
    t.StopStores();
    EXPECT_EQ(t.InstallPath(), L"C:\\Program Files\\Morvane\\Veltris");
    const std::wstring landed = std::wstring(moved) == L"Veltris"
                                    ? target + L"\\Application\\" + kVersion + L"\\VeltrisStore.exe"
                                    : target + L"\\Component\\Veltris\\Setup.exe";
    EXPECT_TRUE(fs::exists(t.Host(landed))) << WideToUtf8(landed);
    const racetest::Picture installed = racetest::Take(t.Host(target));
    EXPECT_EQ(t.Run(), 0) << t.Log();
    t.StopStores();
    racetest::Tally tally;
    racetest::CountChanges(other, racetest::Take(t.Host(kOther)), &tally);
    EXPECT_TRUE(fs::is_symlink(t.Host(link)));
    EXPECT_EQ(racetest::Take(t.Host(target)).size(), installed.size()) << "the re-run installs nothing again";
  }
}

// A refusal's line names the folder it is about (the install or the data
// folder) and says where the administrator's link lies: at the folder
// itself, inside it, or inside the place the folder leads to.
TEST(RefusalLineTest, SaysWhereTheLinkLies) {
  const std::wstring install = std::wstring(kMorvane) + L"\\Veltris";
  const std::wstring data = std::wstring(kMorvane) + L"\\VeltrisData";
  const struct {
    const char* what;
    std::wstring link;
    std::wstring moved_to;  // where an administrator moved the install folder with a link, if anywhere
    std::string line;
  } cases[] = {
      {"the install folder itself", install, L"",
       "the install folder C:\\Program Files\\Morvane\\Veltris is an administrator's link, not followed: "
       "C:\\Keep is not only administrators' to change, error 681"},
      {"the data folder itself", data, L"",
       "the data folder C:\\Program Files\\Morvane\\VeltrisData is an administrator's link, not followed: "
       "C:\\Keep is not only administrators' to change, error 681"},
      {"inside the install folder", install + L"\\Application\\evil", L"",
       "the install folder C:\\Program Files\\Morvane\\Veltris holds an administrator's link "
       "C:\\Program Files\\Morvane\\Veltris\\Application\\evil inside C:\\Program Files\\Morvane\\Veltris, not "
       "followed: C:\\Keep is not only administrators' to change, error 681"},
      {"inside the place the install folder leads to", L"C:\\Moved\\Veltris\\Application\\evil",
       L"C:\\Moved\\Veltris",
       "the install folder C:\\Program Files\\Morvane\\Veltris holds an administrator's link "
       "C:\\Moved\\Veltris\\Application\\evil inside C:\\Moved\\Veltris, not followed: C:\\Keep is not only "
       "administrators' to change, error 681"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Trial t;
    t.machine().WriteFile(L"C:\\Keep\\notes.txt", "kept");
    if (!c.moved_to.empty()) {
      // The whole way there only administrators' to change.
      for (const std::wstring& way : {PathParent(c.moved_to), c.moved_to}) {
        ASSERT_TRUE(platform::CreateDirectoryW(way.c_str(), platform::AdminOnlyFolderSecurity())) << WideToUtf8(way);
      }
      ASSERT_TRUE(platform::CreateSymbolicLinkW(install.c_str(), c.moved_to.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY));
    }
    if (c.link != install && c.link != data) {
      const std::wstring application = PathParent(c.link);
      if (c.moved_to.empty()) {
        ASSERT_TRUE(platform::CreateDirectoryW(install.c_str(), nullptr));
      }
      ASSERT_TRUE(platform::CreateDirectoryW(application.c_str(), nullptr)) << WideToUtf8(application);
    }
    ASSERT_TRUE(platform::CreateSymbolicLinkW(c.link.c_str(), L"C:\\Keep", SYMBOLIC_LINK_FLAG_DIRECTORY));
    const racetest::Picture before = racetest::Take(t.Host(L"C:\\Keep"));
    EXPECT_EQ(t.Run({"--engine-type=1"}), 5) << t.Log();
    EXPECT_TRUE(t.Logged(c.line)) << t.Log();
    racetest::Tally tally;
    racetest::CountChanges(before, racetest::Take(t.Host(L"C:\\Keep")), &tally);
  }
}

// A refusal at the install folder's link names the reason that held: a
// chain of 32 administrators' links (every folder admin-only) is refused as
// a chain past the 31 links a way may pass through, not as a folder users
// can change.
TEST(RefusalLineTest, SaysTheReasonThatHeld) {
  const std::wstring install = std::wstring(kMorvane) + L"\\Veltris";
  Trial t;
  ASSERT_TRUE(platform::CreateDirectoryW(L"C:\\Links", platform::AdminOnlyFolderSecurity()));
  ASSERT_TRUE(platform::CreateDirectoryW(L"C:\\Links\\End", platform::AdminOnlyFolderSecurity()));
  std::wstring next = L"C:\\Links\\End";
  for (int k = 31; k >= 1; --k) {
    const std::wstring link = L"C:\\Links\\L" + std::to_wstring(k);
    ASSERT_TRUE(platform::CreateSymbolicLinkW(link.c_str(), next.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY));
    next = link;
  }
  ASSERT_TRUE(platform::CreateSymbolicLinkW(install.c_str(), next.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY));
  EXPECT_EQ(t.Run({"--engine-type=1"}), 5) << t.Log();
  EXPECT_TRUE(t.Logged("the install folder C:\\Program Files\\Morvane\\Veltris is an administrator's link, not "
                       "followed: C:\\Links\\L31, link 32 of a chain, past the 31 links a way may pass through"))
      << t.Log();
  EXPECT_FALSE(t.Logged("is not only administrators' to change, error")) << t.Log();
}

// An administrator's link inside a component's folder
// ("...\VeltrisData\Component\Veltris\evil", left from an earlier product) to a folder users
// can write, to the user's Documents or to an admin-only folder: the install
// empties the folder before it unpacks, the link goes as a link (one line
// says so), the install completes, and what it led to is unchanged.
TEST(ComponentFolderLinkTest, TheLinkGoesAndTheInstallCompletes) {
  const struct {
    const char* what;
    std::wstring target;
    bool admin_only;
  } cases[] = {
      {"a folder users can write", L"C:\\Keep", false},
      {"the user's Documents", L"C:\\Users\\User\\Documents", false},
      {"an admin-only folder", L"C:\\Secure", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Trial t;
    if (c.admin_only) {
      ASSERT_TRUE(platform::CreateDirectoryW(c.target.c_str(), platform::AdminOnlyFolderSecurity()));
    }
    t.machine().WriteFile(c.target + L"\\Setup.exe", "kept");
    t.machine().WriteFile(c.target + L"\\notes.txt", "kept");
    const std::wstring folder = std::wstring(kMorvane) + L"\\VeltrisData\\Component\\Veltris";
    for (const std::wstring& way : {std::wstring(kMorvane) + L"\\VeltrisData", PathParent(folder), folder}) {
      ASSERT_TRUE(platform::CreateDirectoryW(way.c_str(), nullptr)) << WideToUtf8(way);
    }
    const std::wstring link = folder + L"\\evil";
    ASSERT_TRUE(platform::CreateSymbolicLinkW(link.c_str(), c.target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY));
    const racetest::Picture before = racetest::Take(t.Host(c.target));
    EXPECT_EQ(t.Run({"--engine-type=1"}), 0) << t.Log();
    t.StopStores();
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.Host(link)))) << "the link is gone";
    // Its removal is said once.
    const std::string line = "a link stood at " + WideToUtf8(link) + " in the component folder " +
                             WideToUtf8(folder) + ": removed as a link, what it leads to left as it is";
    const std::string log = t.Log();
    std::size_t lines = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_TRUE(fs::exists(t.Host(folder + L"\\Setup.exe")));
    racetest::Tally tally;
    racetest::CountChanges(before, racetest::Take(t.Host(c.target)), &tally);
  }
}

}  // namespace
}  // namespace movedproduct
