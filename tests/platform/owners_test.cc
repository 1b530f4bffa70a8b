// Owners as Windows keeps them, by account: what a process makes is its own (the
// Administrators' when it is elevated, its user's when not), a rename or a
// write in place keeps an entry's owner, what the host made is owned as the
// nearest staged, recorded or built-in owner says; an owner may change the
// rights of what it owns, taking ownership needs elevation; and "only
// administrators can change it" asks the rights and the owner of the real
// entry.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/bit7z.h"
#include "platform/files.h"
#include "platform/folder_security.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;
using platform::ChildElevation;

namespace {

constexpr const wchar_t* kEngine = L"C:\\Tools\\7za.dll";
constexpr const wchar_t* kUser = L"Ada";  // the machine's user
constexpr const wchar_t* kAdministrators = platform::kOwnerAdministrators;
constexpr const wchar_t* kSystem = platform::kOwnerSystem;
constexpr const wchar_t* kTrustedInstaller = platform::kOwnerTrustedInstaller;

// The account of the local user `name`.
std::wstring User(const wchar_t* name) { return platform::UserAccount(name); }

testsupport::MachineSetup Staged() {
  testsupport::MachineSetup desc;
  testsupport::DriveSetup d;
  d.letter = 'D';
  desc.drives.push_back(d);
  desc.extra["windows"]["user_name"] = "Ada";
  desc.extra["owners"] = {{"D:\\Shared", "Bob"}, {"C:\\Program Files\\Vendor", "Ada"}, {"D:\\Claimed", "Bob"}};
  return desc;
}

class OwnersTest : public ::testing::Test {
 protected:
  OwnersTest() : machine_(Staged()) {
    testsupport::PlaceBuiltFile(machine_, L"C:\\Tools\\file_call.exe", "stand_ins/file_call");
    testsupport::PlaceBuiltFile(machine_, kEngine, "engine/seven_zip_engine.so");
  }

  // Runs one file call in a child started through the layer; its error.
  DWORD Child(ChildElevation elevation, const std::vector<std::wstring>& args) {
    return testsupport::RunChildProgram(elevation, L"C:\\Tools\\file_call.exe", args);
  }

  // The owner as this (elevated) process reads it; "(error N)" when the
  // call fails.
  static std::wstring Owner(const std::wstring& path) {
    std::wstring owner;
    if (!platform::GetFileOwner(path.c_str(), &owner)) {
      return L"(error " + std::to_wstring(platform::GetLastError()) + L")";
    }
    return owner;
  }

  void Write(const std::wstring& path, const std::string& content = "x") {
    fs::create_directories(machine_.Host(path).parent_path());
    machine_.WriteFile(path, content);
  }

