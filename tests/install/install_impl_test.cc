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

TEST_F(InstallImplTest, AnInstallRootUsersCouldChangeIsMovedAsideOrTheJobRefused) {
  machine_.Update([](nlohmann::json& j) {
    j["drives"] = nlohmann::json::array({{{"letter", "C"}}, {{"letter", "D"}}, {{"letter", "R"}, {"read_only", true}}});
    StageAdministratorsProgramFilesOnD(j);
  });
  fs::create_directories(machine_.root() / "drive_d");
  fs::create_directories(machine_.root() / "drive_r");
  const std::wstring record_key = std::wstring(kProductKey) + L"Installer";
  // The names right in a folder.
  auto NamesIn = [this](const std::wstring& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(machine_.Host(folder))) names.insert(entry.path().filename());
    return names;
  };
  {
    const std::wstring maker = L"D:\\Program Files\\Morvane";
    const std::wstring install = maker + L"\\Veltris";
    const std::wstring data = maker + L"\\VeltrisData";
    machine_.WriteFile(install + L"\\Application\\5.2.0.17\\opengl_checker.exe", "the user's checker");
    machine_.WriteFile(data + L"\\Component\\Engine\\Setup.exe", "the user's setup");
    machine_.WriteFile(install + L"\\UserData\\mine.txt", "the person's");
    machine_.WriteFile(install + L"\\notes.txt", "the person's notes");
    machine_.WriteFile(data + L"\\app\\logs\\kept.txt", "the product's");
    machine_.WriteFile(maker + L"\\Other\\keep.txt", "another program's");
    machine_.WriteFile(L"C:\\Users\\Public\\Victim\\notes.txt", "the user's notes");
    fs::create_directory_symlink(machine_.Host(L"C:\\Users\\Public\\Victim"), machine_.Host(install + L"\\linked"));
    const auto victim = testsupport::TreeOf(machine_.Host(L"C:\\Users\\Public\\Victim"));
    RootsJob job(front_end_);
    auto holds = job.PrepareInstallRoots(install, data);
    ASSERT_TRUE(holds.has_value());
    EXPECT_TRUE(job.MovedOwnFolderAside());
    EXPECT_FALSE(platform::IsFolderAdminOnly(maker.c_str())) << "the maker's folder is left as it is";
    EXPECT_EQ(machine_.ReadFile(maker + L"\\Other\\keep.txt"), "another program's");
    for (const std::wstring& root : {install, data}) {
      EXPECT_TRUE(platform::OnlyAdministratorsCanChange(root.c_str())) << platform::WideToUtf8(root);
    }
    // The person's files and the product's data where they were, in folders
    // the person can write; nothing of the installer's names came back.
    EXPECT_EQ(testsupport::TreeOf(machine_.Host(install)),
              (std::map<std::string, std::string>{{"UserData", "folder"}, {"UserData/mine.txt", "the person's"}}));
    EXPECT_EQ(testsupport::TreeOf(machine_.Host(data)),
              (std::map<std::string, std::string>{
                  {"app", "folder"}, {"app/logs", "folder"}, {"app/logs/kept.txt", "the product's"}}));
    for (const std::wstring& kept : {install + L"\\UserData", data + L"\\app"}) {
      EXPECT_FALSE(platform::IsFolderAdminOnly(kept.c_str())) << platform::WideToUtf8(kept);
      std::wstring owner;
      ASSERT_TRUE(platform::GetFileOwner(kept.c_str(), &owner));
      EXPECT_EQ(owner, platform::kOwnerAdministrators);
    }
    std::wstring install_aside;
    std::wstring data_aside;
    for (const auto& entry : fs::directory_iterator(machine_.Host(maker))) {
      const std::string leaf = entry.path().filename().string();
      if (leaf.find(".moved-") == std::string::npos) continue;
      (leaf.rfind("Veltris.moved-", 0) == 0 ? install_aside : data_aside) = maker + L"\\" + platform::Utf8ToWide(leaf);
    }
    ASSERT_FALSE(install_aside.empty());
    ASSERT_FALSE(data_aside.empty());
    EXPECT_EQ(NamesIn(install_aside), (std::set<std::string>{"Application", "linked", "notes.txt"}));
    EXPECT_TRUE(fs::is_symlink(machine_.Host(install_aside + L"\\linked")));
    EXPECT_EQ(machine_.ReadFile(install_aside + L"\\Application\\5.2.0.17\\opengl_checker.exe"), "the user's checker");
    EXPECT_EQ(testsupport::TreeOf(machine_.Host(data_aside)),
              (std::map<std::string, std::string>{{"Component", "folder"},
                                                  {"Component/Engine", "folder"},
                                                  {"Component/Engine/Setup.exe", "the user's setup"}}));
    EXPECT_EQ(g_config->kept_aside(), std::vector<std::wstring>{install_aside}) << "the place the window names";
    const std::vector<MovedAsideEntry> record = ReadMovedAside();
    ASSERT_EQ(record.size(), 2u);
    for (const MovedAsideEntry& entry : record) {
      EXPECT_TRUE(entry.folder == install_aside || entry.folder == data_aside) << platform::WideToUtf8(entry.folder);
      EXPECT_TRUE(entry.identity.has_value());
      EXPECT_FALSE(entry.installers.empty());
    }
    // A folder held by another program (open files in it on Windows) is not
    // removed; it stays in the record for the next job.
    ScopedHandle in_use(platform::CreateFileW(data_aside.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(in_use);
    holds.reset();
    job.RemoveMovedAside();
    EXPECT_TRUE(fs::exists(machine_.Host(data_aside)));
    ASSERT_EQ(ReadMovedAside().size(), 1u);
    EXPECT_EQ(ReadMovedAside().front().folder, data_aside);
    // What the installer did not lay down stays where the notice said.
    EXPECT_EQ(NamesIn(install_aside), (std::set<std::string>{"linked", "notes.txt"}));
    EXPECT_EQ(machine_.ReadFile(install_aside + L"\\notes.txt"), "the person's notes");
    in_use.reset();
    RootsJob next(front_end_);
    next.RemoveMovedAside();
    EXPECT_FALSE(fs::exists(machine_.Host(data_aside)));
    EXPECT_TRUE(fs::is_symlink(machine_.Host(install_aside + L"\\linked")));
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, record_key, L"MovedAside", L"<none>"), L"<none>");
    EXPECT_EQ(testsupport::TreeOf(machine_.Host(L"C:\\Users\\Public\\Victim")), victim) << "the link was not followed";
    EXPECT_EQ(machine_.ReadFile(maker + L"\\Other\\keep.txt"), "another program's");
    EXPECT_EQ(machine_.ReadFile(install + L"\\UserData\\mine.txt"), "the person's");
    EXPECT_EQ(machine_.ReadFile(data + L"\\app\\logs\\kept.txt"), "the product's");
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
