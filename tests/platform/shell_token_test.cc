#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/handles.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/token.h"
#include "platform/win_error.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace {

using ShellTest = testsupport::MachineTest;

// Parsing with allow_exceptions false turns a bad line into a discarded value instead of throwing.
// A missing journal yields no lines, because the stream reads nothing.
std::vector<nlohmann::json> Journal() {
  std::vector<nlohmann::json> lines;
  std::ifstream in(platform::ShellJournalPath());
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  return lines;
}

TEST_F(ShellTest, OpenRunsAProgramAndHandsBackItsProcessWhenAsked) {
  testsupport::StandInOptions options;
  options.exit_code = 5;
  auto script = testsupport::PlaceStandIn(machine_, L"C:\\Setup\\Setup.exe", options);
  // Writing a file there creates C:\Work, so it exists as a working directory.
  machine_.WriteFile(L"C:\\Work\\keep", "");

  platform::SHELLEXECUTEINFOW info;
  info.fMask = platform::SEE_MASK_NOCLOSEPROCESS | platform::SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = L"C:\\Setup\\Setup.exe";
  // The quoted part must arrive as one argument with its quotes removed, as the record check below
  // expects.
  info.lpParameters = LR"(/install "C:\Program Files\Veltris")";
  info.lpDirectory = L"C:\\Work";
  info.nShow = SW_SHOWNORMAL;
  ASSERT_TRUE(platform::ShellExecuteExW(&info)) << platform::GetLastError();
  ASSERT_NE(info.hProcess, nullptr);
  // A value above 32 in hInstApp signals success, as ShellExecute reports it.
  EXPECT_GT(reinterpret_cast<std::intptr_t>(info.hInstApp), 32);
  EXPECT_EQ(platform::WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  platform::GetExitCodeProcess(info.hProcess, &code);
  EXPECT_EQ(code, 5u);
  platform::CloseHandle(info.hProcess);
  auto record = testsupport::ReadStandInRecord(script);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->arguments, (std::vector<std::string>{"/install", "C:\\Program Files\\Veltris"}));
  EXPECT_EQ(record->cwd, std::filesystem::canonical(machine_.Host(L"C:\\Work")));
  // Running a program adds no journal line; only URLs and documents are journalled.
  EXPECT_TRUE(Journal().empty());

  // Without SEE_MASK_NOCLOSEPROCESS no handle comes back.
  platform::SHELLEXECUTEINFOW nowait;
  // Only lpFile is set; the other members keep the values the platform struct starts with, so
  // fMask carries no SEE_MASK_NOCLOSEPROCESS.
  nowait.lpFile = L"C:\\Setup\\Setup.exe";
  ASSERT_TRUE(platform::ShellExecuteExW(&nowait));
  EXPECT_EQ(nowait.hProcess, nullptr);
}

TEST_F(ShellTest, UrlsAndDocumentsGoToTheJournal) {
  machine_.WriteFile(L"C:\\Docs\\Read Me.txt", "hello");
  platform::SHELLEXECUTEINFOW url;
  url.fMask = platform::SEE_MASK_NOCLOSEPROCESS;
  url.lpVerb = L"open";
  url.lpFile = L"https://www.example.test/agreement?lang=en";
  url.nShow = SW_SHOWNORMAL;
  ASSERT_TRUE(platform::ShellExecuteExW(&url));
  // A URL hands back no process, even when SEE_MASK_NOCLOSEPROCESS asks for one.
  EXPECT_EQ(url.hProcess, nullptr);

  platform::SHELLEXECUTEINFOW doc;
  // The path is matched regardless of case and journalled with the file's own casing, as the
  // second line shows.
  doc.lpFile = L"c:\\docs\\read me.TXT";
  ASSERT_TRUE(platform::ShellExecuteExW(&doc));

  auto lines = Journal();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["file"], "https://www.example.test/agreement?lang=en");
  EXPECT_EQ(lines[0]["verb"], "open");
  EXPECT_EQ(lines[0]["show"], SW_SHOWNORMAL);
  EXPECT_EQ(lines[1]["file"], "C:\\Docs\\Read Me.txt");

  platform::SHELLEXECUTEINFOW missing;
  missing.lpFile = L"C:\\Docs\\gone.pdf";
  EXPECT_FALSE(platform::ShellExecuteExW(&missing));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  // hInstApp carries the SE_ERR code alongside the Win32 error.
  EXPECT_EQ(reinterpret_cast<std::intptr_t>(missing.hInstApp), platform::SE_ERR_FNF);

  platform::SHELLEXECUTEINFOW bad;
  // The content begins with "MZ" but cannot run on this host, which gives ERROR_BAD_EXE_FORMAT.
  machine_.WriteFile(L"C:\\Setup\\Broken.exe", "MZ not for this host");
  bad.lpFile = L"C:\\Setup\\Broken.exe";
  EXPECT_FALSE(platform::ShellExecuteExW(&bad));
  EXPECT_EQ(platform::GetLastError(), ERROR_BAD_EXE_FORMAT);
  // Neither failed call adds a journal line.
  EXPECT_EQ(Journal().size(), 2u);
}

