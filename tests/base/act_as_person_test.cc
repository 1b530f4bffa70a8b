// Acting with the person's rights: inside the scope an elevated process's
// calls on this thread meet the checks a process that is not elevated meets,
// so a removal there leaves what the person could not remove; outside it, and
// on other threads meanwhile, the process acts elevated as before.
#include "base/person_rights.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/file_io.h"
#include "platform/files.h"
#include "platform/folder_security.h"
#include "platform/machine.h"
#include "platform/security.h"
#include "platform/token.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;

namespace {

class ActAsPersonTest : public ::testing::Test {
 protected:
  // Another product's folder where users can change it (C:\OtherTool, as a
  // folder made at the drive's root), holding an admin-only App with a file,
  // and a file of its own.
  void MakeOtherTool() {
    ASSERT_TRUE(platform::CreateDirectoryW(L"C:\\OtherTool", nullptr));
    ASSERT_TRUE(platform::CreateDirectoryW(L"C:\\OtherTool\\App", platform::AdminOnlyFolderSecurity()));
    machine_.WriteFile(L"C:\\OtherTool\\App\\tool.exe", "tool");
    machine_.WriteFile(L"C:\\OtherTool\\notes.txt", "notes");
  }

  bool Exists(const wchar_t* path) { return fs::exists(machine_.Host(path)); }

  testsupport::TempMachine machine_;
};

TEST_F(ActAsPersonTest, ARemovalLeavesWhatThePersonCouldNotRemove) {
  MakeOtherTool();
  {
    ActAsPerson person;
    ASSERT_TRUE(person.acting());
    EXPECT_FALSE(platform::IsCallerElevated());
    EXPECT_FALSE(RemoveFolderTree(L"C:\\OtherTool"));
  }
  EXPECT_TRUE(Exists(L"C:\\OtherTool\\App\\tool.exe"));
  EXPECT_FALSE(Exists(L"C:\\OtherTool\\notes.txt"));
  EXPECT_FALSE(RemoveFolderTreeAsPerson(L"C:\\OtherTool"));
  EXPECT_TRUE(Exists(L"C:\\OtherTool\\App\\tool.exe"));

  // The scope ended: the process acts elevated again.
  EXPECT_TRUE(platform::IsCallerElevated());
  EXPECT_TRUE(RemoveFolderTree(L"C:\\OtherTool"));
  EXPECT_FALSE(Exists(L"C:\\OtherTool"));
}

TEST_F(ActAsPersonTest, ItActsOnItsOwnThreadOnly) {
  MakeOtherTool();
  ActAsPerson person;
  ASSERT_TRUE(person.acting());
  bool other_elevated = false;
  bool made = false;
  std::thread other([&] {
    other_elevated = platform::IsCallerElevated();
    made = platform::CreateDirectoryW(L"C:\\OtherTool\\App\\ByTheInstaller", nullptr) != FALSE;
  });
  other.join();
  EXPECT_TRUE(other_elevated);
  EXPECT_TRUE(made);
  EXPECT_FALSE(platform::CreateDirectoryW(L"C:\\OtherTool\\App\\ByThePerson", nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(ActAsPersonTest, WhatThePersonMakesIsThePersons) {
  ActAsPerson person;
  ASSERT_TRUE(person.acting());
  ASSERT_TRUE(platform::CreateDirectoryW(L"C:\\Made", nullptr));
  EXPECT_EQ(platform::CreatorOwner(), platform::MachineUserAccount());
  // An admin-only folder is not the person's to make.
  EXPECT_FALSE(platform::CreateDirectoryW(L"C:\\Made\\Admin", platform::AdminOnlyFolderSecurity()));
}

TEST(ActAsPersonTokenTest, OnlyAnElevatedTokenHasAPersonsTokenLinked) {
  testsupport::MachineSetup setup;
  setup.elevated = false;
  testsupport::TempMachine machine(setup);
  {
    ActAsPerson person;  // a process that is not elevated already acts as the person
    EXPECT_TRUE(person.acting());
  }
  HANDLE token = nullptr;
  ASSERT_TRUE(platform::OpenProcessToken(platform::GetCurrentProcess(), platform::TOKEN_QUERY, &token));
  platform::TOKEN_LINKED_TOKEN linked;
  DWORD length = 0;
  EXPECT_FALSE(platform::GetTokenInformation(token, platform::TokenLinkedToken, &linked, sizeof(linked), &length));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_SUCH_LOGON_SESSION);
  platform::CloseHandle(token);
}

}  // namespace
