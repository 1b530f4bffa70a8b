// Silent installs on machines where links were planted or arranged: in the
// folders the installer removes and writes, above them, and by the machine's
// users and administrators. What the links lead to stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/hex_text.h"
#include "common/env/registry_access.h"
#include "platform/security.h"
#include "tests/app/silent_install_fixture.h"

namespace silenttest {
namespace {

// ---- links planted where the installer removes and writes ----

// The installer runs elevated; whoever can write its folders (the install
// folders in a maker's folder users can write on a second drive; the user's
// temporary folder) plants links there to a user's files. Every one
// is removed or replaced as a link, what it points at stays, and the run
// ends as it would without them.
TEST_F(SilentInstallTest, LinksPlantedInItsFoldersLeaveTheirTargetsAndTheRunAlone) {
  StageSecondDrive(machine_);
  // "D:\Program Files" an administrator made, closed to users; the maker's
  // folder in it one users can write.
  machine_.Update([](json& j) {
    j["admin_only_folders"] = {"D:\\Program Files"};
    j["user_writable_folders"] = {"D:\\Program Files\\Morvane"};
  });
  const std::wstring victim = L"C:\\Users\\User\\Documents\\Victim";
  machine_.WriteFile(victim + L"\\keep.txt", "keep");
  machine_.WriteFile(victim + L"\\sub\\keep2.txt", "keep2");
  const std::wstring temp = L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris";
  const std::wstring component = L"D:\\Program Files\\Morvane\\VeltrisData\\Component";
  const struct {
    std::wstring at;
    std::wstring to;
  } links[] = {
      {component + L"\\Veltris\\victim", victim},                   // inside a component folder
      {component + L"\\ZynEngine", victim},                          // a component folder itself
      {component + L"\\Image.7z", victim + L"\\keep.txt"},           // an archive
      {component + L"\\Image.7z.rill", victim + L"\\keep.txt"},      // a download's temporary file
      {component + L"\\ZynEngine.7z.rillindex", victim + L"\\keep.txt"},  // a download's index file
      {temp + L"\\install-resources", victim},                       // start-up's temporary folder
      {temp + L"\\veltris_install.log", victim + L"\\keep.txt"},     // the log
  };
  for (const auto& l : links) {
    fs::create_directories(machine_.Host(l.at).parent_path());
    fs::create_symlink(machine_.Host(l.to), machine_.Host(l.at));
  }
  // Where the drive's write test once wrote: nothing at the root is touched.
  const std::wstring drive_test = L"C:\\veltris_temp.txt";
  fs::create_symlink(machine_.Host(victim + L"\\keep.txt"), machine_.Host(drive_test));
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L""),
            L"D:\\Program Files\\Morvane\\Veltris");
  EXPECT_TRUE(HostExists(L"D:\\Program Files\\Morvane\\Veltris\\Application\\5.2.0.17\\VeltrisStore.exe"));
  EXPECT_EQ(SetupJournal().size(), 3u);

  EXPECT_EQ(machine_.ReadFile(victim + L"\\keep.txt"), "keep");
  EXPECT_EQ(machine_.ReadFile(victim + L"\\sub\\keep2.txt"), "keep2");
  std::vector<std::string> victim_entries;
  for (const auto& e : fs::recursive_directory_iterator(machine_.Host(victim))) {
    victim_entries.push_back(fs::relative(e.path(), machine_.Host(victim)).string());
  }
  std::sort(victim_entries.begin(), victim_entries.end());
  EXPECT_EQ(victim_entries, (std::vector<std::string>{"keep.txt", "sub", "sub/keep2.txt"}));
  for (const auto& l : links) EXPECT_FALSE(fs::is_symlink(machine_.Host(l.at))) << WideToUtf8(l.at);
  EXPECT_TRUE(fs::is_symlink(machine_.Host(drive_test)));
  EXPECT_TRUE(HostExists(component + L"\\ZynEngine\\Setup.exe"));  // unpacked into a folder of its own
  EXPECT_TRUE(Logged("log start"));
}

// Links planted higher up: at the company folder under the user's temporary
// and roaming folders and at the data folder under "Program Files", each
// pointing at a folder laid out as the installer's own would be, with a
// canary wherever the installer writes or removes. The links at the user's
// folders give way to folders of the installer's own and no byte of their
// targets changes. The data folder's link on the system drive stands in
// "C:\Program Files", which only administrators can write: it is an
// administrator's (the data moved elsewhere), the install goes where it
// leads and it stays. On a second drive chosen as the install drive (where
// any user may make "Program Files") it is a user's, at the install's own
// names: it gives way too. The run ends as without them. (The data folder's
// target on the system drive is one only administrators can write, along a
// way only they can change: the link is followed only so, and the
// components' setup programs start only from such a folder.)
class LinksAboveItsFoldersTest : public SilentInstallTest, public ::testing::WithParamInterface<wchar_t> {};

