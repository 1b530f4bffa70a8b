// vpath answers where a Windows path of the machine lies on the host, with
// the machine's own environment (the staged user), as the run script asks,
// and who owns what lies there and may change it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

// The code stays -1 unless Wait returns one.
struct Answer {
  int code = -1;
  std::vector<std::string> lines;
};

// Collects every stdout line, then waits, so the exit code is known only after output ends.
Answer Vpath(const std::vector<std::string>& args) {
  testsupport::SpawnedPeer peer(testsupport::BuiltProgram("tools/vpath"), args);
  Answer a;
  while (auto line = peer.ReadLine()) a.lines.push_back(*line);
  a.code = peer.Wait();
  return a;
}

TEST(VpathTest, HostPathsFollowTheStagedUser) {
  testsupport::TempMachine machine;
  // The staged user name decides where %TEMP% and %USERPROFILE% expand: with Ada, %TEMP% maps to
  // drive_c/Users/Ada/AppData/Local/Temp under the machine root.
  machine.Update([](nlohmann::json& j) { j["windows"]["user_name"] = "Ada"; });
  auto log = Vpath({"host", "%TEMP%\\Morvane\\Veltris\\veltris_install.log"});
  EXPECT_EQ(log.code, 0);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            (machine.root() / "drive_c/Users/Ada/AppData/Local/Temp/Morvane/Veltris/veltris_install.log").string());
  auto downloads = Vpath({"host", "%USERPROFILE%\\Downloads\\VeltrisInstaller.exe"});
  ASSERT_EQ(downloads.lines.size(), 1u);
  EXPECT_EQ(downloads.lines[0], (machine.root() / "drive_c/Users/Ada/Downloads/VeltrisInstaller.exe").string());

  // A UNC path has no host location and gives 1; a missing path argument gives 2.
  EXPECT_EQ(Vpath({"host", "\\\\server\\share\\x"}).code, 1);
  EXPECT_EQ(Vpath({"host"}).code, 2);
}

TEST(VpathTest, OwnerShowsTheOwnerTheRightsAndWhetherOnlyAdministratorsCanChangeIt) {
  testsupport::TempMachine machine;
  machine.Update([](nlohmann::json& j) { j["windows"]["user_name"] = "Ada"; });
  machine.WriteFile(L"C:\\Program Files\\App\\tool.exe", "x");
  machine.WriteFile(L"C:\\Program Files\\App\\user.exe", "x");
  // user.exe lies under Program Files but is owned by Ada, so its rights read admin-only while its
  // owner still lets a user change it.
  ASSERT_TRUE(platform::SetFileOwner(L"C:\\Program Files\\App\\user.exe", L"Ada"));
  machine.WriteFile(L"C:\\Users\\Ada\\Documents\\note.txt", "x");
  // A file's rights are those of the folder it really lies in, wherever the
  // path names it from, and however long that folder's path is.
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\Users\\Ada\\Documents\\App", L"C:\\Program Files\\App",
                                            SYMBOLIC_LINK_FLAG_DIRECTORY));
  // The two links point in opposite directions, so a path through either one resolves into the
  // other tree.
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\Program Files\\App\\Notes", L"C:\\Users\\Ada\\Documents",
                                            SYMBOLIC_LINK_FLAG_DIRECTORY));
  std::wstring deep = L"C:\\Users\\Ada\\Documents";
  while (deep.size() < 1200) deep += L"\\" + std::wstring(100, L'd');
  machine.WriteFile(deep + L"\\deep.txt", "x");
  struct Case {
    std::string path;
    std::vector<std::string> lines;
  };
  const std::string trusted_installer =
      "owner: TrustedInstaller (" + platform::WideToUtf8(platform::kOwnerTrustedInstaller) + ")";
  const std::string ada = "owner: Ada (" + platform::WideToUtf8(platform::UserAccount(L"Ada")) + ")";
  const std::string admins_only = "only administrators can change it: yes";
  const std::string not_admins_only = "only administrators can change it: no";
  const std::string users_could = "users could move or change it: yes";
  const std::string users_could_not = "users could move or change it: no";
  // Every case expects exactly four lines: owner, rights, whether only administrators can change
  // it, and whether users could move or change it. The paths through links get the target folder's
  // answers, so Documents\App\tool.exe reports TrustedInstaller and Program
  // Files\App\Notes\note.txt reports Ada alone.
  const std::vector<Case> cases = {
      {"C:\\Program Files\\App", {trusted_installer, "rights: admin-only", admins_only, users_could_not}},
      {"C:\\Program Files\\App\\tool.exe", {trusted_installer, "rights: admin-only", admins_only, users_could_not}},
      {"C:\\Program Files\\App\\user.exe", {ada, "rights: admin-only", not_admins_only, users_could}},
      {"%USERPROFILE%\\Documents\\note.txt", {ada, "rights: Ada alone", not_admins_only, users_could}},
      {"C:\\",
       {"owner: Administrators (S-1-5-32-544)", "rights: users can write", not_admins_only, users_could_not}},
      {"%USERPROFILE%\\Documents\\App\\tool.exe",
       {trusted_installer, "rights: admin-only", admins_only, users_could_not}},
      {"C:\\Program Files\\App\\Notes\\note.txt", {ada, "rights: Ada alone", not_admins_only, users_could}},
      {platform::WideToUtf8(deep) + "\\deep.txt", {ada, "rights: Ada alone", not_admins_only, users_could}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = Vpath({"owner", c.path});
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(answer.lines, c.lines);
  }
  // A missing file gives 1 and a missing path gives 2, as in the host command.
  EXPECT_EQ(Vpath({"owner", "C:\\Program Files\\App\\missing.exe"}).code, 1);
  EXPECT_EQ(Vpath({"owner"}).code, 2);
}

}  // namespace