// The de-elevated launch: a restricted copy of the own token without the
// Administrators group starts a child that sees itself not elevated.
TEST_F(ShellTest, ARestrictedTokenStartsAChildThatIsNotElevated) {
  testsupport::PlaceBuiltFile(machine_, L"C:\\Tools\\probe.exe", "stand_ins/platform_probe");
  HANDLE own = nullptr;
  // These rights allow duplicating the token into a restricted one and assigning it as a child's
  // primary token.
  ASSERT_TRUE(platform::OpenProcessToken(platform::GetCurrentProcess(),
                                         platform::TOKEN_ASSIGN_PRIMARY | platform::TOKEN_DUPLICATE |
                                             platform::TOKEN_QUERY | platform::READ_CONTROL,
                                         &own));
  platform::TOKEN_ELEVATION elevation;
  DWORD size = 0;
  ASSERT_TRUE(platform::GetTokenInformation(own, platform::TokenElevation, &elevation, sizeof(elevation), &size));
  // TOKEN_ELEVATION is a single DWORD, so the size written back is 4.
  EXPECT_EQ(size, 4u);
  EXPECT_NE(elevation.TokenIsElevated, 0u);
  // A 2-byte buffer is too small, so the call fails with ERROR_INSUFFICIENT_BUFFER.
  EXPECT_FALSE(platform::GetTokenInformation(own, platform::TokenElevation, &elevation, 2, &size));
  EXPECT_EQ(platform::GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  platform::PSID admins = nullptr;
  // Builds the BUILTIN\Administrators SID from the NT authority with its two sub-authorities; the
  // remaining six are unused zeros.
  ASSERT_TRUE(platform::AllocateAndInitializeSid(&platform::SECURITY_NT_AUTHORITY, 2,
                                                 platform::SECURITY_BUILTIN_DOMAIN_RID,
                                                 platform::DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
  platform::SID_AND_ATTRIBUTES disable{admins, 0};
  HANDLE restricted = nullptr;
  // Passes one SID to disable. With the Administrators group disabled, the restricted token
  // reports itself not elevated.
  ASSERT_TRUE(platform::CreateRestrictedToken(own, 0, 1, &disable, 0, nullptr, 0, nullptr, &restricted));
  ASSERT_TRUE(platform::GetTokenInformation(restricted, platform::TokenElevation, &elevation, sizeof(elevation),
                                            &size));
  EXPECT_EQ(elevation.TokenIsElevated, 0u);

  platform::STARTUPINFOW si;
  platform::PROCESS_INFORMATION pi;
  // The probe's whoami command writes its elevation report to C:\child.json, which the second
  // child overwrites.
  std::wstring line = LR"("C:\Tools\probe.exe" whoami C:\child.json)";
  ASSERT_TRUE(platform::CreateProcessAsUserW(restricted, nullptr, line.c_str(), nullptr, nullptr, FALSE, 0, nullptr,
                                             nullptr, &si, &pi));
  platform::WaitForSingleObject(pi.hProcess, INFINITE);
  auto child = nlohmann::json::parse(machine_.ReadFile(L"C:\\child.json"), nullptr, false);
  EXPECT_EQ(child["elevated"], false);
  EXPECT_EQ(child["token_elevated"], false);

  // The token of that (ended) child and of a normal child.
  platform::CloseHandle(pi.hThread);
  platform::CloseHandle(pi.hProcess);
  // The same command under the process's own token reports elevated, so the earlier result comes
  // from the restricted token.
  ASSERT_TRUE(platform::CreateProcessW(nullptr, line.c_str(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  platform::WaitForSingleObject(pi.hProcess, INFINITE);
  child = nlohmann::json::parse(machine_.ReadFile(L"C:\\child.json"), nullptr, false);
  EXPECT_EQ(child["elevated"], true);
  EXPECT_EQ(child["token_elevated"], true);
  platform::CloseHandle(pi.hThread);
  platform::CloseHandle(pi.hProcess);

  // The SID from AllocateAndInitializeSid is freed with FreeSid, and each token handle is closed.
  platform::FreeSid(admins);
  platform::CloseHandle(restricted);
  platform::CloseHandle(own);
}

// A de-elevated process: its children stay so, unless started with "runas".
TEST_F(ShellTest, RunasStartsAnElevatedChildFromADeElevatedProcess) {
  testsupport::PlaceBuiltFile(machine_, L"C:\\Tools\\probe.exe", "stand_ins/platform_probe");
  ::setenv("PLATFORM_NOT_ELEVATED", "1", 1);
  EXPECT_FALSE(platform::IsProcessElevated());
  // Each run overwrites C:\who.json and returns its parsed report.
  auto run = [&](const wchar_t* verb) {
    platform::SHELLEXECUTEINFOW info;
    info.fMask = platform::SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = verb;
    info.lpFile = L"C:\\Tools\\probe.exe";
    info.lpParameters = L"whoami C:\\who.json";
    EXPECT_TRUE(platform::ShellExecuteExW(&info));
    platform::WaitForSingleObject(info.hProcess, INFINITE);
    platform::CloseHandle(info.hProcess);
    return nlohmann::json::parse(machine_.ReadFile(L"C:\\who.json"), nullptr, false);
  };
  EXPECT_EQ(run(L"open")["elevated"], false);
  // Only the "runas" verb starts the child elevated from the de-elevated process.
  EXPECT_EQ(run(L"runas")["elevated"], true);
  ::unsetenv("PLATFORM_NOT_ELEVATED");

  platform::SHELLEXECUTEINFOW odd;
  odd.lpVerb = L"print";
  odd.lpFile = L"C:\\Tools\\probe.exe";
  // A verb with no handler for the file fails with ERROR_NO_ASSOCIATION.
  EXPECT_FALSE(platform::ShellExecuteExW(&odd));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_ASSOCIATION);
}

TEST_F(ShellTest, PrivilegesNeedAnElevatedToken) {
  platform::LUID luid;
  // The name is looked up to a LUID; an unknown name fails with ERROR_NO_SUCH_PRIVILEGE.
  ASSERT_TRUE(platform::LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &luid));
  EXPECT_FALSE(platform::LookupPrivilegeValueW(nullptr, L"SeNoSuchPrivilege", &luid));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_SUCH_PRIVILEGE);

  platform::TOKEN_PRIVILEGES wanted;
  wanted.PrivilegeCount = 1;
  wanted.Privileges[0].Luid = luid;
  wanted.Privileges[0].Attributes = platform::SE_PRIVILEGE_ENABLED;
  HANDLE token = nullptr;
  ASSERT_TRUE(platform::OpenProcessToken(platform::GetCurrentProcess(), platform::TOKEN_ADJUST_PRIVILEGES, &token));
  // AdjustTokenPrivileges returns TRUE even when a privilege is not granted, so the outcome is
  // read from GetLastError, here ERROR_SUCCESS.
  EXPECT_TRUE(platform::AdjustTokenPrivileges(token, FALSE, &wanted, sizeof(wanted), nullptr, nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS);
  platform::CloseHandle(token);

  // With the machine's "elevated" setting cleared, a newly opened token makes the same request end
  // with ERROR_NOT_ALL_ASSIGNED.
  machine_.Update([](nlohmann::json& j) { j["elevated"] = false; });
  ASSERT_TRUE(platform::OpenProcessToken(platform::GetCurrentProcess(), platform::TOKEN_ADJUST_PRIVILEGES, &token));
  EXPECT_TRUE(platform::AdjustTokenPrivileges(token, FALSE, &wanted, sizeof(wanted), nullptr, nullptr));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_ALL_ASSIGNED);
  platform::CloseHandle(token);
}

}  // namespace