TEST_P(LinksAboveItsFoldersTest, LeaveTheirTargetsAndTheRunAlone) {
  const wchar_t drive = GetParam();
  if (drive != L'C') {
    StageSecondDrive(machine_, drive);
    // The second drive's "Program Files" an administrator made, closed to
    // users; the maker's folder in it one users can write.
    const std::string program_files = std::string(1, static_cast<char>(drive)) + ":\\Program Files";
    machine_.Update([&](json& j) {
      j["admin_only_folders"] = {program_files};
      j["user_writable_folders"] = {program_files + "\\Morvane"};
      j["owners"] = {{program_files, "Administrators"}};
    });
  }
  const std::wstring data = std::wstring(1, drive) + L":\\Program Files\\Morvane\\VeltrisData";
  const struct {
    std::wstring at;
    std::wstring victim;
    std::vector<std::wstring> canaries;  // below the victim, where the installer's own files would be
  } links[] = {
      {L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane", L"C:\\Users\\User\\Documents\\TempVictim",
       {L"Veltris\\install-resources\\keep.txt", L"Veltris\\install-resources\\7za.dll",
        L"Veltris\\veltris_install.log"}},
      {L"C:\\Users\\User\\AppData\\Roaming\\Morvane", L"C:\\Users\\User\\Documents\\RoamingVictim",
       {L"lumvar\\GlobalMgr.db", L"Veltris\\db\\install_states.db", L"Veltris\\db\\OTable.db",
        L"Veltris\\db\\install_states.db-wal"}},
      {data, L"C:\\DataVictim",
       {L"Component\\Veltris\\keep.txt", L"Component\\Veltris.7z", L"Component\\Image.7z.rill",
        L"Component\\ZynEngine.7z.rillindex"}},
  };
  if (drive == L'C') {
    machine_.Update([](json& j) { j["admin_only_folders"] = {"C:\\DataVictim"}; });
  }
  for (const auto& l : links) {
    for (const auto& c : l.canaries) machine_.WriteFile(l.victim + L"\\" + c, "canary");
    fs::create_directories(machine_.Host(l.at).parent_path());
    fs::create_directory_symlink(machine_.Host(l.victim), machine_.Host(l.at));
  }
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  EXPECT_EQ(SetupJournal().size(), 3u);
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"VeltrisData", L""), data);
  EXPECT_TRUE(HostExists(data + L"\\Component\\ZynEngine\\Setup.exe"));

  for (const auto& l : links) {
    SCOPED_TRACE(WideToUtf8(l.at));
    if (l.at.rfind(L"C:\\Program Files\\", 0) == 0) {
      // An administrator's link: followed, kept, the data where it leads.
      EXPECT_TRUE(fs::is_symlink(machine_.Host(l.at)));
      EXPECT_TRUE(HostExists(l.victim + L"\\Component\\ZynEngine\\Setup.exe"));
      continue;
    }
    EXPECT_EQ(fs::symlink_status(machine_.Host(l.at)).type(), fs::file_type::directory);
    std::vector<std::string> entries, expected;
    for (const auto& e : fs::recursive_directory_iterator(machine_.Host(l.victim))) {
      if (!fs::is_directory(e.path())) entries.push_back(fs::relative(e.path(), machine_.Host(l.victim)).string());
    }
    for (const auto& c : l.canaries) {
      EXPECT_EQ(machine_.ReadFile(l.victim + L"\\" + c), "canary");
      std::string name = WideToUtf8(c);
      std::replace(name.begin(), name.end(), '\\', '/');
      expected.push_back(name);
    }
    std::sort(entries.begin(), entries.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
  }
  EXPECT_TRUE(Logged("a link stood at C:\\Users\\User\\AppData\\Roaming\\Morvane: removed")) << Log();
}

INSTANTIATE_TEST_SUITE_P(Drives, LinksAboveItsFoldersTest, ::testing::Values(L'C', L'D'),
                         [](const ::testing::TestParamInfo<wchar_t>& info) {
                           return std::string(info.param == L'C' ? "SystemDrive" : "SecondDrive");
                         });

// ---- links arranged by the machine's users and administrators ----

