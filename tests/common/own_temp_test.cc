// The installer's own temporary folder of an elevated run: every folder from
// the system's temporary folder down to the one asked for is judged, what is
// missing is made admin-only and owned by Administrators, anything else on
// the way is not used (nothing of it changed) and the cause is said; at the
// end the run removes what it made there, and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "common/env/multi_inst.h"
#include "common/env/own_temp.h"
#include "platform/files.h"
#include "platform/security.h"
#include "platform/text.h"
#include "tests/support/temp_machine.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr wchar_t kSystemTemp[] = L"C:\\Windows\\SystemTemp";
constexpr wchar_t kMorvane[] = L"C:\\Windows\\SystemTemp\\Morvane";
constexpr wchar_t kVeltris[] = L"C:\\Windows\\SystemTemp\\Morvane\\Veltris";
constexpr wchar_t kResources[] = L"C:\\Windows\\SystemTemp\\Morvane\\Veltris\\install-resources";

class OwnTempTest : public testsupport::MachineTest {
 protected:
  OwnTempTest() { ForgetOwnTemp(); }
  ~OwnTempTest() override { ForgetOwnTemp(); }

  bool Exists(const std::wstring& path) const { return fs::exists(machine_.Host(path)); }
  bool AdminOnly(const std::wstring& path) const {
    return platform::OnlyAdministratorsCanChange(path.c_str()) != FALSE;
  }
  std::wstring Owner(const std::wstring& path) const {
    std::wstring owner;
    platform::GetFileOwner(path.c_str(), &owner);
    return owner;
  }
};

// A clean machine: each folder is made admin-only, owned by Administrators,
// the table's folders below "Veltris" too; the end takes them all away.
TEST_F(OwnTempTest, MadeAdminOnlyOnACleanMachineAndRemovedAtTheEnd) {
  const OwnTempFolder resources = OwnTempSubDir(2);
  ASSERT_TRUE(resources.ok()) << resources.cause;
  EXPECT_EQ(resources.path, kResources);
  const OwnTempFolder tips = OwnTempSubDir(1);
  ASSERT_TRUE(tips.ok()) << tips.cause;
  EXPECT_EQ(tips.path, std::wstring(kVeltris) + L"\\resources\\tips");
  EXPECT_EQ(OwnTempSubDir(0).path, std::wstring(kVeltris) + L"\\");
  for (const std::wstring& folder : {std::wstring(kMorvane), std::wstring(kVeltris), std::wstring(kResources),
                                     std::wstring(kVeltris) + L"\\resources", tips.path}) {
    EXPECT_TRUE(AdminOnly(folder)) << platform::WideToUtf8(folder);
    EXPECT_EQ(Owner(folder), platform::kOwnerAdministrators) << platform::WideToUtf8(folder);
  }
  machine_.WriteFile(std::wstring(kResources) + L"\\7za.dll", "engine");
  EXPECT_FALSE(OwnTempSubDir(9).ok());
  // Held from the check on: not even this process renames them meanwhile.
  for (const std::wstring& folder : {std::wstring(kMorvane), std::wstring(kVeltris)}) {
    EXPECT_FALSE(platform::MoveFileExW(folder.c_str(), (folder + L".other").c_str(), 0))
        << platform::WideToUtf8(folder);
  }

  RemoveWhatTheRunMadeInOwnTemp();
  EXPECT_FALSE(Exists(kMorvane));
  EXPECT_TRUE(Exists(kSystemTemp)) << "the system's folder stays";
  // Asked again, it is made again (and listed again).
  EXPECT_TRUE(OwnTempSubDir(2).ok());
  RemoveWhatTheRunMadeInOwnTemp();
  EXPECT_FALSE(Exists(kMorvane));
}

// What was there before the run stays at the end: another run's download
// in "Veltris", the folders themselves; only the table's folder this run
// made goes. A folder of the run's that was replaced meanwhile is not the
// run's any more and stays.
TEST_F(OwnTempTest, TheEndRemovesOnlyWhatTheRunMade) {
  ASSERT_TRUE(OwnTempSubDir(0).ok());
  ForgetOwnTemp();  // a new run: Morvane and Veltris are an earlier run's
  const std::wstring kept = std::wstring(kVeltris) + L"\\install_update\\0123\\VeltrisInstaller.exe";
  machine_.WriteFile(kept, "a newer installer");
  ASSERT_TRUE(OwnTempSubDir(2).ok());
  ASSERT_TRUE(OwnTempSubDir(4).ok());
  machine_.WriteFile(std::wstring(kResources) + L"\\7za.dll", "engine");
  // The cache folder the run made, renamed away and replaced by another of
  // the same name.
  const std::wstring cache = std::wstring(kVeltris) + L"\\cache";
  fs::rename(machine_.Host(cache), machine_.Host(cache + L".old"));
  machine_.WriteFile(cache + L"\\other.bin", "not the run's");

  RemoveWhatTheRunMadeInOwnTemp();
  EXPECT_FALSE(Exists(kResources));
  EXPECT_EQ(machine_.ReadFile(kept), "a newer installer");
  EXPECT_EQ(machine_.ReadFile(cache + L"\\other.bin"), "not the run's");
}