  testsupport::TempMachine machine_;
};

// Each call made by an elevated process and by one that is not: who owns
// what it made, replaced or wrote.
TEST_F(OwnersTest, MakersOwnWhatTheyMakeAndWritesInPlaceKeepTheOwner) {
  // An archive of a file and a folder, for the 7z kit's extraction.
  Write(L"C:\\Src\\a.txt", "alpha");
  Write(L"C:\\Src\\sub\\b.txt", "beta");
  {
    bit7z::Bit7zLibrary library(kEngine);
    bit7z::BitCompressor compressor(library, bit7z::BitFormat::SevenZip);
    compressor.compress({L"C:\\Src\\a.txt", L"C:\\Src\\sub"}, L"C:\\Src\\in.7z");
  }
  constexpr const wchar_t* kMaker = L"<maker>";
  struct Case {
    const char* what;
    std::vector<std::vector<std::wstring>> calls;
    std::vector<std::pair<std::wstring, std::wstring>> owners;  // path, owner (kMaker: the maker's)
  };
  const std::vector<Case> cases = {
      {"a new file", {{L"create", L"C:\\Work\\new.txt"}}, {{L"C:\\Work\\new.txt", kMaker}}},
      {"a folder", {{L"mkdir", L"C:\\Work\\dir"}}, {{L"C:\\Work\\dir", kMaker}}},
      {"folders on the way",
       {{L"mkdirs", L"C:\\Work\\a\\b"}},
       {{L"C:\\Work\\a", kMaker}, {L"C:\\Work\\a\\b", kMaker}}},
      {"a copy to a new name", {{L"copy", L"C:\\Work\\kept.txt", L"C:\\Work\\copy.txt"}}, {{L"C:\\Work\\copy.txt", kMaker}}},
      {"a copy over another's file",
       {{L"copy", L"C:\\Work\\theirs.txt", L"C:\\Work\\kept.txt"}},
       {{L"C:\\Work\\kept.txt", kMaker}}},
      {"its own new file renamed over another's",
       {{L"create", L"C:\\Work\\mine.txt"}, {L"replace", L"C:\\Work\\mine.txt", L"C:\\Work\\kept.txt"}},
       {{L"C:\\Work\\kept.txt", kMaker}}},
      {"another's file renamed over: the renamed entry's owner",
       {{L"replace", L"C:\\Work\\theirs.txt", L"C:\\Work\\kept.txt"}},
       {{L"C:\\Work\\kept.txt", User(L"Other")}}},
      {"a rename",
       {{L"move", L"C:\\Work\\theirs.txt", L"C:\\Work\\renamed.txt"}},
       {{L"C:\\Work\\renamed.txt", User(L"Other")}}},
      {"a move to another drive (a copy)",
       {{L"relocate", L"C:\\Work\\theirs.txt", L"D:\\Moved\\theirs.txt"}},
       {{L"D:\\Moved\\theirs.txt", kMaker}}},
      {"opened for writing", {{L"write", L"C:\\Work\\kept.txt"}}, {{L"C:\\Work\\kept.txt", User(L"Someone")}}},
      {"truncated", {{L"truncate", L"C:\\Work\\kept.txt"}}, {{L"C:\\Work\\kept.txt", User(L"Someone")}}},
      {"overwritten (CREATE_ALWAYS)",
       {{L"overwrite", L"C:\\Work\\kept.txt"}},
       {{L"C:\\Work\\kept.txt", User(L"Someone")}}},
      {"a 7z extraction",
       {{L"extract", kEngine, L"C:\\Src\\in.7z", L"C:\\Work\\out"}},
       {{L"C:\\Work\\out", kMaker}, {L"C:\\Work\\out\\a.txt", kMaker}, {L"C:\\Work\\out\\sub", kMaker},
        {L"C:\\Work\\out\\sub\\b.txt", kMaker}}},
  };
  struct Maker {
    ChildElevation elevation;
    std::wstring owner;
  };
  for (const Maker& maker : {Maker{ChildElevation::kInherit, kAdministrators},
                             Maker{ChildElevation::kNotElevated, User(kUser)}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(platform::WideToUtf8(maker.owner) + " makes " + c.what);
      fs::remove_all(machine_.Host(L"C:\\Work"));
      fs::remove_all(machine_.Host(L"D:\\Moved"));
      fs::create_directories(machine_.Host(L"D:\\Moved"));
      Write(L"C:\\Work\\kept.txt", "kept");
      Write(L"C:\\Work\\theirs.txt", "theirs");
      ASSERT_TRUE(platform::SetFileOwner(L"C:\\Work\\kept.txt", L"Someone"));
      ASSERT_TRUE(platform::SetFileOwner(L"C:\\Work\\theirs.txt", L"Other"));
      for (const auto& call : c.calls) ASSERT_EQ(Child(maker.elevation, call), ERROR_SUCCESS);
      for (const auto& [path, owner] : c.owners) {
        EXPECT_EQ(Owner(path), owner == kMaker ? maker.owner : owner) << platform::WideToUtf8(path);
      }
    }
  }
}

// A second name shares its file's owner; a read-only file made through the
// layer has its owner too.
TEST_F(OwnersTest, ASecondNameSharesTheOwnerAndReadOnlyFilesHaveOne) {
  ASSERT_EQ(Child(ChildElevation::kNotElevated, {L"mkdir", L"C:\\Mine"}), ERROR_SUCCESS);
  ASSERT_EQ(Child(ChildElevation::kNotElevated, {L"create", L"C:\\Mine\\f.txt"}), ERROR_SUCCESS);
  fs::create_hard_link(machine_.Host(L"C:\\Mine\\f.txt"), machine_.Host(L"C:\\f-second.txt"));
  EXPECT_EQ(Owner(L"C:\\f-second.txt"), User(kUser));
  ASSERT_TRUE(platform::SetFileOwner(L"C:\\f-second.txt", L"Administrators"));
  EXPECT_EQ(Owner(L"C:\\Mine\\f.txt"), kAdministrators);

  HANDLE h = platform::CreateFileW(L"C:\\Mine\\ro.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY,
                                   nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  platform::CloseHandle(h);
  EXPECT_EQ(Owner(L"C:\\Mine\\ro.txt"), kAdministrators);
  EXPECT_NE(platform::GetFileAttributesW(L"C:\\Mine\\ro.txt") & FILE_ATTRIBUTE_READONLY, 0u);
  ASSERT_TRUE(platform::SetFileOwner(L"C:\\Mine\\ro.txt", L"Bob"));
  EXPECT_EQ(Owner(L"C:\\Mine\\ro.txt"), User(L"Bob"));
}

// What the host made, outside the layer: the nearest decision up its
// folders, staged, recorded or built in.
TEST_F(OwnersTest, WhatTheHostMadeIsOwnedAsTheNearestFolderSays) {
  for (const wchar_t* p : {L"C:\\Windows\\System32\\x.dll", L"C:\\Program Files\\App\\a.exe",
                           L"C:\\Program Files (x86)\\App\\a.exe", L"C:\\ProgramData\\Cache\\f",
                           L"C:\\Users\\Bob\\Documents\\f", L"C:\\Users\\Ada\\AppData\\Local\\f", L"C:\\Other\\f",
                           L"D:\\Other\\f", L"D:\\Shared\\x\\y", L"C:\\Program Files\\Vendor\\bin\\v.exe",
                           L"D:\\Claimed\\f"}) {
    Write(p);
  }
  // A folder a user's program made, and what the host put in it later.
  ASSERT_EQ(Child(ChildElevation::kNotElevated, {L"mkdir", L"C:\\Other\\Made"}), ERROR_SUCCESS);
  Write(L"C:\\Other\\Made\\sub\\g");
  // A staged owner's own folder, made through the layer: the maker's.
  fs::remove_all(machine_.Host(L"D:\\Claimed"));
  ASSERT_EQ(Child(ChildElevation::kInherit, {L"mkdir", L"D:\\Claimed"}), ERROR_SUCCESS);
  Write(L"D:\\Claimed\\f");
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\Other\\ToDocuments", L"C:\\Users\\Bob\\Documents",
                                            SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\Users\\Bob\\ToApp", L"C:\\Program Files\\App\\a.exe", 0));

  struct Case {
    const wchar_t* path;
    std::wstring owner;
  };
  const std::vector<Case> cases = {
      {L"C:\\Windows", kTrustedInstaller},
      {L"C:\\Windows\\System32\\x.dll", kTrustedInstaller},
      {L"C:\\Program Files\\App\\a.exe", kTrustedInstaller},
      {L"C:\\Program Files (x86)\\App", kTrustedInstaller},
      {L"C:\\ProgramData\\Cache\\f", kSystem},
      {L"C:\\Users\\Bob\\Documents\\f", User(L"Bob")},
      {L"c:\\users\\bob", User(L"Bob")},
      {L"C:\\Users\\Ada\\AppData\\Local\\f", User(kUser)},
      {L"C:\\Users", kAdministrators},
      {L"C:\\", kAdministrators},
      {L"C:\\Other\\f", kAdministrators},
      {L"D:\\", kAdministrators},
      {L"D:\\Other\\f", kAdministrators},
      {L"D:\\Shared", User(L"Bob")},
      {L"D:\\Shared\\x\\y", User(L"Bob")},
      {L"C:\\Program Files\\Vendor\\bin\\v.exe", User(kUser)},  // staged nearer than the built-in
      {L"C:\\Other\\Made\\sub\\g", User(kUser)},                // recorded on the folder above
      {L"D:\\Claimed\\f", kAdministrators},                      // recorded over staged
      {L"C:\\Other\\ToDocuments", User(L"Bob")},                 // links followed
      {L"C:\\Users\\Bob\\ToApp", kTrustedInstaller},
      {L"C:\\Missing", L"(error 2)"},
      {L"C:\\Missing\\Deeper", L"(error 3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Owner(c.path), c.owner) << platform::WideToUtf8(c.path);
}

// An owner may change the rights of its own folder, and undo it; no one
// else who is not elevated may; taking ownership needs elevation.
TEST_F(OwnersTest, OwnersChangeTheRightsOfWhatTheyOwnAndTakingOwnershipNeedsElevation) {
  fs::create_directories(machine_.Host(L"C:\\Free"));
  ASSERT_EQ(Child(ChildElevation::kNotElevated, {L"mkdir", L"C:\\Free\\Mine"}), ERROR_SUCCESS);
  EXPECT_EQ(Child(ChildElevation::kNotElevated, {L"mark", L"C:\\Free\\Mine"}), ERROR_SUCCESS);
  EXPECT_TRUE(platform::IsFolderAdminOnly(L"C:\\Free\\Mine"));
  // As on Windows the owner's own writes are refused until it changes the
  // rights back.
  EXPECT_EQ(Child(ChildElevation::kNotElevated, {L"create", L"C:\\Free\\Mine\\f.txt"}), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Child(ChildElevation::kNotElevated, {L"unmark", L"C:\\Free\\Mine"}), ERROR_SUCCESS);
  EXPECT_FALSE(platform::IsFolderAdminOnly(L"C:\\Free\\Mine"));
  EXPECT_EQ(Child(ChildElevation::kNotElevated, {L"create", L"C:\\Free\\Mine\\f.txt"}), ERROR_SUCCESS);

  // Folders the user does not own: the Administrators', another user's.
  fs::create_directories(machine_.Host(L"C:\\Free\\Theirs"));
  ASSERT_TRUE(platform::SetFileOwner(L"C:\\Free\\Theirs", L"Bob"));
  fs::create_directories(machine_.Host(L"C:\\Program Files\\App\\Data\\Deeper"));
  for (const wchar_t* folder : {L"C:\\Free", L"C:\\Free\\Theirs", L"C:\\Program Files\\App\\Data"}) {
    SCOPED_TRACE(platform::WideToUtf8(folder));
    const BOOL admin_only = platform::IsFolderAdminOnly(folder);
    EXPECT_EQ(Child(ChildElevation::kNotElevated, {L"mark", folder}), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Child(ChildElevation::kNotElevated, {L"unmark", folder}), ERROR_ACCESS_DENIED);
    EXPECT_EQ(platform::IsFolderAdminOnly(folder), admin_only);
  }

  // An elevated process gives users a folder below an admin-only one; what
  // lies below it follows, its parent does not.
  ASSERT_TRUE(platform::SetFolderUsersCanWrite(L"C:\\Program Files\\App\\Data"));
  EXPECT_EQ(Child(ChildElevation::kNotElevated, {L"create", L"C:\\Program Files\\App\\Data\\Deeper\\f"}),
            ERROR_SUCCESS);
  EXPECT_EQ(Child(ChildElevation::kNotElevated, {L"create", L"C:\\Program Files\\App\\f"}), ERROR_ACCESS_DENIED);
  // A folder the user owns below an admin-only one: its owner may open it.
  fs::create_directories(machine_.Host(L"C:\\Program Files\\App\\Given"));
  ASSERT_TRUE(platform::SetFileOwner(L"C:\\Program Files\\App\\Given", kUser));
  EXPECT_EQ(Child(ChildElevation::kNotElevated, {L"unmark", L"C:\\Program Files\\App\\Given"}), ERROR_SUCCESS);
  EXPECT_EQ(Child(ChildElevation::kNotElevated, {L"create", L"C:\\Program Files\\App\\Given\\f"}), ERROR_SUCCESS);

  // Taking ownership.
  Write(L"C:\\Free\\file.txt");
  EXPECT_EQ(Child(ChildElevation::kNotElevated, {L"take", L"C:\\Free\\file.txt", kUser}), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Owner(L"C:\\Free\\file.txt"), kAdministrators);
  EXPECT_EQ(Child(ChildElevation::kInherit, {L"take", L"C:\\Free\\file.txt", kUser}), ERROR_SUCCESS);
  EXPECT_EQ(Owner(L"C:\\Free\\file.txt"), User(kUser));
  EXPECT_EQ(Child(ChildElevation::kNotElevated, {L"take", L"C:\\Free\\file.txt", L"Administrators"}),
            ERROR_ACCESS_DENIED);
  EXPECT_FALSE(platform::SetFileOwner(L"C:\\Free\\file.txt", L""));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(platform::SetFileOwner(L"C:\\Free\\missing.txt", kUser));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(platform::SetFolderUsersCanWrite(L"C:\\Free\\file.txt"));
  EXPECT_EQ(platform::GetLastError(), ERROR_DIRECTORY);
}

// The predicate: rights that admit only administrators and an owner that is
// one of their accounts, for the real entry.
TEST_F(OwnersTest, OnlyAdministratorsCanChangeWhatTheyOwnInAFolderOnlyTheyCanWrite) {
  Write(L"C:\\Program Files\\App\\tool.exe");
  Write(L"C:\\Program Files\\App\\user.exe");
  ASSERT_TRUE(platform::SetFileOwner(L"C:\\Program Files\\App\\user.exe", kUser));
  fs::create_directories(machine_.Host(L"C:\\Program Files\\App\\UserDir"));
  ASSERT_TRUE(platform::SetFileOwner(L"C:\\Program Files\\App\\UserDir", kUser));
  fs::create_directories(machine_.Host(L"C:\\Program Files\\App\\Open"));
  ASSERT_TRUE(platform::SetFolderUsersCanWrite(L"C:\\Program Files\\App\\Open"));
  fs::create_directories(machine_.Host(L"C:\\Free"));
  ASSERT_EQ(Child(ChildElevation::kInherit, {L"mkdir", L"C:\\Free\\AdminMade"}), ERROR_SUCCESS);
  ASSERT_EQ(Child(ChildElevation::kInherit, {L"create", L"C:\\Free\\AdminMade\\f.exe"}), ERROR_SUCCESS);
  ASSERT_EQ(Child(ChildElevation::kInherit, {L"mkdir-admin", L"C:\\Free\\Locked"}), ERROR_SUCCESS);
  ASSERT_EQ(Child(ChildElevation::kInherit, {L"create", L"C:\\Free\\Locked\\f.exe"}), ERROR_SUCCESS);
  ASSERT_EQ(Child(ChildElevation::kNotElevated, {L"mkdir", L"C:\\Free\\UserLocked"}), ERROR_SUCCESS);
  ASSERT_EQ(Child(ChildElevation::kNotElevated, {L"create", L"C:\\Free\\UserLocked\\f.exe"}), ERROR_SUCCESS);
  ASSERT_EQ(Child(ChildElevation::kNotElevated, {L"mark", L"C:\\Free\\UserLocked"}), ERROR_SUCCESS);
  // The Administrators' entries below a folder a user owns: its owner could
  // give users what lies below it.
  ASSERT_EQ(Child(ChildElevation::kInherit, {L"create", L"C:\\Free\\UserLocked\\admin.exe"}), ERROR_SUCCESS);
  ASSERT_EQ(Child(ChildElevation::kInherit, {L"mkdir", L"C:\\Program Files\\App\\UserDir\\AdminInner"}),
            ERROR_SUCCESS);
  ASSERT_EQ(Child(ChildElevation::kInherit, {L"create", L"C:\\Program Files\\App\\UserDir\\AdminInner\\f.exe"}),
            ERROR_SUCCESS);
  for (auto [link, target, flags] : std::vector<std::tuple<const wchar_t*, const wchar_t*, DWORD>>{
           {L"C:\\Free\\ToApp", L"C:\\Program Files\\App", SYMBOLIC_LINK_FLAG_DIRECTORY},
           {L"C:\\Program Files\\App\\ToUserLocked", L"C:\\Free\\UserLocked", SYMBOLIC_LINK_FLAG_DIRECTORY},
           {L"C:\\Free\\tool-link.exe", L"C:\\Program Files\\App\\tool.exe", 0},
           {L"C:\\Program Files\\App\\user-link.exe", L"C:\\Program Files\\App\\user.exe", 0}}) {
    ASSERT_TRUE(platform::CreateSymbolicLinkW(link, target, flags)) << platform::WideToUtf8(link);
  }

  struct Case {
    const wchar_t* path;
    BOOL only_administrators;
    DWORD error;
  };
  const std::vector<Case> cases = {
      {L"C:\\Program Files\\App", TRUE, ERROR_SUCCESS},                // admin-only, TrustedInstaller's
      {L"C:\\Program Files\\App\\tool.exe", TRUE, ERROR_SUCCESS},
      {L"C:\\Program Files\\App\\user.exe", FALSE, ERROR_SUCCESS},     // a user's file in an admin-only folder
      {L"C:\\Program Files\\App\\UserDir", FALSE, ERROR_SUCCESS},      // admin-only, a user's folder
      {L"C:\\Program Files\\App\\Open", FALSE, ERROR_SUCCESS},         // users can write, Administrators'
      {L"C:\\Free\\AdminMade", FALSE, ERROR_SUCCESS},
      {L"C:\\Free\\AdminMade\\f.exe", FALSE, ERROR_SUCCESS},
      {L"C:\\Free\\Locked", TRUE, ERROR_SUCCESS},                      // made admin-only, elevated
      {L"C:\\Free\\Locked\\f.exe", TRUE, ERROR_SUCCESS},
      {L"C:\\Free\\UserLocked", FALSE, ERROR_SUCCESS},                 // a user's folder the user closed
      {L"C:\\Free\\UserLocked\\f.exe", FALSE, ERROR_SUCCESS},
      {L"C:\\Free\\UserLocked\\admin.exe", FALSE, ERROR_SUCCESS},   // the Administrators' file, a user's folder
      {L"C:\\Program Files\\App\\UserDir\\AdminInner", FALSE, ERROR_SUCCESS},  // a user's folder up the way
      {L"C:\\Program Files\\App\\UserDir\\AdminInner\\f.exe", FALSE, ERROR_SUCCESS},
      {L"C:\\Free\\ToApp", TRUE, ERROR_SUCCESS},                       // the real entry is judged
      {L"C:\\Free\\ToApp\\tool.exe", TRUE, ERROR_SUCCESS},
      {L"C:\\Program Files\\App\\ToUserLocked", FALSE, ERROR_SUCCESS},
      {L"C:\\Free\\tool-link.exe", TRUE, ERROR_SUCCESS},
      {L"C:\\Program Files\\App\\user-link.exe", FALSE, ERROR_SUCCESS},
      {L"C:\\", FALSE, ERROR_SUCCESS},
      {L"C:\\Program Files\\App\\missing.exe", FALSE, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.path));
    EXPECT_EQ(platform::OnlyAdministratorsCanChange(c.path), c.only_administrators);
    EXPECT_EQ(platform::GetLastError(), c.error);
  }

  // By handle: the very file held, wherever it lies now.
  auto open = [](const wchar_t* path) {
    return platform::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  };
  HANDLE tool = open(L"C:\\Program Files\\App\\tool.exe");
  HANDLE user = open(L"C:\\Program Files\\App\\user.exe");
  HANDLE through_link = open(L"C:\\Free\\tool-link.exe");
  ASSERT_NE(tool, INVALID_HANDLE_VALUE);
  ASSERT_NE(user, INVALID_HANDLE_VALUE);
  ASSERT_NE(through_link, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(platform::OnlyAdministratorsCanChangeByHandle(tool));
  EXPECT_TRUE(platform::OnlyAdministratorsCanChangeByHandle(through_link));
  EXPECT_FALSE(platform::OnlyAdministratorsCanChangeByHandle(user));
  std::wstring owner;
  ASSERT_TRUE(platform::GetFileOwnerByHandle(user, &owner));
  EXPECT_EQ(owner, User(kUser));
  // The user's file renamed aside and an administrator's put at its name:
  // the handle still judges the user's.
  ASSERT_TRUE(platform::MoveFileExW(L"C:\\Program Files\\App\\user.exe", L"C:\\Program Files\\App\\aside.exe", 0));
  ASSERT_TRUE(platform::CopyFileW(L"C:\\Program Files\\App\\tool.exe", L"C:\\Program Files\\App\\user.exe", TRUE));
  EXPECT_TRUE(platform::OnlyAdministratorsCanChange(L"C:\\Program Files\\App\\user.exe"));
  EXPECT_FALSE(platform::OnlyAdministratorsCanChangeByHandle(user));
  // The administrator's file moved where users can write: its folder fails.
  ASSERT_TRUE(platform::MoveFileExW(L"C:\\Program Files\\App\\tool.exe", L"C:\\Free\\tool.exe", 0));
  EXPECT_FALSE(platform::OnlyAdministratorsCanChangeByHandle(tool));
  EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
  for (HANDLE h : {tool, user, through_link}) platform::CloseHandle(h);
}

// A user is a user whatever its name: on a machine whose user is named like
// a built-in account, what the user's program makes on D: and marks
// admin-only, as its owner may, is the user's account's and never passes
// the predicate; an elevated process's is the Administrators'.
TEST(OwnersByAccountTest, AUserNamedLikeABuiltInAccountIsStillAUser) {
  for (const char* name : {"TrustedInstaller", "SYSTEM", "Administrators", "administrators", "User"}) {
    SCOPED_TRACE(name);
    testsupport::MachineSetup desc;
    desc.extra["drives"] = {{{"letter", "C"}}, {{"letter", "D"}}};
    desc.extra["windows"]["user_name"] = name;
    testsupport::TempMachine machine(desc);
    testsupport::PlaceBuiltFile(machine, L"C:\\Tools\\file_call.exe", "stand_ins/file_call");
    auto child = [](ChildElevation elevation, const std::vector<std::wstring>& args) {
      return testsupport::RunChildProgram(elevation, L"C:\\Tools\\file_call.exe", args);
    };
    ASSERT_EQ(child(ChildElevation::kNotElevated, {L"mkdir", L"D:\\Mine"}), ERROR_SUCCESS);
    ASSERT_EQ(child(ChildElevation::kNotElevated, {L"create", L"D:\\Mine\\tool.exe"}), ERROR_SUCCESS);
    ASSERT_EQ(child(ChildElevation::kNotElevated, {L"mark", L"D:\\Mine"}), ERROR_SUCCESS) << "its owner may";
    ASSERT_TRUE(platform::IsFolderAdminOnly(L"D:\\Mine"));
    ASSERT_EQ(child(ChildElevation::kInherit, {L"mkdir-admin", L"D:\\Theirs"}), ERROR_SUCCESS);
    ASSERT_EQ(child(ChildElevation::kInherit, {L"create", L"D:\\Theirs\\tool.exe"}), ERROR_SUCCESS);

    const std::wstring user = platform::UserAccount(platform::Utf8ToWide(name));
    EXPECT_EQ(platform::MachineUserAccount(), user);
    for (const wchar_t* path : {L"D:\\Mine", L"D:\\Mine\\tool.exe"}) {
      SCOPED_TRACE(platform::WideToUtf8(path));
      std::wstring owner;
      ASSERT_TRUE(platform::GetFileOwner(path, &owner));
      EXPECT_EQ(owner, user);
      EXPECT_FALSE(platform::IsAdministratorsAccount(owner));
      EXPECT_EQ(platform::AccountName(owner), platform::Utf8ToWide(name));
      EXPECT_FALSE(platform::OnlyAdministratorsCanChange(path));
    }
    EXPECT_TRUE(platform::OnlyAdministratorsCanChange(L"D:\\Theirs\\tool.exe"));
    // Nor may the user act as the account it is named like: the
    // Administrators' folder keeps its rights and its file.
    EXPECT_EQ(child(ChildElevation::kNotElevated, {L"unmark", L"D:\\Theirs"}), ERROR_ACCESS_DENIED);
    EXPECT_EQ(child(ChildElevation::kNotElevated, {L"delete", L"D:\\Theirs\\tool.exe"}), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(platform::IsFolderAdminOnly(L"D:\\Theirs"));
    // The user's own profile and what lies in it are the user's too.
    const std::wstring download = L"C:\\Users\\" + platform::Utf8ToWide(name) + L"\\Downloads\\x.exe";
    machine.WriteFile(download, "x");
    std::wstring owner;
    ASSERT_TRUE(platform::GetFileOwner(download.c_str(), &owner));
    EXPECT_EQ(owner, user);
  }
}

// Names and accounts: the built-ins' names find the built-ins (these come
// first, as LookupAccountName finds them), any other name a local user,
// identifiers stand for themselves; users of different names are different
// accounts, and none is one of the administrators'.
TEST(OwnersByAccountTest, NamesFindAccountsAndOnlyTheBuiltInsAreTheAdministrators) {
  testsupport::TempMachine machine;
  struct Case {
    const wchar_t* name;
    std::wstring account;
    bool administrators;
  };
  const std::vector<Case> cases = {
      {L"Administrators", kAdministrators, true},
      {L"BUILTIN\\Administrators", kAdministrators, true},
      {L"system", kSystem, true},
      {L"NT AUTHORITY\\SYSTEM", kSystem, true},
      {L"TrustedInstaller", kTrustedInstaller, true},
      {L"NT SERVICE\\TrustedInstaller", kTrustedInstaller, true},
      {L"s-1-5-18", kSystem, true},
      {L"Bob", User(L"Bob"), false},
      {L"bob", User(L"Bob"), false},
      {L"S-1-5-21-1-2-3-1001", L"S-1-5-21-1-2-3-1001", false},
      {L"S-1-5-x", L"", false},
      {L"S-1-", L"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.name));
    EXPECT_EQ(platform::AccountOfName(c.name), c.account);
    EXPECT_EQ(platform::IsAdministratorsAccount(c.account), c.administrators);
  }
  EXPECT_NE(User(L"Bob"), User(L"Ada"));
  for (const wchar_t* name : {L"Administrators", L"SYSTEM", L"TrustedInstaller", L"Bob"}) {
    EXPECT_FALSE(platform::IsAdministratorsAccount(User(name))) << platform::WideToUtf8(name);
    EXPECT_FALSE(platform::IsAdministratorsAccount(name)) << "a name is not an account";
  }
  machine.WriteFile(L"C:\\f.txt", "x");
  EXPECT_FALSE(platform::SetFileOwner(L"C:\\f.txt", L"S-1-5-x"));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_SID);
}

// Machines an earlier build kept recorded owners by name: the elevated
// process's "Administrators", the user's name from a process that was not
// elevated, names given to SetFileOwner. Such a record reads as the account
// it can be trusted to be: the machine's user's name always as the user's,
// so that nothing a user's program recorded reads as the administrators'.
TEST(OwnersByAccountTest, OwnersRecordedByNameReadAsTheAccountTheyCanBeTrustedToBe) {
  struct Case {
    const char* user_name;
    const char* recorded;
    std::wstring account;
  };
  const std::vector<Case> cases = {
      {"User", "Administrators", kAdministrators},
      {"User", "SYSTEM", kSystem},
      {"User", "TrustedInstaller", kTrustedInstaller},
      {"User", "User", User(L"User")},
      {"User", "Bob", User(L"Bob")},
      {"Administrators", "Administrators", User(L"Administrators")},
      {"SYSTEM", "system", User(L"SYSTEM")},
      {"TrustedInstaller", "TrustedInstaller", User(L"TrustedInstaller")},
      {"TrustedInstaller", "SYSTEM", kSystem},
      {"User", "S-1-5-32-544", kAdministrators},
      {"S-1-5-32-544", "S-1-5-32-544", User(L"S-1-5-32-544")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user_name) + " / " + c.recorded);
    testsupport::MachineSetup desc;
    desc.extra["windows"]["user_name"] = c.user_name;
    testsupport::TempMachine machine(desc);
    const fs::path folder = machine.Host(L"C:\\Old");
    fs::create_directories(folder / "inner");
    ASSERT_EQ(::lsetxattr(folder.c_str(), platform::kOwnerAttribute, c.recorded, std::string(c.recorded).size(), 0), 0);
    for (const wchar_t* path : {L"C:\\Old", L"C:\\Old\\inner"}) {
      std::wstring owner;
      ASSERT_TRUE(platform::GetFileOwner(path, &owner));
      EXPECT_EQ(owner, c.account) << platform::WideToUtf8(path);
    }
  }
}

// The system's folders exist on every machine with their built-in owners;
// a user's program can neither make them nor remove, rename or replace
// them, nor own them; an elevated one is not kept from them.
TEST(OwnersByAccountTest, TheSystemFoldersAreTheSystemsOnEveryMachine) {
  testsupport::TempMachine machine;
  testsupport::PlaceBuiltFile(machine, L"C:\\Tools\\file_call.exe", "stand_ins/file_call");
  auto child = [](ChildElevation elevation, const std::vector<std::wstring>& args) {
    return testsupport::RunChildProgram(elevation, L"C:\\Tools\\file_call.exe", args);
  };
  const std::vector<std::pair<const wchar_t*, std::wstring>> folders = {
      {L"C:\\Windows", kTrustedInstaller},
      {L"C:\\Program Files", kTrustedInstaller},
      {L"C:\\Program Files (x86)", kTrustedInstaller},
      {L"C:\\ProgramData", kSystem}};
  for (const auto& [folder, account] : folders) {
    SCOPED_TRACE(platform::WideToUtf8(folder));
    std::wstring owner;
    ASSERT_TRUE(platform::GetFileOwner(folder, &owner)) << "made with the machine";
    EXPECT_EQ(owner, account);
    EXPECT_EQ(child(ChildElevation::kNotElevated, {L"mkdir", folder}), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(child(ChildElevation::kNotElevated, {L"rmdir", folder}), ERROR_ACCESS_DENIED);
    EXPECT_EQ(child(ChildElevation::kNotElevated, {L"move", folder, L"C:\\Aside"}), ERROR_ACCESS_DENIED);
    EXPECT_EQ(child(ChildElevation::kNotElevated, {L"mark", folder}), ERROR_ACCESS_DENIED);
    EXPECT_EQ(child(ChildElevation::kNotElevated, {L"take", folder, kUser}), ERROR_ACCESS_DENIED);
    EXPECT_EQ(child(ChildElevation::kNotElevated, {L"create", platform::ToLowerWide(folder)}), ERROR_FILE_EXISTS);
    fs::create_directories(machine.Host(L"C:\\Users\\User\\Mine"));
    EXPECT_EQ(child(ChildElevation::kNotElevated, {L"replace", L"C:\\Users\\User\\Mine", folder}),
              ERROR_ACCESS_DENIED);
    // Gone from the host (a machine an earlier build made, or a folder
    // removed behind the layer's back): every process of the machine makes
    // them again as the machine's, before a user's program could.
    fs::remove_all(machine.Host(folder));
    EXPECT_EQ(child(ChildElevation::kNotElevated, {L"mkdir", folder}), ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(platform::GetFileOwner(folder, &owner));
    EXPECT_EQ(owner, account);
  }
  // Below them what their kind lets users do stays as it was.
  EXPECT_EQ(child(ChildElevation::kNotElevated, {L"mkdir", L"C:\\ProgramData\\Vendor"}), ERROR_SUCCESS);
  EXPECT_EQ(child(ChildElevation::kNotElevated, {L"rmdir", L"C:\\ProgramData\\Vendor"}), ERROR_SUCCESS);
}

}  // namespace