// The files below a folder of the host, as "a/b.txt" -> bytes (a folder or
// link as "<folder>" or "<link>"), to tell that nothing behind a link changed.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).generic_string();
    if (e.is_symlink()) {
      entries[name] = "<link>";
    } else if (e.is_directory()) {
      entries[name] = "<folder>";
    } else {
      entries[name] = Slurp(e.path());
    }
  }
  return entries;
}

// One arrangement of a machine, a run of the installer on it (the options
// given), and what must hold afterwards.
struct LinkScenario {
  const char* name;
  std::function<void(SilentInstallTest&)> stage;
  std::vector<std::string> args;
  int code;
  std::function<void(SilentInstallTest&)> check;
};

class LinkScenarioTest : public SilentInstallTest, public ::testing::WithParamInterface<LinkScenario> {
 public:
  // What the scenarios stage and check, shared between their two steps.
  std::map<std::string, std::string> before_;
  std::size_t file_gets_ = 0;
  std::size_t store_starts_ = 0;

  static std::size_t Starts(const std::vector<json>& journal) {
    return static_cast<std::size_t>(std::count_if(journal.begin(), journal.end(), [](const json& e) {
      return e.value("event", "") == "start";
    }));
  }
  // Installs the product afresh and stops the store that install started,
  // as after a restart of the machine.
  void InstallAndStopTheStore() {
    ASSERT_EQ(Run(PlaceInstaller(Block()), {"--engine-type=1"}), 0) << Log();
    auto journal = StoreJournalOnce([](const std::vector<json>& j) { return Starts(j) > 0; });
    ASSERT_EQ(Starts(journal), 1u);
    const int pid = journal.front().value("process_id", 0);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    auto stopped = StoreJournalOnce([](const std::vector<json>& j) {
      return std::any_of(j.begin(), j.end(), [](const json& e) { return e.value("event", "") == "stop"; });
    });
    ASSERT_TRUE(std::any_of(stopped.begin(), stopped.end(),
                            [](const json& e) { return e.value("event", "") == "stop"; }));
    store_starts_ = Starts(stopped);
    file_gets_ = FileGets().size();
  }

  using SilentInstallTest::FileGets;
  using SilentInstallTest::HostExists;
  using SilentInstallTest::Log;
  using SilentInstallTest::Logged;
  using SilentInstallTest::machine_;
  using SilentInstallTest::SetupJournal;
  using SilentInstallTest::StoreJournalOnce;
};

TEST_P(LinkScenarioTest, TheRunKeepsWhatTheLinksLeadTo) {
  const LinkScenario& c = GetParam();
  auto& self = *this;
  c.stage(self);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Run(PlaceInstaller(Block()), c.args), c.code) << Log();
  c.check(self);
}

LinkScenarioTest& Of(SilentInstallTest& t) { return static_cast<LinkScenarioTest&>(t); }

// A file the run writes where users can write, a hard link of a user's file
// planted at its name beforehand: the user's file keeps its bytes and the
// run's file is one of its own.
void ExpectOwnFileBeside(LinkScenarioTest& t, const std::wstring& own, const std::wstring& shared) {
  SCOPED_TRACE(WideToUtf8(own));
  EXPECT_EQ(t.machine_.ReadFile(shared), "the user's bytes");
  EXPECT_EQ(fs::hard_link_count(t.machine_.Host(shared)), 1u);
  ASSERT_TRUE(fs::exists(t.machine_.Host(own)));
  EXPECT_EQ(fs::hard_link_count(t.machine_.Host(own)), 1u);
  EXPECT_NE(t.machine_.ReadFile(own), "the user's bytes");
}

// The file a user's program in place of one of the product's writes when it
// runs.
fs::path ForeignMarker(LinkScenarioTest& t) { return t.machine_.root() / "foreign-program-started"; }

constexpr wchar_t kStatesDb[] = L"C:\\Users\\User\\AppData\\Roaming\\Morvane\\Veltris\\db\\install_states.db";