// Anything on the way that is not a folder only administrators can change
// is not used: nothing is made in it or changed, and the cause names it.
struct NotUsedCase {
  const char* name;
  json staged;                     // machine.json keys
  std::vector<std::wstring> files;  // files put there first (as the staging's owner)
  std::string cause;                // what the cause says
  bool product_folder_used = false;  // "Veltris" itself passes
};

void PrintTo(const NotUsedCase& c, std::ostream* os) { *os << c.name; }

class OwnTempNotUsedTest : public OwnTempTest, public ::testing::WithParamInterface<NotUsedCase> {};

TEST_P(OwnTempNotUsedTest, NothingThereIsUsedAndTheCauseIsSaid) {
  const NotUsedCase& c = GetParam();
  machine_.Update([&c](json& j) { j.merge_patch(c.staged); });
  for (const std::wstring& file : c.files) machine_.WriteFile(file, "the user's");
  const OwnTempFolder resources = OwnTempSubDir(2);
  EXPECT_FALSE(resources.ok()) << platform::WideToUtf8(resources.path);
  EXPECT_NE(resources.cause.find(c.cause), std::string::npos) << resources.cause;
  EXPECT_EQ(TempSubDir(2), L"");
  EXPECT_EQ(OwnTempSubDir(0).ok(), c.product_folder_used);
  for (const std::wstring& file : c.files) EXPECT_EQ(machine_.ReadFile(file), "the user's");
  if (c.files.empty() || c.files[0].rfind(kResources, 0) != 0) {
    EXPECT_FALSE(Exists(kResources)) << "nothing made in what is not used";
  }
  RemoveWhatTheRunMadeInOwnTemp();
  for (const std::wstring& file : c.files) EXPECT_EQ(machine_.ReadFile(file), "the user's");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, OwnTempNotUsedTest,
    ::testing::Values(
        NotUsedCase{"MorvaneUsersCanWriteWithAUsersVeltris",
                    {{"user_writable_folders", {"C:\\Windows\\SystemTemp\\Morvane"}},
                     {"owners", {{"C:\\Windows\\SystemTemp\\Morvane\\Veltris", "User"}}}},
                    {std::wstring(kVeltris) + L"\\notes.txt"},
                    "C:\\Windows\\SystemTemp\\Morvane is not a folder only administrators can change"},
        NotUsedCase{"AUsersVeltrisInAnAdministratorsMorvane",
                    {{"owners", {{"C:\\Windows\\SystemTemp\\Morvane\\Veltris", "User"}}}},
                    {std::wstring(kVeltris) + L"\\notes.txt"},
                    "C:\\Windows\\SystemTemp\\Morvane\\Veltris is not a folder only administrators can change"},
        NotUsedCase{"AFileAtVeltris", json::object(), {kVeltris},
                    "a file stands at C:\\Windows\\SystemTemp\\Morvane\\Veltris"},
        NotUsedCase{"InstallResourcesUsersCanWrite",
                    {{"user_writable_folders", {"C:\\Windows\\SystemTemp\\Morvane\\Veltris\\install-resources"}}},
                    {std::wstring(kResources) + L"\\7za.dll"},
                    "install-resources is not a folder only administrators can change",
                    true},
        NotUsedCase{"SystemTempUsersCanWrite",
                    {{"user_writable_folders", {"C:\\Windows\\SystemTemp"}}},
                    {std::wstring(kSystemTemp) + L"\\notes.txt"},
                    "the system's temporary folder C:\\Windows\\SystemTemp is not a folder only administrators can "
                    "change"},
        NotUsedCase{"AFileAtSystemTemp", json::object(), {kSystemTemp},
                    "the system's temporary folder C:\\Windows\\SystemTemp is not a folder only administrators can "
                    "change"}),
    [](const ::testing::TestParamInfo<NotUsedCase>& info) { return std::string(info.param.name); });

}  // namespace
