// The install job base: the install stage's building blocks on a test
// machine, with real component archives (tools/vpack), the engine library
// written out of this test program's resources, and recording setup
// programs.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "base/act_as_person.h"
#include "base/closed_way.h"
#include "base/file_io.h"
#include "base/scoped_handle.h"
#include "base/windows_path.h"
#include "common/env/product_settings.h"
#include "common/env/registry_access.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "src/install/install_impl.h"
#include "src/install/moved_aside.h"
#include "src/report/report_params.h"
#include "tests/install/job_harness.h"
#include "tests/support/planted_link.h"
#include "tests/support/process_log.h"
#include "common/env/installer_entries.h"

namespace {

namespace fs = std::filesystem;
using jobtest::RecordingFrontEnd;
using jobtest::TestJob;

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Morvane\\Veltris";

class InstallImplTest : public testsupport::MachineTest {
 protected:
  InstallImplTest() {
    jobtest::PrepareProduct();
    // The data folder is one only administrators can write, as the job's
    // take-over makes an install root: the components' setups start there.
    machine_.Update([](nlohmann::json& j) { j["admin_only_folders"] = {"C:\\VeltrisData"}; });
    g_config->install_config.auto_start_market = 1;
    g_config->ctrl_flags = 0;
    job_ = std::make_unique<TestJob>(front_end_);
  }

  std::shared_ptr<RecordingFrontEnd> front_end_ = std::make_shared<RecordingFrontEnd>();
  std::unique_ptr<TestJob> job_;
};

TEST_F(InstallImplTest, ComponentsAreUnpackedAndTheirOwnSetupRunsWithItsOptions) {
  auto main_comp = jobtest::StageComponent(machine_, "Veltris", kComponentTypeMain);
  auto engine = jobtest::StageComponent(machine_, "Engine", kComponentTypeEngine);
  g_config->ctrl_flags = kCtrlRelateEngine;
  g_config->install_config.auto_start_market = 0;
  // A stale file in a component folder is gone after the install.
  machine_.WriteFile(L"C:\\VeltrisData\\Component\\Engine\\stale.txt", "old");
  job_->components = {main_comp.component, engine.component};
  ASSERT_TRUE(job_->ReleaseUnzipTool());
  ASSERT_TRUE(job_->InstallComps()) << g_config->error_code();

  EXPECT_EQ(machine_.ReadFile(L"C:\\VeltrisData\\Component\\Veltris\\payload.txt"), "payload of Veltris");
  EXPECT_EQ(machine_.ReadFile(L"C:\\VeltrisData\\Component\\Engine\\payload.txt"), "payload of Engine");
  EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\VeltrisData\\Component\\Engine\\stale.txt")));

  auto main_run = testsupport::ReadStandInRecord(main_comp.setup_script);
  ASSERT_TRUE(main_run);
  EXPECT_EQ(main_run->image_path, "C:\\VeltrisData\\Component\\Veltris\\Setup.exe");
  EXPECT_EQ(main_run->arguments,
            (std::vector<std::string>{"--install", "1", "--install-engine", "1", "--no-create-desktop-link", "1",
                                      "--no-create-service", "", "--no-create-start-menu-link", "1"}));
  auto engine_run = testsupport::ReadStandInRecord(engine.setup_script);
  ASSERT_TRUE(engine_run);
  EXPECT_EQ(engine_run->image_path, "C:\\VeltrisData\\Component\\Engine\\Setup.exe");
  EXPECT_EQ(engine_run->arguments, (std::vector<std::string>{"--install", "1", "--no-create-desktop-link", "1",
                                                             "--no-create-service", "",
                                                             "--no-create-start-menu-link", "1"}));
  EXPECT_EQ(g_config->current_component(), "");

  // One installing notice per component: percent (i + 1) / n, the count.
  std::vector<InstallNotifyInfo> installing;
  for (const auto& n : front_end_->notices()) {
    if (n.code == kStateInstalling) installing.push_back(n);
  }
  ASSERT_EQ(installing.size(), 2u);
  EXPECT_EQ(installing[0].percent, 50.0);
  EXPECT_EQ(installing[1].percent, 100.0);
  EXPECT_EQ(installing[1].component_type, kComponentTypeEngine);
  EXPECT_EQ(installing[1].count, 2u);
}

TEST_F(InstallImplTest, ASetupThatFailsRecordsItsExitCode) {
  testsupport::StandInOptions failing;
  failing.exit_code = 5;
  auto engine = jobtest::StageComponent(machine_, "Engine", kComponentTypeEngine, failing);
  job_->components = {engine.component};
  ASSERT_TRUE(job_->ReleaseUnzipTool());
  EXPECT_FALSE(job_->InstallComps());
  EXPECT_EQ(g_config->error_code(), kInstSetupFailed);
  EXPECT_EQ(g_config->detail_code(0), 5);
  EXPECT_EQ(g_config->current_component(), "Engine") << "kept for the failure reports";
}

TEST_F(InstallImplTest, AMainComponentWithoutItsIconFailsWithCode9) {
  auto main_comp = jobtest::StageComponent(machine_, "Veltris", kComponentTypeMain, {}, false);
  machine_.WriteFile(L"C:\\stage\\Veltris\\VeltrisLauncher.exe", "x");
  machine_.WriteFile(L"C:\\stage\\Veltris\\Uninstall.exe", "x");
  main_comp.component.md5 = jobtest::Pack(machine_, L"C:\\stage\\Veltris", L"C:\\VeltrisData\\download\\Veltris.7z");
  job_->components = {main_comp.component};
  ASSERT_TRUE(job_->ReleaseUnzipTool());
  EXPECT_FALSE(job_->InstallComps());
  EXPECT_EQ(g_config->error_code(), kInstFileNotLanded);
  EXPECT_EQ(g_config->error_message(0), "apk.ico");
  EXPECT_FALSE(testsupport::ReadStandInRecord(main_comp.setup_script)) << "no setup after a failed check";
}

// Archives that are not the listed ones or not sound are never installed.
TEST_F(InstallImplTest, AChangedArchiveLeavesNothingUnpackedAndFailsWithSeven) {
  // A sound archive, but not the one the component list names: its digest,
  // made while it is unpacked, differs.
  auto engine = jobtest::StageComponent(machine_, "Engine", kComponentTypeEngine);
  machine_.WriteFile(L"C:\\VeltrisData\\Component\\Engine\\kept.txt", "kept");
  const std::string actual = FileMd5Hex(L"C:\\VeltrisData\\download\\Engine.7z");
  engine.component.md5 = "00000000000000000000000000000000";
  job_->components = {engine.component};
  ASSERT_TRUE(job_->ReleaseUnzipTool());
  EXPECT_FALSE(job_->InstallComps());
  EXPECT_EQ(g_config->error_code(), kInstMd5Mismatch);
  EXPECT_EQ(g_config->detail_code(0), 1) << "the archive is there";
  EXPECT_EQ(g_config->error_message(0), engine.component.url);
  EXPECT_EQ(g_config->error_message(1), actual) << "the archive's own digest, as a pass gives it";
  EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\VeltrisData\\Component\\Engine"))) << "nothing unpacked is left";
  EXPECT_FALSE(testsupport::ReadStandInRecord(engine.setup_script));
}

TEST_F(InstallImplTest, ADamagedArchiveOfAnotherDigestFailsWithSevenNotFive) {
  // Whether or not it unpacks, an archive that is not the listed one is
  // reported as such.
  machine_.WriteFile(L"C:\\VeltrisData\\download\\Engine.7z", "7z\xbc\xaf\x27\x1c not really an archive");
  data::Component engine;
  engine.name = "Engine";
  engine.type = kComponentTypeEngine;
  engine.url = "https://cdn.example.test/Engine.7z";
  engine.md5 = "0123456789ABCDEF0123456789ABCDEF";
  ASSERT_TRUE(job_->ReleaseUnzipTool());
  EXPECT_FALSE(job_->UnzipComponent(engine, L"C:\\VeltrisData\\Component\\Engine"));
  EXPECT_EQ(g_config->error_code(), kInstMd5Mismatch);
  EXPECT_EQ(g_config->error_message(1), FileMd5Hex(L"C:\\VeltrisData\\download\\Engine.7z"));
  EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\VeltrisData\\Component\\Engine")));
}

TEST_F(InstallImplTest, AMissingArchiveFailsWithSeven) {
  data::Component engine;
  engine.name = "Engine";
  engine.type = kComponentTypeEngine;
  engine.md5 = "0123456789ABCDEF0123456789ABCDEF";
  ASSERT_TRUE(job_->ReleaseUnzipTool());
  EXPECT_FALSE(job_->UnzipComponent(engine, L"C:\\VeltrisData\\Component\\Engine"));
  EXPECT_EQ(g_config->error_code(), kInstMd5Mismatch);
  EXPECT_EQ(g_config->detail_code(0), 0) << "no archive";
}

TEST_F(InstallImplTest, ACorruptArchiveFailsAfterThreeAttemptsWithTheKitsCode) {
  machine_.WriteFile(L"C:\\VeltrisData\\download\\Engine.7z", "7z\xbc\xaf\x27\x1c not really an archive");
  data::Component engine;
  engine.name = "Engine";
  engine.type = kComponentTypeEngine;
  engine.md5 = FileMd5Hex(L"C:\\VeltrisData\\download\\Engine.7z");
  job_->components = {engine};
  ASSERT_TRUE(job_->ReleaseUnzipTool());
  EXPECT_FALSE(job_->UnzipComponent(engine, L"C:\\VeltrisData\\Component\\Engine"));
  EXPECT_EQ(g_config->error_code(), kInstExtractFailed);
  EXPECT_EQ(g_config->detail_code(0), 13) << "ERROR_INVALID_DATA";
  EXPECT_FALSE(g_config->error_message(0).empty());
}

TEST_F(InstallImplTest, AnArchiveWithAnEntryOutsideItsFolderIsRefused) {
  const fs::path host = machine_.Host(L"C:\\VeltrisData\\download\\Evil.7z");
  fs::create_directories(host.parent_path());
  {
    struct archive* a = archive_write_new();
    archive_write_set_format_7zip(a);
    ASSERT_EQ(archive_write_open_filename(a, host.c_str()), ARCHIVE_OK);
    for (const char* name : {"Setup.exe", "../../Users/User/evil.txt"}) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, name);
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0755);
      archive_entry_set_size(e, 4);
      archive_write_header(a, e);
      archive_write_data(a, "evil", 4);
      archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
  }
  data::Component evil;
  evil.name = "Evil";
  evil.type = kComponentTypeEngine;
  evil.md5 = FileMd5Hex(L"C:\\VeltrisData\\download\\Evil.7z");
  job_->components = {evil};
  ASSERT_TRUE(job_->ReleaseUnzipTool());
  EXPECT_FALSE(job_->InstallComps());
  EXPECT_EQ(g_config->error_code(), kInstExtractFailed);
  EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\Users\\User\\evil.txt")));
  EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\VeltrisData\\evil.txt")));
}


