/*
 * Tests the process helpers against a temporary machine described by JSON: finding and opening
 * processes by name, launching, shell opening with waits, running de-elevated, registering
 * libraries, reading the board maker through wmic, sampling CPU use, and elevation, privilege and
 * service calls. The machine's "program_path" key decides which executable the code under test
 * believes it is. Each placed program writes a record of its arguments, command line and elevation
 * when it runs. A missing record therefore proves that a program was never started, which several
 * tests use to show that a same-named copy elsewhere was passed over.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/process/command_output.h"
#include "common/process/cpu_usage_sampler.h"
#include "common/process/process_security.h"
#include "common/process/process_utils.h"
#include "common/system/module_files.h"
#include "platform/clock.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/shell.h"
#include "platform/win_error.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace {

using testsupport::PlaceStandIn;
using testsupport::ReadStandInRecord;
using testsupport::StandInOptions;

const char kDownloadedInstaller[] = "C:\\Users\\User\\Downloads\\VeltrisInstaller.exe";

// Builds a machine description whose program path is the given file; the default makes the process
// the installer in the user's Downloads folder.
testsupport::MachineSetup ProgramMachine(const std::string& program = kDownloadedInstaller) {
  testsupport::MachineSetup desc;
  desc.extra["program_path"] = program;
  return desc;
}

class ProcessUtilsTest : public ::testing::Test {
 protected:
  // Each test gets a fresh machine whose program lives in Downloads, the folder the planted copies
  // below are put in.
  ProcessUtilsTest() : machine_(ProgramMachine()) {}
  testsupport::TempMachine machine_;
};

TEST_F(ProcessUtilsTest, FindsARunningStoreByName) {
  StandInOptions alive;
  alive.stay_alive = true;
  const std::wstring store = L"C:\\Program Files\\Morvane\\Veltris\\Application\\3.0.87.0\\VeltrisStore.exe";
  auto script = PlaceStandIn(machine_, store, alive);
  // Before the launch no such process exists, so the lookup gives 0 rather than a stale or
  // unrelated id.
  EXPECT_EQ(FindProcessByName(L"VeltrisStore.exe"), 0u);
  HANDLE process = LaunchProcess(store, L"--from installer");
  ASSERT_NE(process, nullptr);
  // Wait until it has recorded its start (it is then in the snapshot).
  for (int i = 0; i < 500 && !ReadStandInRecord(script); ++i) platform::Sleep(100);
  const DWORD pid = platform::GetProcessId(process);
  // The name matches without regard to case, but the whole leaf name must match: an empty name or
  // "VeltrisStore" without ".exe" finds nothing.
  EXPECT_EQ(FindProcessByName(L"veltrisstore.exe"), pid);
  EXPECT_EQ(FindProcessByName(L""), 0u);
  EXPECT_EQ(FindProcessByName(L"VeltrisStore"), 0u);
  std::vector<HANDLE> handles = OpenProcessesByName(L"VELTRISSTORE.EXE");
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(platform::GetProcessId(handles[0]), pid);
  // OpenProcessesByName hands back open handles, and the caller must close each one.
  for (HANDLE h : handles) platform::CloseHandle(h);
  EXPECT_TRUE(OpenProcessesByName(L"").empty());
  auto record = ReadStandInRecord(script);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->arguments, (std::vector<std::string>{"--from", "installer"}));

  platform::TerminateProcess(process, 1);
  platform::WaitForSingleObject(process, INFINITE);
  platform::CloseHandle(process);
  // Once the child has been killed and waited on, the name lookup falls back to 0, and launching a
  // path that does not exist gives a null handle.
  EXPECT_EQ(FindProcessByName(L"VeltrisStore.exe"), 0u);
  EXPECT_EQ(LaunchProcess(L"C:\\missing\\x.exe", L""), nullptr);
}

TEST(ProcessNamesTest, ExeNameAndModuleFolder) {
  const std::pair<const char*, std::wstring> cases[] = {
      {"C:\\Users\\User\\Downloads\\VeltrisInstaller.exe", L"VeltrisInstaller"},
      {"D:\\a\\Veltris.Installer.v2.exe", L"Veltris.Installer.v2"},
      {"D:\\a\\NoExtension", L"NoExtension"},
  };
  // A new machine is made for each path, so GetCurrentExeName sees only that path. Only the last
  // extension is dropped: "Veltris.Installer.v2.exe" gives "Veltris.Installer.v2", and a name with
  // no extension stays as it is.
  for (const auto& [path, name] : cases) {
    testsupport::TempMachine machine(ProgramMachine(path));
    EXPECT_EQ(GetCurrentExeName(), name) << path;
  }
  testsupport::TempMachine machine(ProgramMachine());
  EXPECT_EQ(GetModuleLeafName(), L"VeltrisInstaller.exe");
  EXPECT_EQ(GetModuleDirectory(), L"C:\\Users\\User\\Downloads");
}

TEST_F(ProcessUtilsTest, ShellOpenWaitsWithinItsTimeOut) {
  StandInOptions quick;
  quick.exit_code = 7;
  PlaceStandIn(machine_, L"C:\\Program Files\\Tools\\quick.exe", quick);
  StandInOptions slow;
  slow.sleep_ms = 3000;
  PlaceStandIn(machine_, L"C:\\Program Files\\Tools\\slow.exe", slow);
  // With false as the third argument the call gives 0 even though the program exits with 7; with
  // true and an INFINITE wait it gives the program's own exit code 7.
  EXPECT_EQ(ShellOpen(L"C:\\Program Files\\Tools\\quick.exe", L"", false, L"", 1, 5000), 0u);
  EXPECT_EQ(ShellOpen(L"C:\\Program Files\\Tools\\quick.exe", L"a b", true, L"C:\\Program Files\\Tools", 1,
                      INFINITE),
            7u);
  EXPECT_EQ(ShellOpenAndWait(L"C:\\Program Files\\Tools\\slow.exe", L"", L""), STILL_ACTIVE);  // 5000 machine ms
  // A program that is not there gives the Windows error code ERROR_FILE_NOT_FOUND instead of an
  // exit code.
  EXPECT_EQ(ShellOpen(L"C:\\Program Files\\Tools\\missing.exe", L"", true, L"", 1, 5000), ERROR_FILE_NOT_FOUND);
}

TEST_F(ProcessUtilsTest, RunAsStandardUserStartsDeElevated) {
  // The launcher waits at most 5000 machine ms: at real time here, so a
  // child slowed down by a loaded host still ends within the wait.
  machine_.Update([](nlohmann::json& j) { j["time_scale"] = 1.0; });
  DWORD exit_code = 0;
  EXPECT_EQ(RunAsStandardUser(L"C:\\Tools\\missing.exe", L"", &exit_code), ERROR_FILE_NOT_FOUND);
  StandInOptions options;
  options.exit_code = 1000;
  auto script = PlaceStandIn(machine_, L"C:\\Program Files\\Store Tool\\tool.exe", options);
  // On success the return value is 0 and the child's exit code, here 1000, comes back through the
  // out parameter.
  EXPECT_EQ(RunAsStandardUser(L"C:\\Program Files\\Store Tool\\tool.exe", L"--open x", &exit_code), 0u);
  EXPECT_EQ(exit_code, 1000u);
  auto record = ReadStandInRecord(script);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->not_elevated);
  EXPECT_EQ(record->arguments, (std::vector<std::string>{"--open", "x"}));
  // The path holds spaces, so it is quoted in the command line, and the arguments follow
  // unchanged.
  EXPECT_EQ(record->command_line, "\"C:\\Program Files\\Store Tool\\tool.exe\" --open x");
}

TEST_F(ProcessUtilsTest, RegisterDllRunsSystemRegsvr32NotAPlantedOne) {
  // This copy sits in the program's own folder; its record must stay empty, which shows the
  // System32 copy is chosen by full path.
  auto planted = PlaceStandIn(machine_, L"C:\\Users\\User\\Downloads\\regsvr32.exe");
  StandInOptions options;
  options.exit_code = 3;
  auto system = PlaceStandIn(machine_, L"C:\\Windows\\System32\\regsvr32.exe", options);
  EXPECT_EQ(RegisterDllSilently(L"C:\\Program Files\\My Lib\\shell ext.dll"), 3);
  EXPECT_FALSE(ReadStandInRecord(planted).has_value());
  auto record = ReadStandInRecord(system);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->command_line, "regsvr32 /s \"C:\\Program Files\\My Lib\\shell ext.dll");
  EXPECT_EQ(record->arguments, (std::vector<std::string>{"/s", "C:\\Program Files\\My Lib\\shell ext.dll"}));

  // Once the System32 copy is gone, the call gives -1 and still does not fall back to the copy in
  // Downloads.
  std::filesystem::remove(system);
  EXPECT_EQ(RegisterDllSilently(L"C:\\x.dll"), -1);
  EXPECT_FALSE(ReadStandInRecord(planted).has_value());
}

// regsvr32 loads what it registers with the installer's rights: a library a
// user owns, or one in a folder users can write, is never handed to it.
TEST_F(ProcessUtilsTest, RegisterDllRefusesALibraryAUserCouldHavePut) {
  // One System32 regsvr32 serves all cases; its record stays empty through both refusals and
  // appears only for the library written by the machine itself.
  auto system = PlaceStandIn(machine_, L"C:\\Windows\\System32\\regsvr32.exe");
  const struct {
    const char* what;
    const wchar_t* library;
    bool users_own;
  } cases[] = {
      {"a user's file in an admin-only folder", L"C:\\Program Files\\My Lib\\ext.dll", true},
      {"a file in a folder users can write", L"C:\\Users\\User\\Downloads\\ext.dll", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine_.WriteFile(c.library, "a library");
    if (c.users_own) {
      ASSERT_TRUE(platform::SetFileOwner(c.library, L"User"));
    }
    EXPECT_EQ(RegisterDllSilently(c.library), -1);
    EXPECT_FALSE(ReadStandInRecord(system).has_value());
  }
  machine_.WriteFile(L"C:\\Program Files\\My Lib\\ours.dll", "a library");
  EXPECT_EQ(RegisterDllSilently(L"C:\\Program Files\\My Lib\\ours.dll"), 0);
  EXPECT_TRUE(ReadStandInRecord(system).has_value());
}

// The copy in Downloads must never run; only the System32 wbem program is asked, with the three
// arguments checked below.
TEST_F(ProcessUtilsTest, BoardManufacturerFromSystemWmic) {
  auto planted = PlaceStandIn(machine_, L"C:\\Users\\User\\Downloads\\wmic.exe");
  StandInOptions options;
  options.stdout_text = "Manufacturer  \r\r\nASUSTeK COMPUTER INC.  \r\r\n\r\r\n";
  auto wmic = PlaceStandIn(machine_, L"C:\\Windows\\System32\\wbem\\WMIC.exe", options);
  QueryBoardManufacturer();
  // The result is the line after the "Manufacturer" header, with every space and carriage return
  // removed.
  EXPECT_EQ(BoardManufacturer(), "ASUSTeKCOMPUTERINC.");
  EXPECT_FALSE(ReadStandInRecord(planted).has_value());
  auto record = ReadStandInRecord(wmic);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->arguments, (std::vector<std::string>{"BaseBoard", "get", "Manufacturer"}));

  // A command that cannot be started gives empty output. RemoveAll drops every occurrence, so
  // "a--b--" becomes "ab", and an empty pattern leaves the text as it is.
  EXPECT_EQ(RunCommandCaptureOutput("nothing-here --x"), "");
  EXPECT_EQ(RemoveAll("a--b--", "--"), "ab");
  EXPECT_EQ(RemoveAll("abc", ""), "abc");
}

TEST_F(ProcessUtilsTest, CpuUsageOfABusyProcess) {
  CpuUsageSampler sampler(platform::GetCurrentProcessId());
  EXPECT_EQ(sampler.Sample(), -1);  // the first sample is only the baseline
  std::atomic<std::uint64_t> spin{0};
  const ULONGLONG until = platform::GetTickCount64() + 1000;  // machine ms
  while (platform::GetTickCount64() < until) spin.fetch_add(1, std::memory_order_relaxed);
  const ULONGLONG measured_by = platform::GetTickCount64();
  const std::int32_t percent = sampler.Sample();
  EXPECT_GE(percent, 0);
  EXPECT_LE(percent, 100);
  // Within 250 machine ms nothing is measured again (a loaded machine may
  // let more pass between the two calls; then there is nothing to check).
  const std::int32_t again = sampler.Sample();
  // The equality is checked only when the second call really came within the 250 ms window.
  if (platform::GetTickCount64() - measured_by < 250) {
    EXPECT_EQ(again, percent);
  }

  // This sampler's process cannot be measured, so it gives -1 on the first sample and again 300 ms
  // later, after the 250 ms window has passed.
  CpuUsageSampler gone(0x7FFFFFF0);
  EXPECT_EQ(gone.Sample(), -1);
  platform::Sleep(300);
  EXPECT_EQ(gone.Sample(), -1);
}

TEST(ProcessSecurityTest, ElevationAndPrivilegesFollowTheToken) {
  testsupport::TempMachine machine;
  // Elevation follows the machine's "elevated" key; switching it to false turns the answer to
  // false within the same process.
  EXPECT_TRUE(IsProcessElevated());
  SetPrivilege(true, L"SeDebugPrivilege");
  DisablePrivilege(L"SeDebugPrivilege");
  // An unknown privilege name does not throw or stop the test, and neither does a SetPrivilege
  // call after elevation is gone.
  SetPrivilege(true, L"NoSuchPrivilege");  // silent
  machine.Update([](nlohmann::json& j) { j["elevated"] = false; });
  EXPECT_FALSE(IsProcessElevated());
  SetPrivilege(true, L"SeDebugPrivilege");
}

TEST(ProcessSecurityTest, RemovesTheProbeServiceWhenItExists) {
  testsupport::MachineSetup desc;
  // Two services are staged; only "GET_VT" is the target, and its stop is made to fail.
  desc.extra["services"] = {{{"name", "GET_VT"}, {"stop_fails", true}}, {{"name", "Other"}}};
  testsupport::TempMachine machine(desc);
  // A stop that fails does not keep the service from being deleted.
  EXPECT_TRUE(RemoveGetVtService());
  // A second removal gives false because the service is gone, and without elevation the call also
  // gives false.
  EXPECT_FALSE(RemoveGetVtService());
  machine.Update([](nlohmann::json& j) { j["elevated"] = false; });
  EXPECT_FALSE(RemoveGetVtService());
}

}  // namespace