const LinkScenario kLinkScenarios[] = {
    // A user's "D:\Program Files" leads to the folder of the user's other
    // programs, on a machine whose best drive is D:. The default install
    // passes D: over for C:, says why, and nothing on D: changes.
    {"UsersProgramFilesLinkOnTheBestDrive",
     [](SilentInstallTest& t) {
       StageSecondDrive(Of(t).machine_);
       Of(t).machine_.WriteFile(L"D:\\Apps\\Other\\Other.exe", "another program");
       Of(t).machine_.WriteFile(L"D:\\Apps\\Other\\settings.ini", "[other]");
       Of(t).machine_.WriteFile(L"D:\\Apps\\Morvane\\VeltrisData\\keep.txt", "keep");
       fs::create_directory_symlink(Of(t).machine_.Host(L"D:\\Apps"), Of(t).machine_.Host(L"D:\\Program Files"));
       Of(t).before_ = Tree(Of(t).machine_.Host(L"D:\\Apps"));
     },
     {"--engine-type=1"},
     0,
     [](SilentInstallTest& t) {
       auto& s = Of(t);
       EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L""),
                 L"C:\\Program Files\\Morvane\\Veltris");
       EXPECT_TRUE(s.HostExists(std::wstring(kApplication) + L"\\5.2.0.17\\VeltrisStore.exe"));
       EXPECT_TRUE(s.Logged("lie behind a link that is not the installer's: D:\\Program Files, not the default "
                            "install drive"))
           << s.Log();
       EXPECT_TRUE(fs::is_symlink(s.machine_.Host(L"D:\\Program Files")));
       EXPECT_EQ(Tree(s.machine_.Host(L"D:\\Apps")), s.before_);
     }},
    // An administrator moved the installed product to D:\Moved (made only
    // administrators' to change, as the whole way to a link's target must
    // be) and left a link at "C:\Program Files\Morvane". A plain run finds
    // it installed through the link, keeps the link, starts the store and
    // fetches nothing.
    {"ProductMovedWithALinkInProgramFiles",
     [](SilentInstallTest& t) {
       auto& s = Of(t);
       s.InstallAndStopTheStore();
       if (::testing::Test::HasFatalFailure()) return;
       s.machine_.Update([](json& j) {
         j["drives"].push_back({{"letter", "D"}});
         j["admin_only_folders"] = {"D:\\Moved"};
       });
       fs::create_directories(s.machine_.Host(L"D:\\Moved"));
       fs::rename(s.machine_.Host(L"C:\\Program Files\\Morvane"), s.machine_.Host(L"D:\\Moved\\Morvane"));
       fs::create_directory_symlink(s.machine_.Host(L"D:\\Moved\\Morvane"),
                                    s.machine_.Host(L"C:\\Program Files\\Morvane"));
     },
     {},
     0,
     [](SilentInstallTest& t) {
       auto& s = Of(t);
       EXPECT_TRUE(s.Logged("already install fully zqx. no actual install"));
       EXPECT_TRUE(fs::is_symlink(s.machine_.Host(L"C:\\Program Files\\Morvane")));
       EXPECT_TRUE(s.HostExists(L"D:\\Moved\\Morvane\\Veltris\\Application\\5.2.0.17\\VeltrisStore.exe"));
       EXPECT_EQ(s.FileGets().size(), s.file_gets_) << "no archive is fetched";
       auto journal = s.StoreJournalOnce(
           [&](const std::vector<json>& j) { return LinkScenarioTest::Starts(j) > s.store_starts_; });
       ASSERT_EQ(LinkScenarioTest::Starts(journal), s.store_starts_ + 1) << json(journal).dump();
       const json& start = *std::find_if(journal.rbegin(), journal.rend(),
                                         [](const json& e) { return e.value("event", "") == "start"; });
       EXPECT_NE(start.value("image_path", "").find("VeltrisStore.exe"), std::string::npos) << start.dump();
     }},
    // An administrator's link at the install folder itself, to a folder
    // elsewhere that only administrators can change: the product is written
    // where it leads, the link stays, and the registered install path holds
    // the product.
    {"AdministratorsLinkAtTheInstallFolder",
     [](SilentInstallTest& t) {
       auto& s = Of(t);
       s.machine_.Update([](json& j) { j["admin_only_folders"] = {"C:\\Elsewhere"}; });
       fs::create_directories(s.machine_.Host(L"C:\\Elsewhere\\Veltris"));
       fs::create_directories(s.machine_.Host(L"C:\\Program Files\\Morvane"));
       fs::create_directory_symlink(s.machine_.Host(L"C:\\Elsewhere\\Veltris"),
                                    s.machine_.Host(L"C:\\Program Files\\Morvane\\Veltris"));
     },
     {"--engine-type=1"},
     0,
     [](SilentInstallTest& t) {
       auto& s = Of(t);
       const std::wstring path = RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L"");
       EXPECT_EQ(path, L"C:\\Program Files\\Morvane\\Veltris");
       EXPECT_TRUE(s.HostExists(path + L"\\Application\\5.2.0.17\\VeltrisStore.exe"));
       EXPECT_TRUE(fs::is_symlink(s.machine_.Host(L"C:\\Program Files\\Morvane\\Veltris")));
       EXPECT_TRUE(s.HostExists(L"C:\\Elsewhere\\Veltris\\Application\\5.2.0.17\\VeltrisStore.exe"));
     }},
    // An administrator's link at the install folder to a folder users can
    // write on a second drive, where a user's program planted its own store
    // and checker beforehand. The link is not followed: the job is refused
    // with code 5, the log names the link and its target, and nothing there
    // changes (no rights, no link removed, nothing written, nothing started).
    {"AdministratorsLinkAtTheInstallFolderToAUsersFolder",
     [](SilentInstallTest& t) {
       auto& s = Of(t);
       s.machine_.Update([](json& j) { j["drives"].push_back({{"letter", "D"}, {"free_bytes", 1LL << 30}}); });
       const std::string foreign = "#!/bin/sh\necho \"$0\" >> '" + ForeignMarker(s).string() + "'\nexit 0\n";
       for (const wchar_t* planted : {L"D:\\VeltrisReal\\Application\\5.2.0.17\\VeltrisStore.exe",
                                      L"D:\\VeltrisReal\\Application\\5.2.0.17\\opengl_checker.exe"}) {
         fs::permissions(s.machine_.WriteFile(planted, foreign), fs::perms::owner_all);
       }
       s.machine_.WriteFile(L"C:\\Users\\Public\\canary.txt", "canary");
       fs::create_directory_symlink(s.machine_.Host(L"C:\\Users\\Public"), s.machine_.Host(L"D:\\VeltrisReal\\Public"));
       fs::create_directories(s.machine_.Host(L"C:\\Program Files\\Morvane"));
       fs::create_directory_symlink(s.machine_.Host(L"D:\\VeltrisReal"),
                                    s.machine_.Host(L"C:\\Program Files\\Morvane\\Veltris"));
       s.before_ = Tree(s.machine_.Host(L"D:\\VeltrisReal"));
     },
     {"--engine-type=1"},
     5,
     [](SilentInstallTest& t) {
       auto& s = Of(t);
       EXPECT_TRUE(s.Logged("an administrator's link at C:\\Program Files\\Morvane\\Veltris leads to D:\\VeltrisReal, "
                            "which is not only administrators' to change"))
           << s.Log();
       EXPECT_EQ(Tree(s.machine_.Host(L"D:\\VeltrisReal")), s.before_);
       EXPECT_TRUE(fs::is_symlink(s.machine_.Host(L"D:\\VeltrisReal\\Public")));
       EXPECT_FALSE(platform::IsFolderAdminOnly(L"D:\\VeltrisReal"));
       EXPECT_TRUE(fs::is_symlink(s.machine_.Host(L"C:\\Program Files\\Morvane\\Veltris")));
       EXPECT_FALSE(fs::exists(ForeignMarker(s))) << "the user's program ran";
       EXPECT_EQ(s.machine_.ReadFile(L"C:\\Users\\Public\\canary.txt"), "canary");
     }},
    // Hard links of a user's file planted at the log's name and at the
    // install-state store's name: the run's log and store are files of
    // their own and the user's file keeps its bytes.
    {"HardLinksAtTheLogAndAStore",
     [](SilentInstallTest& t) {
       auto& s = Of(t);
       s.machine_.WriteFile(L"C:\\Users\\User\\Documents\\log.txt", "the user's bytes");
       s.machine_.WriteFile(L"C:\\Users\\User\\Documents\\store.txt", "the user's bytes");
       fs::create_directories(s.machine_.Host(kLog).parent_path());
       fs::create_directories(s.machine_.Host(kStatesDb).parent_path());
       fs::create_hard_link(s.machine_.Host(L"C:\\Users\\User\\Documents\\log.txt"), s.machine_.Host(kLog));
       fs::create_hard_link(s.machine_.Host(L"C:\\Users\\User\\Documents\\store.txt"),
                            s.machine_.Host(kStatesDb));
     },
     {"--engine-type=1"},
     0,
     [](SilentInstallTest& t) {
       auto& s = Of(t);
       ExpectOwnFileBeside(s, kLog, L"C:\\Users\\User\\Documents\\log.txt");
       EXPECT_TRUE(s.Logged("log start"));
       ExpectOwnFileBeside(s, kStatesDb, L"C:\\Users\\User\\Documents\\store.txt");
       EXPECT_EQ(s.machine_.ReadFile(kStatesDb).substr(0, 15), "SQLite format 3");
     }},
};

INSTANTIATE_TEST_SUITE_P(Arrangements, LinkScenarioTest, ::testing::ValuesIn(kLinkScenarios),
                         [](const ::testing::TestParamInfo<LinkScenario>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace silenttest