struct RootsJob : TestJob {
  using TestJob::TestJob;
  using InstallImpl::PrepareInstallRoots;
  using InstallImpl::RemoveMovedAside;
};

// An administrator's link in the install root is followed only to a place
// only administrators can change. Any other target (a folder users can
// write, one of the user's own or another user's folders, nothing at all)
// keeps the job from starting: code 5, or 2 for a download-only run, the
// step's native code, and the root and the link as the details (the window
// shows the link); nothing changes where it leads.
TEST_F(InstallImplTest, AnAdministratorsLinkToWhatUsersCanChangeRefusesTheJobAndNamesTheLink) {
  const std::wstring root = L"C:\\Program Files\\Morvane";
  const std::wstring link = root + L"\\VeltrisData";
  const struct {
    const char* what;
    std::wstring target;
    std::int32_t action;
    std::int32_t code;
    std::int32_t native;
  } cases[] = {
      {"a folder users can write", L"C:\\Keep", 0, 5, ERROR_STOPPED_ON_SYMLINK},
      {"the same, for a download-only run", L"C:\\Keep", 1, 2, ERROR_STOPPED_ON_SYMLINK},
      {"a folder in the user's local application data", L"C:\\Users\\User\\AppData\\Local\\Keep", 0, 5,
       ERROR_STOPPED_ON_SYMLINK},
      {"another user's Documents", L"C:\\Users\\Other\\Documents", 0, 5, ERROR_STOPPED_ON_SYMLINK},
      {"another user's profile", L"C:\\Users\\Other", 0, 5, ERROR_STOPPED_ON_SYMLINK},
      {"the user's own Documents", L"C:\\Users\\User\\Documents", 0, 5, ERROR_STOPPED_ON_SYMLINK},
      {"ProgramData", L"C:\\ProgramData", 0, 5, ERROR_STOPPED_ON_SYMLINK},
      {"nothing", L"C:\\Gone", 0, 5, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    jobtest::PrepareProduct();
    g_config->install_action = c.action;
    fs::create_directories(machine_.Host(root));
    if (c.target != L"C:\\Gone") {
      machine_.WriteFile(c.target + L"\\keep.txt", "the user's");
      fs::create_directory_symlink(machine_.Host(L"C:\\Users"), machine_.Host(c.target + L"\\Linked"));
    }
    fs::create_directory_symlink(machine_.Host(c.target), machine_.Host(link));
    const auto before = testsupport::TreeOf(machine_.Host(c.target));
    RootsJob job(front_end_);
    EXPECT_FALSE(job.PrepareInstallRoots(root + L"\\Veltris", link).has_value());
    EXPECT_TRUE(job.InstallFolderFailed());
    EXPECT_EQ(g_config->error_code(), c.code);
    EXPECT_EQ(g_config->detail_code(0), c.native);
    EXPECT_EQ(g_config->error_message(0), "C:\\Program Files\\Morvane\\VeltrisData");
    EXPECT_EQ(g_config->error_message(1), "C:\\Program Files\\Morvane\\VeltrisData");
    EXPECT_TRUE(fs::is_symlink(machine_.Host(link)));
    if (c.target != L"C:\\Gone") {
      EXPECT_FALSE(platform::IsFolderAdminOnly(c.target.c_str()));
      EXPECT_EQ(testsupport::TreeOf(machine_.Host(c.target)), before) << "no link removed, nothing written";
      fs::remove(machine_.Host(c.target + L"\\Linked"));
      fs::remove(machine_.Host(c.target + L"\\keep.txt"));
    }
    fs::remove_all(machine_.Host(root));
  }
  g_config->install_action = 0;
}

// A product an administrator moved behind a link to a place only
// administrators can change keeps working: the roots are ready and held.
TEST_F(InstallImplTest, AnAdministratorsLinkToAnAdminOnlyFolderIsFollowed) {
  machine_.Update([](nlohmann::json& j) { j["admin_only_folders"] = {"C:\\VeltrisData", "C:\\Moved"}; });
  machine_.WriteFile(L"C:\\Moved\\Morvane\\Veltris\\kept.txt", "the product");
  fs::create_directories(machine_.Host(L"C:\\Program Files"));
  fs::create_directory_symlink(machine_.Host(L"C:\\Moved\\Morvane"), machine_.Host(L"C:\\Program Files\\Morvane"));
  RootsJob job(front_end_);
  auto holds = job.PrepareInstallRoots(L"C:\\Program Files\\Morvane\\Veltris", L"C:\\Program Files\\Morvane\\VeltrisData");
  ASSERT_TRUE(holds.has_value());
  EXPECT_FALSE(holds->empty());
  EXPECT_TRUE(fs::is_symlink(machine_.Host(L"C:\\Program Files\\Morvane")));
  EXPECT_EQ(machine_.ReadFile(L"C:\\Moved\\Morvane\\Veltris\\kept.txt"), "the product");
}

// An administrator's link inside a component's folder goes with the folder's
// clearing before the unpack, whatever it leads to: the roots are made
// ready, the component installs, the link is gone and what it led to is
// unchanged (no file removed, nothing unpacked there).
TEST_F(InstallImplTest, AnAdministratorsLinkInsideAComponentsFolderIsRemovedAndTheInstallGoesOn) {
  machine_.WriteFile(L"C:\\Users\\User\\Documents\\notes.txt", "the user's");
  fs::create_directories(machine_.Host(L"C:\\Program Files"));
  ASSERT_TRUE(platform::CreateDirectoryW(L"C:\\Secure", platform::AdminOnlyFolderSecurity()));
  const struct {
    const char* what;
    std::wstring target;
  } cases[] = {
      {"a folder users can write", L"C:\\Keep"},
      {"the user's Documents", L"C:\\Users\\User\\Documents"},
      {"an admin-only folder", L"C:\\Secure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    jobtest::PrepareProduct();
    auto engine = jobtest::StageComponent(machine_, "Engine", kComponentTypeEngine);
    machine_.WriteFile(c.target + L"\\payload.txt", "kept");
    machine_.WriteFile(c.target + L"\\Setup.exe", "kept");
    const std::wstring link = L"C:\\VeltrisData\\Component\\Engine\\evil";
    fs::create_directories(machine_.Host(PathParent(link)));
    fs::create_directory_symlink(machine_.Host(c.target), machine_.Host(link));
    const auto before = testsupport::TreeOf(machine_.Host(c.target));
    {
      RootsJob job(front_end_);
      auto holds = job.PrepareInstallRoots(jobtest::kInstallDir, jobtest::kDataDir);
      ASSERT_TRUE(holds.has_value()) << g_config->detail_code(0) << " " << g_config->error_message(1);
      job.components = {engine.component};
      ASSERT_TRUE(job.ReleaseUnzipTool());
      ASSERT_TRUE(job.InstallComps()) << g_config->error_code();
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(machine_.Host(link)))) << "the link is gone";
    EXPECT_EQ(machine_.ReadFile(L"C:\\VeltrisData\\Component\\Engine\\payload.txt"), "payload of Engine");
    EXPECT_EQ(testsupport::TreeOf(machine_.Host(c.target)), before) << "what it led to is unchanged";
    fs::remove_all(machine_.Host(L"C:\\VeltrisData\\Component"));
  }
}

// The install and data folders on a second drive that a user's program made
// (with its programs planted where the product's will be, and the person's
// files beside them) are moved aside whole, each on its own, recorded in
// HKLM before the move with the identity of what was moved, and made
// afresh, admin-only; the maker's folder around them, with another
// program's file in it, is only held. What the installer does not lay down
// goes back as the person could move it: the data folder's "app" and the
// install folder's "UserData" hold the person's files at their own paths, in
// folders the person can write; a file and a user's link right in the
// install folder stay in the folder moved aside, which the run's notices
// name. Once the product is whole RemoveMovedAside removes what the
// installer laid down in what was moved, and each folder once nothing else
// is in it; a folder it cannot remove stays recorded for the next job.
// Where a folder cannot be moved (a drive that refuses) or may never be (a
// user's folder picked as a custom folder), the job is refused with code 5
// (2 for a download-only run), the native code and the folder, and nothing
// changes.
// A second drive whose "Program Files" an administrator made, closed to
// users, with a maker's folder in it that users can write (as an earlier
// installer could leave it): the roots in it are the ones judged.
// On the read-only R: the maker's folder is an administrators' too, and the
// install folder in it one users can write.
void StageAdministratorsProgramFilesOnD(nlohmann::json& j) {
  j["admin_only_folders"] = {"D:\\Program Files", "R:\\Program Files"};
  j["user_writable_folders"] = {"D:\\Program Files\\Morvane", "R:\\Program Files\\Morvane\\Veltris"};
}

// The drives C:, D: and a read-only R:, their "Program Files" staged so.
void StageDrivesDAndReadOnlyR(testsupport::TempMachine& machine) {
  machine.Update([](nlohmann::json& j) {
    j["drives"] = nlohmann::json::array({{{"letter", "C"}}, {{"letter", "D"}}, {{"letter", "R"}, {"read_only", true}}});
    StageAdministratorsProgramFilesOnD(j);
  });
  fs::create_directories(machine.root() / "drive_d");
  fs::create_directories(machine.root() / "drive_r");
}

// The product on a second drive as an installer that set no rights left it:
// its roots and everything in them users can change, owned by
// Administrators. What the installer lays down there (the components'
// folders, "Component", "continue_install_task", each with what a user's
// program planted) is moved aside whole and made afresh, admin-only and
// owned by Administrators; nothing else is moved, renamed or made again:
// the person's "UserData" and a file of theirs, the product's "app" (with a
// file the running product holds open, or a folder of it only
// administrators can change), a user's link, another program's folder.
// Once the product is whole what was moved aside goes whole; a job that
// fails after the move puts it back, the product as it was. The control: a
// product whose folders only administrators can change, where nothing moves.
TEST_F(InstallImplTest, OnlyTheInstallersEntriesAreReplacedTheRestStaysAtItsPath) {
  StageDrivesDAndReadOnlyR(machine_);
  const std::wstring record_key = std::wstring(kProductKey) + L"Installer";
  const std::wstring maker = L"D:\\Program Files\\Morvane";
  const std::wstring install = maker + L"\\Veltris";
  const std::wstring data = maker + L"\\VeltrisData";
  enum class Staged { kNothing, kAppFileHeldOpen, kAdminOnlyFolderInApp, kAdminOnlyRoots };
  enum class End { kWhole, kFailed };
  const struct {
    const char* what;
    Staged staged;
    End end;
  } cases[] = {
      {"the person's and the product's files", Staged::kNothing, End::kWhole},
      {"a file of app the product holds open", Staged::kAppFileHeldOpen, End::kWhole},
      {"an admin-only folder in app", Staged::kAdminOnlyFolderInApp, End::kWhole},
      {"a job that fails after the move aside", Staged::kNothing, End::kFailed},
      {"the same with a file of app held open", Staged::kAppFileHeldOpen, End::kFailed},
      {"control: folders only administrators can change", Staged::kAdminOnlyRoots, End::kWhole},
  };
  // What is not the installer's, and what the installer laid down (with
  // what a user's program planted in it).
  const std::map<std::wstring, std::string> others = {
      {install + L"\\UserData\\mine.txt", "the person's"},
      {install + L"\\notes.txt", "the person's notes"},
      {data + L"\\app\\logs\\kept.txt", "the product's"},
      {maker + L"\\Other\\keep.txt", "another program's"},
  };
  const std::map<std::wstring, std::string> installers = {
      {install + L"\\Application\\5.2.0.17\\opengl_checker.exe", "the user's checker"},
      {install + L"\\Image\\5.2.0.17\\image.bin", "the image"},
      {data + L"\\Component\\Engine\\Setup.exe", "the user's setup"},
      {data + L"\\continue_install_task\\task.json", "a user's task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    jobtest::PrepareProduct();
    fs::remove_all(machine_.Host(L"D:\\Program Files"));
    fs::remove_all(machine_.Host(L"C:\\Users\\Public\\Victim"));
    RegDeleteValues(HKEY_LOCAL_MACHINE, record_key, {L"MovedAside"});
    for (const auto& [path, bytes] : others) machine_.WriteFile(path, bytes);
    for (const auto& [path, bytes] : installers) machine_.WriteFile(path, bytes);
    machine_.WriteFile(L"C:\\Users\\Public\\Victim\\notes.txt", "the user's notes");
    // A user's link, where users can make one.
    const bool users_link = c.staged != Staged::kAdminOnlyRoots;
    if (users_link) {
      fs::create_directory_symlink(machine_.Host(L"C:\\Users\\Public\\Victim"), machine_.Host(install + L"\\linked"));
    }
    const std::wstring secure = data + L"\\app\\secure";
    if (c.staged == Staged::kAdminOnlyFolderInApp) {
      machine_.WriteFile(secure + L"\\settings.ini", "the product's settings");
      ASSERT_TRUE(platform::SetFolderAdminOnly(secure.c_str()));
    }
    if (c.staged == Staged::kAdminOnlyRoots) {
      for (const std::wstring& root : {install, data}) ASSERT_TRUE(platform::SetFolderAdminOnly(root.c_str()));
    }
    for (const std::wstring& root : {install, data}) {
      ASSERT_EQ(platform::OnlyAdministratorsCanChange(root.c_str()) != FALSE, c.staged == Staged::kAdminOnlyRoots);
    }
    const auto victim = testsupport::TreeOf(machine_.Host(L"C:\\Users\\Public\\Victim"));
    const auto secure_before = testsupport::TreeOf(machine_.Host(secure));
    // The running product's log, open without delete sharing.
    ScopedHandle held_open;
    if (c.staged == Staged::kAppFileHeldOpen) {
      held_open.reset(platform::CreateFileW((data + L"\\app\\logs\\kept.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(held_open);
    }
    const bool moves = c.staged != Staged::kAdminOnlyRoots;
    auto ExpectOthersAtTheirPaths = [&] {
      for (const auto& [path, bytes] : others) {
        EXPECT_EQ(machine_.ReadFile(path), bytes) << platform::WideToUtf8(path);
      }
      EXPECT_EQ(fs::is_symlink(machine_.Host(install + L"\\linked")), users_link) << "the user's link stays there";
      EXPECT_EQ(testsupport::TreeOf(machine_.Host(L"C:\\Users\\Public\\Victim")), victim) << "never followed";
      EXPECT_EQ(testsupport::TreeOf(machine_.Host(secure)), secure_before);
      if (moves) {
        EXPECT_FALSE(platform::IsFolderAdminOnly((install + L"\\UserData").c_str())) << "nothing of it made again";
        EXPECT_FALSE(platform::IsFolderAdminOnly((data + L"\\app").c_str()));
      }
    };
    auto MovedAside = [&] {
      std::vector<fs::path> found;
      for (const std::wstring& folder : {maker, install, data}) {
        for (const auto& entry : fs::directory_iterator(machine_.Host(folder))) {
          if (entry.path().filename().string().find(".moved-") != std::string::npos) found.push_back(entry.path());
        }
      }
      return found;
    };
    {
      RootsJob job(front_end_);
      auto holds = job.PrepareInstallRoots(install, data);
      ASSERT_TRUE(holds.has_value());
      EXPECT_FALSE(job.MovedOwnFolderAside()) << "no root is moved aside";
      ExpectOthersAtTheirPaths();
      // Each of the installer's entries: made afresh, only administrators'
      // to change, owned by Administrators; what was planted is aside.
      for (const auto& [root, which] : {std::pair{install, InstallerRoot::kInstall}, {data, InstallerRoot::kData}}) {
        for (const std::wstring& name : InstallersEntries(which)) {
          const std::wstring entry = root + L"\\" + name;
          if (!moves && !fs::exists(machine_.Host(entry))) continue;
          EXPECT_TRUE(platform::OnlyAdministratorsCanChange(entry.c_str())) << platform::WideToUtf8(entry);
          std::wstring owner;
          ASSERT_TRUE(platform::GetFileOwner(entry.c_str(), &owner));
          EXPECT_EQ(owner, platform::kOwnerAdministrators);
        }
      }
      for (const auto& [path, bytes] : installers) {
        EXPECT_EQ(fs::exists(machine_.Host(path)), !moves) << platform::WideToUtf8(path);
      }
      const std::vector<MovedAsideEntry> record = ReadMovedAside();
      EXPECT_EQ(record.size(), moves ? 4u : 0u);
      for (const MovedAsideEntry& entry : record) {
        EXPECT_FALSE(entry.whole_root);
        EXPECT_TRUE(entry.open);
        EXPECT_TRUE(entry.identity.has_value());
      }
      EXPECT_EQ(MovedAside().size(), record.size());
      if (c.end == End::kFailed) {
        g_config->RecordError(kInstDownloadFailed);
        holds.reset();
        EXPECT_NE(job.BadExit("download fail"), kInstSuccess);
      } else {
        holds.reset();
        job.RemoveMovedAside();
      }
    }
    // Whatever the end, nothing is aside and nothing is recorded.
    EXPECT_TRUE(MovedAside().empty());
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, record_key, L"MovedAside", L"<none>"), L"<none>");
    ExpectOthersAtTheirPaths();
    for (const auto& [path, bytes] : installers) {
      // A failed job: the product as it was; a whole one: the installer's
      // entries are its fresh ones.
      const bool there = c.end == End::kFailed || !moves;
      EXPECT_EQ(fs::exists(machine_.Host(path)), there) << platform::WideToUtf8(path);
      if (there) EXPECT_EQ(machine_.ReadFile(path), bytes);
    }
    EXPECT_TRUE(fs::exists(machine_.Host(install)));
  }
}

// The afresh road cut off at each of its steps (staged as a kill leaves
// it): the record written and nothing moved; the installer's entries moved
// aside and nothing made in their place; made afresh and the job cut off
// while it downloads; the job ended whole and cut off before the removal.
// The next run sees it (the product is laid out afresh) and ends whole:
// every file of the person's and the product's at its own path with its
// bytes, what the installer lays down admin-only, nothing moved aside left.
// Or the next job fails too: the product as it was before the cut-off job.
TEST_F(InstallImplTest, TheAfreshRoadCutOffAtEachStepEndsWholeOnTheNextRun) {
  machine_.Update([](nlohmann::json& j) {
    j["drives"] = nlohmann::json::array({{{"letter", "C"}}, {{"letter", "D"}}});
    StageAdministratorsProgramFilesOnD(j);
  });
  fs::create_directories(machine_.root() / "drive_d");
  const std::wstring record_key = std::wstring(kProductKey) + L"Installer";
  const std::wstring install = L"D:\\Program Files\\Morvane\\Veltris";
  const std::wstring data = L"D:\\Program Files\\Morvane\\VeltrisData";
  const std::wstring old_program = install + L"\\Application\\5.2.0.17\\Veltris.exe";
  const std::wstring new_program = install + L"\\Application\\5.3.0.1\\Veltris.exe";
  const std::map<std::wstring, std::string> others = {
      {install + L"\\UserData\\mine.txt", "the person's"},
      {data + L"\\app\\kept.txt", "the product's"},
  };
  enum class Step { kRecordedOnly, kMovedNothingMade, kMadeAfresh, kWholeNotRemoved };
  const struct {
    const char* what;
    Step step;
    bool next_fails;
  } cases[] = {
      {"recorded, nothing moved", Step::kRecordedOnly, false},
      {"moved aside, nothing made in its place", Step::kMovedNothingMade, false},
      {"made afresh, cut off while it downloads", Step::kMadeAfresh, false},
      {"whole, cut off before the removal", Step::kWholeNotRemoved, false},
      {"moved aside, nothing made; the next job fails", Step::kMovedNothingMade, true},
      {"made afresh; the next job fails", Step::kMadeAfresh, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    jobtest::PrepareProduct();
    fs::remove_all(machine_.Host(L"D:\\Program Files"));
    RegDeleteValues(HKEY_LOCAL_MACHINE, record_key, {L"MovedAside"});
    for (const auto& [path, bytes] : others) machine_.WriteFile(path, bytes);
    machine_.WriteFile(old_program, "the old program");
    machine_.WriteFile(data + L"\\Component\\Veltris.7z", "the old archive");
    auto Asides = [&] {
      std::vector<std::string> found;
      for (const std::wstring& folder : {install, data}) {
        for (const auto& entry : fs::directory_iterator(machine_.Host(folder))) {
          if (entry.path().filename().string().find(".moved-") != std::string::npos) {
            found.push_back(entry.path().filename().string());
          }
        }
      }
      return found;
    };
    // The cut-off job, as a kill at its step leaves it.
    if (c.step == Step::kRecordedOnly) {
      MovedAsideEntry recorded;
      recorded.folder = install + L"\\Application.moved-1-00aa";
      recorded.identity = EntryIdentity{1, 2};
      recorded.whole_root = false;
      recorded.open = true;
      ASSERT_TRUE(RecordMovedAside(recorded));
    } else {
      RootsJob cut(front_end_);
      auto holds = cut.PrepareInstallRoots(install, data);
      ASSERT_TRUE(holds.has_value());
      holds.reset();
      if (c.step == Step::kMovedNothingMade) {
        for (const auto& [root, which] : {std::pair{install, InstallerRoot::kInstall}, {data, InstallerRoot::kData}}) {
          for (const std::wstring& name : InstallersEntries(which)) {
            ASSERT_TRUE(platform::RemoveDirectoryW((root + L"\\" + name).c_str()));
          }
        }
      }
      if (c.step == Step::kWholeNotRemoved) machine_.WriteFile(new_program, "the new program");
    }
    std::string why;
    EXPECT_TRUE(InstallersEntriesNeedLayingOutAfresh(install, data, &why)) << "the next run lays it out afresh";
    EXPECT_FALSE(why.empty());
    {
      RootsJob next(front_end_);
      auto holds = next.PrepareInstallRoots(install, data);
      ASSERT_TRUE(holds.has_value());
      if (c.next_fails) {
        g_config->RecordError(kInstDownloadFailed);
        holds.reset();
        EXPECT_NE(next.BadExit("download fail"), kInstSuccess);
      } else {
        machine_.WriteFile(new_program, "the new program");
        holds.reset();
        next.RemoveMovedAside();
      }
    }
    for (const auto& [path, bytes] : others) EXPECT_EQ(machine_.ReadFile(path), bytes) << platform::WideToUtf8(path);
    EXPECT_TRUE(Asides().empty());
    EXPECT_TRUE(ReadMovedAside().empty());
    if (c.next_fails) {
      EXPECT_EQ(machine_.ReadFile(old_program), "the old program") << "the product as it was";
      EXPECT_EQ(machine_.ReadFile(data + L"\\Component\\Veltris.7z"), "the old archive");
      continue;
    }
    EXPECT_EQ(machine_.ReadFile(new_program), "the new program");
    EXPECT_FALSE(fs::exists(machine_.Host(old_program)));
    for (const auto& [root, which] : {std::pair{install, InstallerRoot::kInstall}, {data, InstallerRoot::kData}}) {
      for (const std::wstring& name : InstallersEntries(which)) {
        EXPECT_TRUE(platform::OnlyAdministratorsCanChange((root + L"\\" + name).c_str())) << platform::WideToUtf8(name);
      }
    }
    EXPECT_FALSE(InstallersEntriesNeedLayingOutAfresh(install, data, &why)) << why;
  }
}

// A root that is a user's (a folder a user's program made, a link at its
// name) is no product's folder: it is moved aside whole, as it was, and the
// installer's names in it are recorded with it. A root that cannot be made
// ready refuses the job.
TEST_F(InstallImplTest, AnInstallRootUsersCouldChangeIsMovedAsideOrTheJobRefused) {
  StageDrivesDAndReadOnlyR(machine_);
  const std::wstring record_key = std::wstring(kProductKey) + L"Installer";
  {
    const std::wstring data = L"D:\\Program Files\\Morvane\\VeltrisData";
    machine_.WriteFile(data + L"\\Component\\Engine\\Setup.exe", "the user's setup");
    ASSERT_TRUE(platform::SetFileOwner(data.c_str(), platform::MachineUserAccount().c_str()));
    RootsJob job(front_end_);
    auto holds = job.PrepareInstallRoots(jobtest::kInstallDir, data);
    ASSERT_TRUE(holds.has_value());
    EXPECT_TRUE(job.MovedOwnFolderAside());
    EXPECT_TRUE(platform::OnlyAdministratorsCanChange(data.c_str()));
    EXPECT_TRUE(testsupport::TreeOf(machine_.Host(data)).empty());
    const std::vector<MovedAsideEntry> record = ReadMovedAside();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_TRUE(record.front().whole_root);
    EXPECT_EQ(record.front().installers, InstallersEntries(InstallerRoot::kData));
    EXPECT_EQ(machine_.ReadFile(record.front().folder + L"\\Component\\Engine\\Setup.exe"), "the user's setup");
    holds.reset();
    job.RemoveMovedAside();
    EXPECT_FALSE(fs::exists(machine_.Host(record.front().folder)));
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, record_key, L"MovedAside", L"<none>"), L"<none>");
  }
  const struct {
    const char* what;
    std::wstring install;
    std::wstring data;
    std::wstring root;  // the folder named in the record
    std::int32_t action;
    std::int32_t code;
    std::int32_t native;
  } refused[] = {
      {"a drive that refuses the move", L"R:\\Program Files\\Morvane\\Veltris", L"R:\\Program Files\\Morvane\\VeltrisData",
       L"R:\\Program Files\\Morvane\\Veltris", 0, 5, ERROR_WRITE_PROTECT},
      {"the same, for a download-only run", L"R:\\Program Files\\Morvane\\Veltris",
       L"R:\\Program Files\\Morvane\\VeltrisData", L"R:\\Program Files\\Morvane\\Veltris", 1, 2, ERROR_WRITE_PROTECT},
      {"the user's Documents picked as the install folder", L"C:\\Users\\User\\Documents",
       L"C:\\Users\\User\\Documents\\VeltrisData", L"C:\\Users\\User\\Documents", 0, 5, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    jobtest::PrepareProduct();
    g_config->install_action = c.action;
    machine_.WriteFile(c.root + L"\\Veltris\\planted.exe", "the user's");
    const auto before = testsupport::TreeOf(machine_.Host(PathParent(c.root)));
    RootsJob job(front_end_);
    EXPECT_FALSE(job.PrepareInstallRoots(c.install, c.data).has_value());
    EXPECT_EQ(g_config->error_code(), c.code);
    EXPECT_EQ(g_config->detail_code(0), c.native);
    // The root, or the folder above it that refuses the job (a profile's
    // folder users could change).
    const std::string named = g_config->error_message(0);
    EXPECT_FALSE(named.empty());
    EXPECT_EQ(platform::WideToUtf8(c.root).rfind(named, 0), 0u) << named;
    EXPECT_EQ(testsupport::TreeOf(machine_.Host(PathParent(c.root))), before);
    EXPECT_FALSE(platform::IsFolderAdminOnly(c.root.c_str()));
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, record_key, L"MovedAside", L"<none>"), L"<none>")
        << "a move that failed is not recorded";
  }
  g_config->install_action = 0;
}

// A folder moved aside is removed only if it is the folder that was moved
// (the identity the record holds with its path), and only what the
// installer laid down in it, with the person's rights. Another product's
// folder ("D:\OtherVendor", administrators' where users can change it, with
// an admin-only "App") that a user's program renames onto the name between
// two jobs, a user's link put there, an older record that names the path
// alone: the record entry is dropped and nothing there is removed, not
// even what the person could remove at a name the installer lays down. Renamed
// into the folder that was moved, at a name the installer lays down there,
// it loses only what the person could remove: App's files stay, and so does
// the record entry, for the next job. The control: the folder that was
// moved goes whole.
TEST_F(InstallImplTest, AFolderMovedAsideIsRemovedOnlyIfItIsTheFolderThatWasMoved) {
  machine_.Update([](nlohmann::json& j) {
    j["drives"] = nlohmann::json::array({{{"letter", "C"}}, {{"letter", "D"}}});
    StageAdministratorsProgramFilesOnD(j);
  });
  fs::create_directories(machine_.root() / "drive_d");
  const std::wstring record_key = std::wstring(kProductKey) + L"Installer";
  const std::wstring data = L"D:\\Program Files\\Morvane\\VeltrisData";
  const std::wstring other = L"D:\\OtherVendor";
  enum class Swap { kNone, kOtherProductAtItsName, kUsersLinkAtItsName, kOlderRecord, kOtherProductInsideIt };
  const struct {
    const char* what;
    Swap swap;
    bool aside_removed;  // the folder at the moved-aside name is gone afterwards
    bool still_recorded;
  } cases[] = {
      {"the folder that was moved", Swap::kNone, true, false},
      {"another product's folder renamed onto its name", Swap::kOtherProductAtItsName, false, false},
      {"a user's link to another product put at its name", Swap::kUsersLinkAtItsName, false, false},
      {"an older record that names its path alone", Swap::kOlderRecord, false, false},
      {"another product's folder renamed into it at the installer's name", Swap::kOtherProductInsideIt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    jobtest::PrepareProduct();
    fs::remove_all(machine_.Host(L"D:\\Program Files"));
    fs::remove_all(machine_.Host(other));
    fs::remove_all(machine_.Host(L"D:\\Away"));
    RegDeleteValues(HKEY_LOCAL_MACHINE, record_key, {L"MovedAside"});
    machine_.WriteFile(data + L"\\Component\\Engine\\Setup.exe", "the user's setup");
    // The other product, made by an administrator at the drive's root.
    ASSERT_TRUE(platform::CreateDirectoryW(other.c_str(), nullptr));
    ASSERT_TRUE(platform::CreateDirectoryW((other + L"\\App").c_str(), platform::AdminOnlyFolderSecurity()));
    machine_.WriteFile(other + L"\\App\\tool.exe", "the other product's tool");
    machine_.WriteFile(other + L"\\App\\settings.ini", "the other product's settings");
    // A folder of a name the installer lays down in its data folder, with
    // what the person could remove.
    machine_.WriteFile(other + L"\\Component\\shared.dat", "the other product's data");
    ASSERT_FALSE(platform::OnlyAdministratorsCanChange(other.c_str()));
    std::wstring aside;
    {
      RootsJob job(front_end_);
      ASSERT_TRUE(job.PrepareInstallRoots(jobtest::kInstallDir, data).has_value());
      const std::vector<MovedAsideEntry> record = ReadMovedAside();
      ASSERT_EQ(record.size(), 1u);
      aside = record.front().folder;
    }
    // What a user's program does meanwhile: it may rename the folders users
    // can change, never an admin-only one or what lies in it.
    std::wstring app = aside + L"\\Component\\App";
    {
      ActAsPerson person;
      ASSERT_TRUE(person.acting());
      switch (c.swap) {
        case Swap::kNone:
          break;
        case Swap::kOtherProductAtItsName:
          ASSERT_TRUE(platform::MoveFileExW(aside.c_str(), L"D:\\Away", 0));
          ASSERT_TRUE(platform::MoveFileExW(other.c_str(), aside.c_str(), 0));
          app = aside + L"\\App";
          break;
        case Swap::kUsersLinkAtItsName:
          ASSERT_TRUE(platform::MoveFileExW(aside.c_str(), L"D:\\Away", 0));
          ASSERT_TRUE(platform::CreateSymbolicLinkW(aside.c_str(), other.c_str(),
                                                    SYMBOLIC_LINK_FLAG_DIRECTORY |
                                                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
          app = other + L"\\App";
          break;
        case Swap::kOlderRecord:
          ASSERT_TRUE(platform::MoveFileExW(other.c_str(), (aside + L"\\Other").c_str(), 0));
          app = aside + L"\\Other\\App";
          break;
        case Swap::kOtherProductInsideIt:
          ASSERT_TRUE(RemoveFolderTree(aside + L"\\Component"));
          ASSERT_TRUE(platform::MoveFileExW(other.c_str(), (aside + L"\\Component").c_str(), 0));
          break;
      }
      EXPECT_FALSE(platform::MoveFileExW(app.c_str(), L"D:\\App", 0)) << "App is not the user's to move";
    }
    if (c.swap == Swap::kOlderRecord) {
      ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, record_key, L"MovedAside", aside + L"\n"));
    }
    const auto app_before = testsupport::TreeOf(machine_.Host(app));
    const auto at_name_before = testsupport::TreeOf(machine_.Host(aside));
    RootsJob later(front_end_);
    later.RemoveMovedAside();
    EXPECT_EQ(fs::exists(fs::symlink_status(machine_.Host(aside))), !c.aside_removed);
    if (c.swap != Swap::kNone) {
      EXPECT_EQ(testsupport::TreeOf(machine_.Host(app)), app_before) << "App's files are kept";
      EXPECT_EQ(app_before.size(), 2u);
    }
    if (c.swap != Swap::kNone && c.swap != Swap::kOtherProductInsideIt) {
      EXPECT_EQ(testsupport::TreeOf(machine_.Host(aside)), at_name_before) << "nothing there removed";
    }
    EXPECT_EQ(ReadMovedAside().size(), c.still_recorded ? 1u : 0u);
  }
}

// A record of another type than text (REG_BINARY) is none: nothing is
// removed by it, it stays as it is, and the log says so once however often
// it is read.
TEST_F(InstallImplTest, ARecordOfAnotherTypeIsNoneWithOneLine) {
  const std::wstring record_key = std::wstring(kProductKey) + L"Installer";
  const std::wstring aside = std::wstring(jobtest::kDataDir) + L"\\Component.moved-1-00aa";
  machine_.WriteFile(aside + L"\\kept.txt", "left alone");
  const std::wstring text = aside + L"\t1:2\t\tentry\topen\n";
  HKEY key = nullptr;
  ASSERT_EQ(platform::RegCreateKeyExW(HKEY_LOCAL_MACHINE, record_key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(platform::RegSetValueExW(key, L"MovedAside", 0, REG_BINARY, reinterpret_cast<const BYTE*>(text.data()),
                                     static_cast<DWORD>(text.size() * sizeof(wchar_t))),
            ERROR_SUCCESS);
  platform::RegCloseKey(key);
  testsupport::ProcessLog log(machine_, "veltris_install");
  EXPECT_TRUE(ReadMovedAside().empty());
  RootsJob job(front_end_);
  job.RemoveMovedAside();
  const std::string lines = log.Finish();
  EXPECT_EQ(machine_.ReadFile(aside + L"\\kept.txt"), "left alone");
  EXPECT_EQ(RegValueType(HKEY_LOCAL_MACHINE, record_key, L"MovedAside"), static_cast<DWORD>(REG_BINARY));
  // The line once; the logger adds how often it was asked for at the end.
  const std::vector<std::string> said = testsupport::ProcessLog::Messages(lines, "ReadRecord");
  ASSERT_FALSE(said.empty()) << lines;
  EXPECT_NE(said.front().find("is of registry type 3, not text"), std::string::npos) << said.front();
  EXPECT_EQ(std::count_if(said.begin(), said.end(), [](const std::string& m) { return m.rfind("said ", 0) != 0; }),
            1)
      << lines;
}

// A user's link at the data folder's name is moved aside as the link it is;
// once the product is whole it goes as a link (what it leads to is never
// entered), and nothing of it is put back into the new folder.
TEST_F(InstallImplTest, AUsersLinkMovedAsideGoesAsALink) {
  machine_.Update([](nlohmann::json& j) {
    j["drives"] = nlohmann::json::array({{{"letter", "C"}}, {{"letter", "D"}}});
    StageAdministratorsProgramFilesOnD(j);
  });
  fs::create_directories(machine_.root() / "drive_d");
  const std::wstring data = L"D:\\Program Files\\Morvane\\VeltrisData";
  machine_.WriteFile(L"C:\\Users\\Public\\Victim\\app\\notes.txt", "the user's notes");
  fs::create_directories(machine_.Host(PathParent(data)));
  fs::create_directory_symlink(machine_.Host(L"C:\\Users\\Public\\Victim"), machine_.Host(data));
  const auto victim = testsupport::TreeOf(machine_.Host(L"C:\\Users\\Public\\Victim"));
  RootsJob job(front_end_);
  {
    auto holds = job.PrepareInstallRoots(jobtest::kInstallDir, data);
    ASSERT_TRUE(holds.has_value()) << g_config->error_message(0) << " " << g_config->detail_code(0);
  }
  EXPECT_TRUE(testsupport::TreeOf(machine_.Host(data)).empty()) << "nothing put back from a link";
  const std::vector<MovedAsideEntry> record = ReadMovedAside();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(machine_.Host(record.front().folder)));
  job.RemoveMovedAside();
  EXPECT_FALSE(fs::exists(fs::symlink_status(machine_.Host(record.front().folder))));
  EXPECT_TRUE(ReadMovedAside().empty());
  EXPECT_EQ(testsupport::TreeOf(machine_.Host(L"C:\\Users\\Public\\Victim")), victim);
}

// A first install on a drive whose root users can change makes every folder
// on the way to its roots as Windows makes "Program Files": admin-only and
// owned by an administrators' account from its making, so that no user's
// program can rename one away and rebuild the path below it. A folder on the
// way that users could rename and that is not the installer's (another
// program's "D:\Shared" with the rights the drive hands down, a user's own
// "D:\Mine") refuses the job with code 5 naming that folder, and nothing is
// made below it.
TEST_F(InstallImplTest, AFirstInstallClosesTheWayToItsRoots) {
  machine_.Update([](nlohmann::json& j) {
    j["drives"] = nlohmann::json::array({{{"letter", "C"}}, {{"letter", "D"}}});
    j["owners"] = {{"D:\\Mine", "User"}};
  });
  fs::create_directories(machine_.root() / "drive_d");
  fs::create_directories(machine_.Host(L"D:\\Shared"));
  fs::create_directories(machine_.Host(L"D:\\Mine"));
  const struct {
    const char* what;
    std::wstring install;
    std::wstring data;
    std::vector<std::wstring> made;  // made admin-only, top down
    std::wstring open;               // the folder that refuses the job (empty: none)
  } cases[] = {
      {"the default layout", L"D:\\Program Files\\Morvane\\Veltris", L"D:\\Program Files\\Morvane\\VeltrisData",
       {L"D:\\Program Files", L"D:\\Program Files\\Morvane"}, L""},
      {"custom folders", L"D:\\Games\\Morvane Apps\\Veltris", L"D:\\Games\\Morvane Apps\\VeltrisData",
       {L"D:\\Games", L"D:\\Games\\Morvane Apps"}, L""},
      {"below another program's folder", L"D:\\Shared\\Apps\\Veltris", L"D:\\Shared\\Apps\\VeltrisData", {},
       L"D:\\Shared"},
      {"below a user's folder", L"D:\\Mine\\Veltris", L"D:\\Mine\\VeltrisData", {}, L"D:\\Mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    jobtest::PrepareProduct();
    g_config->RecordError(kInstSuccess, {0, 0, 0, 0}, {"", "", ""});
    {
      RootsJob job(front_end_);
      const bool ready = job.PrepareInstallRoots(c.install, c.data).has_value();
      EXPECT_FALSE(job.MovedOwnFolderAside());
      if (!c.open.empty()) {
        EXPECT_FALSE(ready);
        EXPECT_EQ(g_config->error_code(), kInstExtractFailed);
        EXPECT_EQ(job.OpenWayFolder(), c.open);
        EXPECT_EQ(g_config->error_record().error_messages[0], platform::WideToUtf8(c.open));
        EXPECT_TRUE(fs::is_empty(machine_.Host(c.open))) << "nothing made below it";
        EXPECT_TRUE(UsersCouldMoveOrTakeOver(c.open)) << "and it is left as it was";
        continue;
      }
      ASSERT_TRUE(ready) << g_config->detail_code(0);
      EXPECT_TRUE(job.OpenWayFolder().empty());
    }
    for (const std::wstring& folder : c.made) {
      EXPECT_TRUE(platform::OnlyAdministratorsCanChange(folder.c_str())) << platform::WideToUtf8(folder);
      std::wstring owner;
      ASSERT_TRUE(platform::GetFileOwner(folder.c_str(), &owner));
      EXPECT_TRUE(platform::IsAdministratorsAccount(owner)) << platform::WideToUtf8(owner);
    }
    for (const std::wstring& root : {c.install, c.data}) {
      EXPECT_TRUE(platform::OnlyAdministratorsCanChange(root.c_str())) << platform::WideToUtf8(root);
      EXPECT_EQ(FirstFolderUsersCouldChange(root), L"") << platform::WideToUtf8(root);
    }
  }
}

// A failure that recorded no code still ends as a failure, never as success.
TEST_F(InstallImplTest, BadExitNeverReturnsSuccess) {
  RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L"C:\\x");
  job_->SetState(kStateInstallStart);
  const InstErrorCode code = job_->BadExit("request compinfo fail");
  EXPECT_EQ(code, kInstResponseInvalid);
  EXPECT_EQ(g_config->error_code(), kInstResponseInvalid);
  EXPECT_EQ(job_->current_state(), kStateError);
  EXPECT_EQ(front_end_->codes().back(), kStateError);
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L"<gone>"), L"<gone>");
  EXPECT_TRUE(job_->WaitFinished(0));
}

// The probes keep two machine facts under the product key, from a thread
// that begins 500 ms after start-up: a failure rolled back before that
// leaves the key removed all the same.
TEST_F(InstallImplTest, AProbeThatComesAfterTheRollbackWritesNothing) {
  machine_.Update([](nlohmann::json& j) {
    j["processor"]["vendor"] = "GenuineIntel";
    j["processor"]["hypervisor"] = "Microsoft Hv";
  });
  RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L"C:\\x");
  g_config->RecordError(kInstSetupFailed);
  job_->SetState(kStateInstalling);
  EXPECT_EQ(job_->BadExit("install comps fail"), kInstSetupFailed);
  param::ProbeHyperVAndVt();
  EXPECT_FALSE(RegHasQword(kProductKey, L"HyperVState"));
  EXPECT_FALSE(RegHasQword(kProductKey, L"VtState"));
  HKEY key = nullptr;
  EXPECT_NE(platform::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key), ERROR_SUCCESS);
}

