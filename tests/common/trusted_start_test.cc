// The door every start and load of the installer passes through: a program
// or library is let through only from a folder only administrators can
// write, at its real place, held from the check until the start or load
// returned; a web page only as an http or https address.
#include "common/process/trusted_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/path_walk.h"
#include "base/windows_path.h"
#include "platform/files.h"
#include "platform/security.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/race_support.h"
#include "tests/support/shell_journal.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace {

namespace fs = std::filesystem;
using testsupport::PlaceStandIn;
using testsupport::ReadStandInRecord;
using testsupport::StandInOptions;

testsupport::MachineSetup TwoDrives() {
  testsupport::MachineSetup desc;
  desc.extra["drives"] = {{{"letter", "C"}}, {{"letter", "D"}}};
  return desc;
}

class TrustedStartTest : public ::testing::Test {
 protected:
  TrustedStartTest() : machine_(TwoDrives()) { ClearOwnFolders(); }
  ~TrustedStartTest() override { ClearOwnFolders(); }

  // A program at `path` that exits with 7; its record tells whether it ran.
  fs::path Program(const std::wstring& path) {
    StandInOptions options;
    options.exit_code = 7;
    return PlaceStandIn(machine_, path, options);
  }

  testsupport::TempMachine machine_;
};

// Where the program lies decides whether it starts: every way the door knows
// (the start by path, the start with a handle back, the capture of output).
TEST(TrustedStartTableTest, OnlyAProgramInAnAdminOnlyFolderStarts) {
  struct Case {
    const char* name;
    std::wstring program;
    std::function<void(testsupport::TempMachine&)> stage;
    DWORD code;  // ShellOpen's answer with wait: 7 when started
  };
  const Case cases[] = {
      {"Program Files", L"C:\\Program Files\\Tools\\tool.exe", nullptr, 7},
      {"System32", L"C:\\Windows\\System32\\tool.exe", nullptr, 7},
      {"a folder the installer made admin-only on D:", L"D:\\Program Files\\Morvane\\tool.exe",
       [](testsupport::TempMachine& m) {
         fs::create_directories(m.Host(L"D:\\Program Files\\Morvane"));
         ASSERT_TRUE(platform::SetFolderAdminOnly(L"D:\\Program Files\\Morvane"));
       },
       7},
      {"an administrator's link in Program Files to an admin-only folder", L"C:\\Program Files\\Moved\\tool.exe",
       [](testsupport::TempMachine& m) {
         fs::create_directories(m.Host(L"D:\\Kept\\Moved"));
         ASSERT_TRUE(platform::SetFolderAdminOnly(L"D:\\Kept"));
         fs::create_directories(m.Host(L"C:\\Program Files"));
         fs::create_directory_symlink(m.Host(L"D:\\Kept\\Moved"), m.Host(L"C:\\Program Files\\Moved"));
       },
       7},
      {"a folder users can write", L"C:\\Tools\\tool.exe", nullptr, ERROR_ACCESS_DENIED},
      {"the user's Downloads", L"C:\\Users\\User\\Downloads\\tool.exe", nullptr, ERROR_ACCESS_DENIED},
      {"a second drive's Program Files", L"D:\\Program Files\\Morvane\\tool.exe", nullptr, ERROR_ACCESS_DENIED},
      {"a folder opened to users below Program Files", L"C:\\Program Files\\Open\\tool.exe",
       [](testsupport::TempMachine& m) {
         m.Update([](nlohmann::json& j) { j["user_writable_folders"] = {"C:\\Program Files\\Open"}; });
       },
       ERROR_ACCESS_DENIED},
      {"an administrator's link in Program Files to a folder users can write", L"C:\\Program Files\\Keep\\tool.exe",
       [](testsupport::TempMachine& m) {
         fs::create_directories(m.Host(L"C:\\Keep"));
         fs::create_directories(m.Host(L"C:\\Program Files"));
         fs::create_directory_symlink(m.Host(L"C:\\Keep"), m.Host(L"C:\\Program Files\\Keep"));
       },
       ERROR_STOPPED_ON_SYMLINK},
      {"an administrator's link in Program Files along a way users can change", L"C:\\Program Files\\Moved\\tool.exe",
       [](testsupport::TempMachine& m) {
         fs::create_directories(m.Host(L"D:\\Shared\\Veltris"));
         ASSERT_TRUE(platform::SetFolderAdminOnly(L"D:\\Shared\\Veltris"));
         fs::create_directories(m.Host(L"C:\\Program Files"));
         fs::create_directory_symlink(m.Host(L"D:\\Shared\\Veltris"), m.Host(L"C:\\Program Files\\Moved"));
       },
       ERROR_STOPPED_ON_SYMLINK},
      {"the same, the way swapped by a user for a link to another admin-only folder",
       L"C:\\Program Files\\Moved\\tool.exe",
       [](testsupport::TempMachine& m) {
         fs::create_directories(m.Host(L"D:\\Shared\\Veltris"));
         ASSERT_TRUE(platform::SetFolderAdminOnly(L"D:\\Shared\\Veltris"));
         fs::create_directories(m.Host(L"C:\\Program Files\\Other\\Veltris"));
         fs::create_directory_symlink(m.Host(L"D:\\Shared\\Veltris"), m.Host(L"C:\\Program Files\\Moved"));
         fs::rename(m.Host(L"D:\\Shared"), m.root() / "drive_d" / "Shared.away");
         fs::create_directory_symlink(m.Host(L"C:\\Program Files\\Other"), m.root() / "drive_d" / "Shared");
       },
       ERROR_STOPPED_ON_SYMLINK},
      {"a user's link on the way to an admin-only folder", L"D:\\Program Files\\Morvane\\tool.exe",
       [](testsupport::TempMachine& m) {
         fs::create_directories(m.Host(L"D:\\Apps\\Morvane"));
         ASSERT_TRUE(platform::SetFolderAdminOnly(L"D:\\Apps\\Morvane"));
         fs::create_directory_symlink(m.Host(L"D:\\Apps"), m.Host(L"D:\\Program Files"));
       },
       ERROR_STOPPED_ON_SYMLINK},
      {"a second name of a file users can write", L"C:\\Program Files\\Tools\\tool.exe", nullptr,
       ERROR_ACCESS_DENIED},
      {"a missing program", L"C:\\Program Files\\Gone\\missing.exe", nullptr, ERROR_PATH_NOT_FOUND},
      {"a relative path", L"tool.exe", nullptr, ERROR_BAD_PATHNAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempMachine machine(TwoDrives());
    ClearOwnFolders();
    fs::path record;
    if (c.code != ERROR_PATH_NOT_FOUND && c.code != ERROR_BAD_PATHNAME) {
      // Placed where it is asked for: through the links the stage makes.
      if (c.stage) c.stage(machine);
      if (::testing::Test::HasFatalFailure()) return;
      StandInOptions options;
      options.exit_code = 7;
      record = PlaceStandIn(machine, c.program, options);
    } else if (c.stage) {
      c.stage(machine);
    }
    // A second name made after the program exists.
    if (std::string(c.name).find("second name") != std::string::npos) {
      fs::create_directories(machine.Host(L"C:\\Keep"));
      fs::create_hard_link(machine.Host(c.program), machine.Host(L"C:\\Keep\\tool.exe"));
    }
    EXPECT_EQ(ShellOpen(c.program, L"--x", true, L"", 1, INFINITE), c.code);
    HANDLE process = LaunchProcess(c.program, L"--y");
    EXPECT_EQ(process != nullptr, c.code == 7);
    if (process != nullptr) {
      platform::WaitForSingleObject(process, INFINITE);
      platform::CloseHandle(process);
    }
    if (!record.empty()) {
      EXPECT_EQ(ReadStandInRecord(record).has_value(), c.code == 7);
    }
    // Nothing on the way was changed by the check.
    if (std::string(c.name).find("user's link") != std::string::npos) {
      EXPECT_TRUE(fs::is_symlink(machine.Host(L"D:\\Program Files")));
    }
  }
}

// The door judges the file itself, not only its folder: only administrators
// may change both (platform::OnlyAdministratorsCanChange, rights and owner).
// A program a user owns is refused in Program Files, and so is one in a
// folder of the user's own that the user made admin-only (its owner can make
// it writable again whenever it likes). Owners are staged as Windows keeps
// them (machine.json "owners").
TEST(TrustedStartTableTest, AFileOrFolderAUserOwnsIsRefusedWhereverItLies) {
  const struct {
    const char* name;
    std::wstring program;
    std::wstring owned;  // the entry the user owns
    bool admin_only_by_its_owner;
  } cases[] = {
      {"a program a user owns in Program Files", L"C:\\Program Files\\Tools\\tool.exe",
       L"C:\\Program Files\\Tools\\tool.exe", false},
      {"a program a user owns in a folder the installer made", L"D:\\Program Files\\Morvane\\tool.exe",
       L"D:\\Program Files\\Morvane\\tool.exe", false},
      {"the user's own folder, made admin-only by the user", L"D:\\Mine\\tool.exe", L"D:\\Mine", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempMachine machine(TwoDrives());
    ClearOwnFolders();
    machine.Update([&](nlohmann::json& j) { j["owners"][platform::WideToUtf8(c.owned)] = "User"; });
    fs::create_directories(machine.Host(PathParent(c.program)));
    if (c.program.rfind(L"D:\\Program Files\\Morvane", 0) == 0 || c.admin_only_by_its_owner) {
      ASSERT_TRUE(platform::SetFolderAdminOnly(PathParent(c.program).c_str()));
    }
    StandInOptions options;
    options.exit_code = 7;
    const fs::path record = PlaceStandIn(machine, c.program, options);
    std::wstring owner;
    ASSERT_TRUE(platform::GetFileOwner(c.owned.c_str(), &owner));
    ASSERT_EQ(owner, platform::UserAccount(L"User")) << "the staged owner reads back as the user's account";
    ASSERT_TRUE(platform::IsFolderAdminOnly(PathParent(c.program).c_str())) << "its rights alone would admit it";
    EXPECT_EQ(ShellOpen(c.program, L"--x", true, L"", 1, INFINITE), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE process = LaunchProcess(c.program, L"--y");
    EXPECT_EQ(process, nullptr);
    if (process != nullptr) platform::CloseHandle(process);
    TrustedFile file;
    EXPECT_EQ(file.Open(c.program), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(IsTrustedFolder(PathParent(c.program)) && c.admin_only_by_its_owner);
    EXPECT_FALSE(ReadStandInRecord(record).has_value());
  }
}

// The engine library and the device-identity library are loaded only from
// where only administrators can write; elsewhere the door refuses before any
// byte is loaded.
TEST_F(TrustedStartTest, ALibraryLoadsOnlyFromAnAdminOnlyFolder) {
  testsupport::PlaceBuiltFile(machine_, L"C:\\Program Files\\Lib\\lib.dll", "stand_ins/stand_in_library.so");
  testsupport::PlaceBuiltFile(machine_, L"C:\\Users\\User\\Downloads\\lib.dll", "stand_ins/stand_in_library.so");
  HMODULE loaded = LoadTrustedLibrary(L"C:\\Program Files\\Lib\\lib.dll");
  EXPECT_NE(loaded, nullptr);
  if (loaded != nullptr) platform::FreeLibrary(loaded);
  EXPECT_EQ(LoadTrustedLibrary(L"C:\\Users\\User\\Downloads\\lib.dll"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(IsTrustedFolder(L"C:\\Users\\User\\Downloads"));
  std::wstring real;
  EXPECT_TRUE(IsTrustedFolder(L"C:\\Program Files\\Lib", &real));
  EXPECT_EQ(real, L"C:\\Program Files\\Lib");
}

// Held from the check until the start returned: a user's program (a process
// of the machine, not elevated) that renames its own file over the program
// or swaps the folder above it meanwhile gets nowhere, and what starts is
// the original.
TEST_F(TrustedStartTest, WhatIsHeldCannotBeReplacedUntilTheStartReturned) {
  constexpr wchar_t kRacer[] = L"C:\\Users\\User\\racer.exe";
  testsupport::PlaceBuiltFile(machine_, kRacer, "tests/path_racer");
  fs::create_directories(machine_.Host(L"D:\\Program Files\\Morvane"));
  ASSERT_TRUE(platform::SetFolderAdminOnly(L"D:\\Program Files\\Morvane"));
  const fs::path original = Program(L"D:\\Program Files\\Morvane\\tool.exe");
  machine_.WriteFile(L"D:\\Users\\foreign.exe", "#!/bin/sh\nexit 9\n");
  machine_.WriteFile(L"D:\\Victim\\Morvane\\tool.exe", "#!/bin/sh\nexit 9\n");
  struct Case {
    const char* action;
    std::wstring target;
    std::wstring other;
  };
  const Case cases[] = {
      {"rename-over", L"D:\\Program Files\\Morvane\\tool.exe", L"D:\\Users\\foreign.exe"},
      {"write-in-place", L"D:\\Program Files\\Morvane\\tool.exe", L"D:\\Users\\foreign.exe"},
      {"swap-folder-link", L"D:\\Program Files", L"D:\\Victim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    TrustedFile held;
    ASSERT_EQ(held.Open(L"D:\\Program Files\\Morvane\\tool.exe"), ERROR_SUCCESS);
    EXPECT_EQ(held.real_folder(), L"D:\\Program Files\\Morvane");
    {
      racetest::Racer racer(machine_, kRacer, L"C:\\Users\\User\\stop", c.action, c.target, c.other);
      const std::string summary = racer.Stop();
      EXPECT_NE(summary.find(" successes=0"), std::string::npos) << summary;
    }
  }
  // The original, as it was.
  EXPECT_EQ(ShellOpen(L"D:\\Program Files\\Morvane\\tool.exe", L"", true, L"", 1, INFINITE), 7u);
  EXPECT_TRUE(ReadStandInRecord(original).has_value());
  EXPECT_FALSE(fs::exists(machine_.Host(L"D:\\Program Files.away")));
}

// Only an https link reaches the shell; a file, a folder or another scheme
// (plain http too) never does.
TEST_F(TrustedStartTest, OnlyWebAddressesAreOpened) {
  const fs::path record = Program(L"C:\\Program Files\\Tools\\tool.exe");
  struct Case {
    std::wstring url;
    DWORD code;
  };
  const Case cases[] = {
      {L"https://vexo.morvane.com/agreement", 0},
      {L"HTTPS://vexo.morvane.com/privacy", 0},
      {L"http://vexo.morvane.com/privacy", ERROR_INVALID_PARAMETER},
      {L"https:///C:/Program%20Files/Tools/tool.exe", ERROR_INVALID_PARAMETER},
      {L"C:\\Program Files\\Tools\\tool.exe", ERROR_INVALID_PARAMETER},
      {L"file:///C:/Program%20Files/Tools/tool.exe", ERROR_INVALID_PARAMETER},
      {L"C:\\Users\\User\\Downloads", ERROR_INVALID_PARAMETER},
      {L"veltris://app/open", ERROR_INVALID_PARAMETER},
      {L"https://", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) EXPECT_EQ(OpenWebPage(c.url), c.code) << platform::WideToUtf8(c.url);
  const auto journal = testsupport::ShellJournal(machine_);
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["file"], "https://vexo.morvane.com/agreement");
  EXPECT_EQ(journal[1]["file"], "HTTPS://vexo.morvane.com/privacy");
  EXPECT_FALSE(ReadStandInRecord(record).has_value());
}

}  // namespace
