/*
 * Checks that the platform layer's Win32-shaped folder and environment calls answer from a staged
 * Windows machine, not from the host. Each test builds a TempMachine, stages the user name, shell
 * folders, drives or environment through MachineSetup, `Update` of machine.json or registry
 * writes, then compares results with the paths Windows would give. Together the tests fix an order
 * of precedence: this process's changes, then HKCU values, then machine.json staging, then machine
 * defaults. They also pin the Win32 size rules, where lengths returned on success differ from the
 * sizes asked for when a buffer is too small.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;

namespace {

using testsupport::MachineSetup;
using testsupport::TempMachine;

// Sets the user and computer names under "windows", so per-user paths use Mei instead of the
// default User seen in other tests.
MachineSetup NamedUser() {
  MachineSetup desc;
  desc.extra = {{"windows", {{"user_name", "Mei"}, {"computer_name", "STUDIO-PC"}}}};
  return desc;
}

TEST(KnownFoldersTest, FoldersLieWhereWindowsKeepsThem) {
  TempMachine m(NamedUser());
  struct Case {
    int csidl;
    const wchar_t* path;
  } cases[] = {
      {CSIDL_APPDATA, L"C:\\Users\\Mei\\AppData\\Roaming"},
      {CSIDL_LOCAL_APPDATA, L"C:\\Users\\Mei\\AppData\\Local"},
      {CSIDL_DESKTOP, L"C:\\Users\\Mei\\Desktop"},
      {CSIDL_PROGRAM_FILES, L"C:\\Program Files"},
      {CSIDL_PROGRAM_FILESX86, L"C:\\Program Files (x86)"},
      {CSIDL_COMMON_APPDATA, L"C:\\ProgramData"},
      {CSIDL_COMMON_PROGRAMS, L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
      {CSIDL_COMMON_DESKTOPDIRECTORY, L"C:\\Users\\Public\\Desktop"},
      {CSIDL_WINDOWS, L"C:\\Windows"},
      {CSIDL_SYSTEM, L"C:\\Windows\\System32"},
  };
  // Each CSIDL must resolve, match the expected path, and exist with attributes of exactly
  // FILE_ATTRIBUTE_DIRECTORY.
  for (const auto& c : cases) {
    wchar_t path[MAX_PATH];
    ASSERT_EQ(platform::SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(std::wstring(path), c.path);
    // The folder exists on the machine, as on Windows.
    EXPECT_EQ(platform::GetFileAttributesW(path), FILE_ATTRIBUTE_DIRECTORY);
  }
  wchar_t path[MAX_PATH];
  // A CSIDL value the layer does not map yields E_INVALIDARG and no path.
  EXPECT_EQ(platform::SHGetFolderPathW(nullptr, 0x7f, nullptr, SHGFP_TYPE_CURRENT, path), E_INVALIDARG);
  char narrow[MAX_PATH];
  // CSIDL_FLAG_CREATE is ORed into the csidl, so it has to be masked off before lookup; the narrow
  // variant must still give the Roaming path.
  ASSERT_EQ(platform::SHGetFolderPathA(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, narrow), S_OK);
  EXPECT_EQ(std::string(narrow), "C:\\Users\\Mei\\AppData\\Roaming");
  // Unlike SHGetFolderPathW, this returns a BOOL and takes the create request as its last
  // argument.
  ASSERT_TRUE(platform::SHGetSpecialFolderPathW(nullptr, path, CSIDL_DESKTOP, TRUE));
  EXPECT_EQ(std::wstring(path), L"C:\\Users\\Mei\\Desktop");
}

TEST(KnownFoldersTest, StagedShellAnswers) {
  MachineSetup desc;
  // Shell-folder keys are CSIDL values in decimal: 26 is CSIDL_APPDATA, 23 CSIDL_COMMON_PROGRAMS.
  // An empty value stages the folder as absent.
  desc.extra = {{"windows", {{"shell_folders", {{"26", ""}, {"23", "D:\\Menus"}}}}}};
  // Drive D must exist for D:\Menus to have a host directory to map to.
  desc.drives.push_back({'D', "fixed", "NTFS", true, "sata", std::nullopt, std::nullopt, false});
  TempMachine m(desc);
  wchar_t path[MAX_PATH];
  // An empty staged entry fails even with the create flag, and KnownFolderPath gives nullopt
  // rather than a default.
  EXPECT_EQ(platform::SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path), E_FAIL);
  EXPECT_FALSE(platform::KnownFolderPath(CSIDL_APPDATA).has_value());
  // A staged folder that is missing is only given when creation is asked.
  EXPECT_EQ(platform::SHGetFolderPathW(nullptr, CSIDL_COMMON_PROGRAMS, nullptr, 0, path), E_FAIL);
  // With the create flag the folder is made under the machine root's drive_d directory and
  // returned.
  ASSERT_EQ(platform::SHGetFolderPathW(nullptr, CSIDL_COMMON_PROGRAMS | CSIDL_FLAG_CREATE, nullptr, 0, path), S_OK);
  EXPECT_EQ(std::wstring(path), L"D:\\Menus");
  EXPECT_TRUE(fs::is_directory(m.root() / "drive_d" / "Menus"));
}

TEST(KnownFoldersTest, TempWindowsAndSystemFolders) {
  TempMachine m;
  wchar_t buf[MAX_PATH];
  // The return is the length without terminator: 33 for the default user, trailing backslash
  // included.
  DWORD n = platform::GetTempPathW(MAX_PATH, buf);
  EXPECT_EQ(std::wstring(buf, n), L"C:\\Users\\User\\AppData\\Local\\Temp\\");
  EXPECT_TRUE(platform::PathFileExistsW(buf));
  // A 5-character buffer is too small, so the call returns the size needed with terminator, 33 + 1
  // = 34.
  EXPECT_EQ(platform::GetTempPathW(5, buf), n + 1);
  // On success the count excludes the terminator: "C:\Windows" is 10.
  EXPECT_EQ(platform::GetWindowsDirectoryW(buf, MAX_PATH), 10u);
  EXPECT_EQ(std::wstring(buf), L"C:\\Windows");
  // "C:\Windows\System32" is 10 + 1 + 8 = 19 characters.
  EXPECT_EQ(platform::GetSystemDirectoryW(buf, MAX_PATH), 19u);
  EXPECT_EQ(std::wstring(buf), L"C:\\Windows\\System32");
  // Too small a buffer returns 19 + 1, counting the terminator.
  EXPECT_EQ(platform::GetSystemDirectoryW(buf, 4), 20u);
  // TMP set in the process moves the temporary folder.
  ASSERT_TRUE(platform::SetEnvironmentVariableW(L"TMP", L"C:\\T"));
  // The backslash is appended: "C:\T" comes back as "C:\T\".
  n = platform::GetTempPathW(MAX_PATH, buf);
  EXPECT_EQ(std::wstring(buf, n), L"C:\\T\\");
}

TEST(EnvironmentTest, WindowsValuesNotTheHosts) {
  TempMachine m(NamedUser());
  struct Case {
    const wchar_t* name;
    const wchar_t* value;
  } cases[] = {
      {L"TEMP", L"C:\\Users\\Mei\\AppData\\Local\\Temp"},
      {L"tmp", L"C:\\Users\\Mei\\AppData\\Local\\Temp"},
      {L"APPDATA", L"C:\\Users\\Mei\\AppData\\Roaming"},
      {L"LocalAppData", L"C:\\Users\\Mei\\AppData\\Local"},
      {L"ProgramFiles", L"C:\\Program Files"},
      {L"PROGRAMFILES(X86)", L"C:\\Program Files (x86)"},
      {L"ProgramData", L"C:\\ProgramData"},
      {L"USERPROFILE", L"C:\\Users\\Mei"},
      {L"SystemRoot", L"C:\\Windows"},
      {L"windir", L"C:\\Windows"},
      {L"SystemDrive", L"C:"},
      {L"USERNAME", L"Mei"},
      {L"COMPUTERNAME", L"STUDIO-PC"},
  };
  // Names match case-insensitively ("tmp", "LocalAppData"), and values carry no trailing
  // backslash, unlike GetTempPathW.
  for (const auto& c : cases) {
    wchar_t buf[MAX_PATH];
    DWORD n = platform::GetEnvironmentVariableW(c.name, buf, MAX_PATH);
    EXPECT_EQ(std::wstring(buf, n), c.value);
  }
  wchar_t small[4];
  EXPECT_EQ(platform::GetEnvironmentVariableW(L"USERPROFILE", small, 4), 13u);  // "C:\\Users\\Mei" and its terminator
  // HOME is not one of the machine's variables, so the call returns 0 and sets
  // ERROR_ENVVAR_NOT_FOUND.
  EXPECT_EQ(platform::GetEnvironmentVariableW(L"HOME", small, 4), 0u);
  EXPECT_EQ(platform::GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  EXPECT_EQ(platform::GetEnvironmentVariableW(L"PATH_OF_HOST_ONLY", small, 4), 0u);
}

TEST(EnvironmentTest, SetAndRemoveInThisProcess) {
  TempMachine m;
  // Set and get compare names case-insensitively: My_Var is read back as MY_VAR.
  ASSERT_TRUE(platform::SetEnvironmentVariableW(L"My_Var", L"one"));
  EXPECT_EQ(platform::GetEnvironmentValue(L"MY_VAR"), L"one");
  ASSERT_TRUE(platform::SetEnvironmentVariableW(L"temp", L"D:\\tmp"));
  EXPECT_EQ(platform::GetEnvironmentValue(L"TEMP"), L"D:\\tmp");
  // A null value removes the variable, even one the machine supplies, so a later lookup gives
  // nullopt.
  ASSERT_TRUE(platform::SetEnvironmentVariableW(L"TEMP", nullptr));
  EXPECT_FALSE(platform::GetEnvironmentValue(L"Temp").has_value());
  // A name containing '=' is refused with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(platform::SetEnvironmentVariableW(L"A=B", L"x"));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  // Another machine starts from its own values.
  TempMachine other;
  // Process changes belong to one TempMachine; the new one has no MY_VAR and has its TEMP back.
  EXPECT_FALSE(platform::GetEnvironmentValue(L"MY_VAR").has_value());
  EXPECT_TRUE(platform::GetEnvironmentValue(L"TEMP").has_value());
}

// machine.json's "environment" stages a user's own values (TEMP moved to
// another drive) over the machine's; this process's changes still come
// first, and GetTempPathW follows the staged TEMP.
TEST(EnvironmentTest, StagedValuesComeOverTheMachines) {
  TempMachine m;
  // Staged names match case-insensitively ("Temp" overrides TEMP).
  m.Update([](nlohmann::json& j) { j["environment"] = {{"Temp", "D:\\Temp"}, {"TMP", "D:\\Temp"}}; });
  EXPECT_EQ(platform::GetEnvironmentValue(L"TEMP"), L"D:\\Temp");
  wchar_t temp[MAX_PATH];
  const DWORD n = platform::GetTempPathW(MAX_PATH, temp);
  EXPECT_EQ(std::wstring(temp, n), L"D:\\Temp\\");
  // Values that are not staged keep the machine defaults.
  EXPECT_EQ(platform::GetEnvironmentValue(L"APPDATA"), L"C:\\Users\\User\\AppData\\Roaming");
  ASSERT_TRUE(platform::SetEnvironmentVariableW(L"TEMP", L"E:\\Mine"));
  EXPECT_EQ(platform::GetEnvironmentValue(L"TEMP"), L"E:\\Mine");
  ASSERT_TRUE(platform::SetEnvironmentVariableW(L"TEMP", nullptr));
}

// TEMP, TMP and the user's shell folders are values of the user, kept where
// Windows keeps them (HKCU\Environment, HKCU's User Shell Folders): what a
// program of the user writes there is what GetTempPathW and the shell answer,
// over machine.json's staging. The profile list is the machine's (HKLM).
TEST(EnvironmentTest, TheUsersOwnValuesComeFromHkcu) {
  TempMachine m(NamedUser());
  m.Update([](nlohmann::json& j) {
    j["environment"] = {{"TEMP", "D:\\Staged"}, {"TMP", "D:\\Staged"}};
    j["windows"]["shell_folders"] = {{"26", "D:\\StagedRoaming"}};
  });
  // Creates or opens the key with KEY_SET_VALUE and writes the text encoded by RegSzBytes. An
  // ASSERT failing here returns from the lambda only, not from the test.
  auto set_in = [](HKEY root, const wchar_t* key, const wchar_t* name, DWORD type, const std::wstring& text) {
    HKEY k = nullptr;
    ASSERT_EQ(platform::RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const std::string bytes = platform::RegSzBytes(text);
    ASSERT_EQ(platform::RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                       static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    platform::RegCloseKey(k);
  };
  // Every user value goes to HKCU; only the profile entry below uses set_in with HKLM.
  auto set = [&set_in](const wchar_t* key, const wchar_t* name, DWORD type, const std::wstring& text) {
    set_in(HKEY_CURRENT_USER, key, name, type, text);
  };
  const wchar_t* shell = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  set(L"Environment", L"TEMP", REG_EXPAND_SZ, L"%USERPROFILE%\\OneDrive\\Temp");
  set(L"Environment", L"TMP", REG_SZ, L"C:\\Users\\Other\\AppData\\Local\\Temp");
  set(shell, L"Desktop", REG_EXPAND_SZ, L"%USERPROFILE%\\OneDrive\\Desktop");
  set(shell, L"AppData", REG_SZ, L"C:\\Users\\Other\\AppData\\Roaming");
  set(shell, L"Local AppData", REG_EXPAND_SZ, L"%TEMP%\\..\\Local");

  // The REG_EXPAND_SZ value is expanded against USERPROFILE, giving Mei's profile over the staged
  // D:\Staged.
  EXPECT_EQ(platform::GetEnvironmentValue(L"TEMP"), L"C:\\Users\\Mei\\OneDrive\\Temp");
  wchar_t temp[MAX_PATH];
  const DWORD n = platform::GetTempPathW(MAX_PATH, temp);
  // TMP is REG_SZ, so it is taken literally, and GetTempPathW prefers TMP over TEMP.
  EXPECT_EQ(std::wstring(temp, n), L"C:\\Users\\Other\\AppData\\Local\\Temp\\") << "TMP first";
  EXPECT_EQ(platform::KnownFolderPath(CSIDL_DESKTOP), L"C:\\Users\\Mei\\OneDrive\\Desktop");
  EXPECT_EQ(platform::KnownFolderPath(CSIDL_DESKTOPDIRECTORY), L"C:\\Users\\Mei\\OneDrive\\Desktop");
  // A REG_SZ AppData in HKCU wins over shell_folders' staged "26".
  EXPECT_EQ(platform::KnownFolderPath(CSIDL_APPDATA), L"C:\\Users\\Other\\AppData\\Roaming") << "over the staging";
  // %TEMP% expands to the HKCU TEMP value, and "..\" is kept as written, not collapsed.
  EXPECT_EQ(platform::KnownFolderPath(CSIDL_LOCAL_APPDATA), L"C:\\Users\\Mei\\OneDrive\\Temp\\..\\Local");
  EXPECT_EQ(platform::KnownFolderPath(CSIDL_COMMON_PROGRAMS),
            L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs") << "not the user's to move";
  wchar_t path[MAX_PATH];
  // KnownFolderPath returns a path without checking that it exists; SHGetFolderPathW fails for a
  // missing folder unless creation is asked.
  EXPECT_EQ(platform::SHGetFolderPathW(nullptr, CSIDL_DESKTOP, nullptr, SHGFP_TYPE_CURRENT, path), E_FAIL)
      << "a moved folder that is not there";
  ASSERT_EQ(platform::SHGetFolderPathW(nullptr, CSIDL_DESKTOP | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path),
            S_OK);
  EXPECT_EQ(std::wstring(path), L"C:\\Users\\Mei\\OneDrive\\Desktop");

  // A value naming its own variable takes the machine's default for it.
  set(L"Environment", L"TEMP", REG_EXPAND_SZ, L"%TEMP%\\x");
  // %TEMP% inside TEMP resolves to the value beneath HKCU, the staged D:\Staged, giving
  // D:\Staged\x.
  EXPECT_EQ(platform::GetEnvironmentValue(L"TEMP"), L"D:\\Staged\\x");

  // The profile list: the machine's profile folder, or its own entry.
  DWORD size = 0;
  // A null buffer of size 0 fails with ERROR_INSUFFICIENT_BUFFER and sets size to 12 characters
  // plus terminator.
  EXPECT_FALSE(platform::GetUserProfileDirectoryW(nullptr, nullptr, &size));
  EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, 13u);
  size = MAX_PATH;
  ASSERT_TRUE(platform::GetUserProfileDirectoryW(nullptr, path, &size));
  EXPECT_EQ(std::wstring(path), L"C:\\Users\\Mei");
  // The profile entry lives in HKLM under the user's SID; its ProfileImagePath is expanded, with
  // %SystemDrive% as "C:".
  const std::wstring entry =
      L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + platform::RegistryUserSid();
  set_in(HKEY_LOCAL_MACHINE, entry.c_str(), L"ProfileImagePath", REG_EXPAND_SZ, L"%SystemDrive%\\Profiles\\Mei");
  size = MAX_PATH;
  ASSERT_TRUE(platform::GetUserProfileDirectoryW(nullptr, path, &size));
  EXPECT_EQ(std::wstring(path), L"C:\\Profiles\\Mei");
}

// Unknown names stay with their percent signs. In "%UNKNOWN%USERNAME%" the failed first pair emits
// "%UNKNOWN", and its closing % then opens %USERNAME%, which gives "User". A lone % or "%%" stays
// as written.
TEST(EnvironmentTest, ExpandFollowsWindowsRules) {
  TempMachine m;
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"%TEMP%\\Maker\\log.txt", L"C:\\Users\\User\\AppData\\Local\\Temp\\Maker\\log.txt"},
      {L"%systemroot%\\System32", L"C:\\Windows\\System32"},
      {L"%UNKNOWN%\\x", L"%UNKNOWN%\\x"},
      {L"%UNKNOWN%USERNAME%", L"%UNKNOWNUser"},
      {L"100%", L"100%"},
      {L"%%", L"%%"},
      {L"a%USERNAME%b%USERNAME%", L"aUserbUser"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ExpandEnvironmentText(c.in), c.out);
  }
  wchar_t buf[8];
  DWORD need = platform::ExpandEnvironmentStringsW(L"%USERPROFILE%", buf, 8);
  EXPECT_EQ(need, 14u);  // "C:\Users\User" and its terminator
  wchar_t big[32];
  // Unlike GetEnvironmentVariableW, success also returns a count that includes the terminator, 14.
  EXPECT_EQ(platform::ExpandEnvironmentStringsW(L"%USERPROFILE%", big, 32), 14u);
  EXPECT_EQ(std::wstring(big), L"C:\\Users\\User");
}

}  // namespace