TEST_F(InstallImplTest, BadExitAfterAUserCancelSendsTheCancelNotice) {
  g_config->set_error_code(kInstUserCancel);
  EXPECT_EQ(job_->BadExit("download fail"), kInstUserCancel);
  EXPECT_EQ(job_->current_state(), kStateCancelled);
  EXPECT_EQ(front_end_->codes().back(), kStateCancelled);
}

TEST_F(InstallImplTest, ClientTypeFollowsTheComponentsUnlessConfigured) {
  data::Component main_comp, engine, companion;
  main_comp.type = kComponentTypeMain;
  engine.type = kComponentTypeEngine;
  companion.type = kComponentTypeEngineCompanion;
  g_config->install_config.veltris_main_version = "5.2.0.17";

  g_config->install_config.client_type = -1;
  job_->components = {main_comp, engine};
  ASSERT_TRUE(job_->SetPostRegistry());
  EXPECT_EQ(GetClientType(), 1);
  job_->components = {main_comp, engine, companion};
  ASSERT_TRUE(job_->SetPostRegistry());
  EXPECT_EQ(GetClientType(), 0);

  g_config->install_config.client_type = 2;
  ASSERT_TRUE(job_->SetPostRegistry());
  EXPECT_EQ(GetClientType(), 0) << "a stored client type stays";
  EXPECT_EQ(MultiInst::Instance().MainVersion(), L"5.2.0.17");
}

TEST_F(InstallImplTest, FilesThatNeverLandFailAfterTheWaitAndAnEmptyListSucceeds) {
  EXPECT_TRUE(job_->WaitForFileLanded({}));
  machine_.WriteFile(L"C:\\a.txt", "a");
  EXPECT_TRUE(job_->WaitForFileLanded({L"C:\\a.txt"}));
  EXPECT_FALSE(job_->WaitForFileLanded({L"C:\\a.txt", L"C:\\b\\missing.dll"}));
  EXPECT_EQ(g_config->error_code(), kInstFileNotLanded);
  EXPECT_EQ(g_config->error_message(0), "missing.dll");
}

// An elevated job writes it where only administrators can change it, the
// system's temporary folder of elevated runs, never in the person's %TEMP%.
TEST_F(InstallImplTest, TheEngineLibraryIsWrittenOutOfTheProgramsResources) {
  ASSERT_TRUE(job_->ReleaseUnzipTool());
  const std::wstring path = L"C:\\Windows\\SystemTemp\\Morvane\\Veltris\\install-resources\\7za.dll";
  EXPECT_GT(fs::file_size(machine_.Host(path)), 0u);
  EXPECT_TRUE(platform::OnlyAdministratorsCanChange(path.c_str()));
  EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris")))
      << "nothing in the person's temporary folder";
}

TEST_F(InstallImplTest, TheStartToastFollowsTheSwitch) {
  g_config->show_install_tips = true;
  job_->NotifyStart();
  g_config->show_install_tips = false;
  job_->NotifyStart();
  std::ifstream journal(machine_.root() / "toast_journal.jsonl");
  std::vector<nlohmann::json> toasts;
  for (std::string line; std::getline(journal, line);) toasts.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["text_fields"][0], "墨岚舟匣开始下载");
  EXPECT_EQ(toasts[0]["text_fields"][1], "墨岚舟匣将为您在电脑上启动手机软件，请稍候");
  EXPECT_EQ(toasts[0]["duration"], "long");
  EXPECT_EQ(toasts[0]["app_name"], "墨岚舟匣安装器");
  EXPECT_EQ(front_end_->codes(), (std::vector<int>{kStateStart, kStateStart}));
}

}  // namespace
