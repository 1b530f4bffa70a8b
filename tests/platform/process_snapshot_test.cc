/*
 * Tests that a started process shows up in the machine's process list. FindMachineProcesses
 * matches its exe name without regard to case, the toolhelp snapshot lists it, and OpenProcess,
 * K32GetModuleFileNameExA and QueryFullProcessImageNameW report on it until it ends. The fixture's
 * StartStore places a program that stays alive and starts it, Stop terminates it and closes both
 * handles, and Snapshot copies every entry of a fresh snapshot. Other tests show that a
 * TempMachine hides the process until SetMachineRoot switches back, and that the snapshot refuses
 * a short entry size and other snapshot kinds.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/handles.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/toolhelp.h"
#include "platform/win_error.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace {

class ProcessSnapshotTest : public testsupport::MachineTest {
 protected:
  // The path is quoted because it may contain blanks, and --background is the only argument. A
  // failed start is recorded with EXPECT rather than ASSERT, so callers check pi.hProcess
  // themselves.
  platform::PROCESS_INFORMATION StartStore(std::wstring_view path) {
    testsupport::StandInOptions options;
    options.stay_alive = true;
    testsupport::PlaceStandIn(machine_, path, options);
    platform::STARTUPINFOW si;
    platform::PROCESS_INFORMATION pi;
    std::wstring line = L"\"" + std::wstring(path) + L"\" --background";
    EXPECT_TRUE(platform::CreateProcessW(nullptr, line.c_str(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    return pi;
  }

  static void Stop(const platform::PROCESS_INFORMATION& pi) {
    platform::TerminateProcess(pi.hProcess, 1);
    // Waits after terminating so the process has ended before its handles are closed and before
    // later lookups run.
    platform::WaitForSingleObject(pi.hProcess, INFINITE);
    platform::CloseHandle(pi.hThread);
    platform::CloseHandle(pi.hProcess);
  }

  static std::vector<platform::PROCESSENTRY32W> Snapshot() {
    std::vector<platform::PROCESSENTRY32W> all;
    HANDLE snap = platform::CreateToolhelp32Snapshot(platform::TH32CS_SNAPPROCESS, 0);
    EXPECT_NE(snap, INVALID_HANDLE_VALUE);
    platform::PROCESSENTRY32W entry;
    // Process32NextW returns FALSE after the last entry and leaves ERROR_NO_MORE_FILES as the last
    // error, which the check below requires.
    for (BOOL ok = platform::Process32FirstW(snap, &entry); ok; ok = platform::Process32NextW(snap, &entry)) {
      all.push_back(entry);
    }
    EXPECT_EQ(platform::GetLastError(), ERROR_NO_MORE_FILES);
    platform::CloseHandle(snap);
    return all;
  }
};

TEST_F(ProcessSnapshotTest, FindsARunningStoreByNameWithoutRegardToCaseUntilItEnds) {
  ULONGLONG before = platform::FileTimeNow();
  auto pi = StartStore(L"C:\\Program Files\\Veltris Store\\VeltrisStore.exe");
  ASSERT_NE(pi.hProcess, nullptr);

  auto found = platform::FindMachineProcesses(L"veltrisstore.EXE");
  ASSERT_EQ(found.size(), 1u);  // the store's own helpers (sleep) are not taken for it
  EXPECT_EQ(found[0].process_id, pi.dwProcessId);
  EXPECT_EQ(found[0].parent_process_id, platform::GetCurrentProcessId());
  EXPECT_EQ(found[0].exe_name, L"VeltrisStore.exe");
  EXPECT_EQ(found[0].image_path, L"C:\\Program Files\\Veltris Store\\VeltrisStore.exe");
  // Adding 10,000,000 FILETIME ticks of 100 ns allows creation_time to fall up to one second
  // before the time read just ahead of the start.
  EXPECT_GE(found[0].creation_time + 10'000'000ull, before);

  FILETIME created, exited, kernel, user;
  ASSERT_TRUE(platform::GetProcessTimes(pi.hProcess, &created, &exited, &kernel, &user));
  EXPECT_EQ(platform::FileTimeToUInt64(created), found[0].creation_time);
  // An exit time of zero shows the process is still running.
  EXPECT_EQ(platform::FileTimeToUInt64(exited), 0u);

  // The toolhelp snapshot lists the store and this process.
  bool store = false, self = false;
  for (const auto& e : Snapshot()) {
    if (e.th32ProcessID == pi.dwProcessId) {
      store = true;
      EXPECT_STREQ(e.szExeFile, L"VeltrisStore.exe");
      EXPECT_EQ(e.th32ParentProcessID, platform::GetCurrentProcessId());
    }
    if (e.th32ProcessID == platform::GetCurrentProcessId()) self = true;
  }
  EXPECT_TRUE(store);
  EXPECT_TRUE(self);

  // Another process of the machine can open it by id (it is a child here).
  HANDLE opened = platform::OpenProcess(platform::SYNCHRONIZE, FALSE, found[0].process_id);
  ASSERT_NE(opened, nullptr);
  char ansi[260];
  DWORD n = platform::K32GetModuleFileNameExA(opened, nullptr, ansi, 260);
  EXPECT_EQ(std::string(ansi, n), "C:\\Program Files\\Veltris Store\\VeltrisStore.exe");
  wchar_t wide[20];
  DWORD size = 20;
  // The 20-character buffer cannot hold the 47-character path, so the call fails with
  // ERROR_INSUFFICIENT_BUFFER instead of truncating.
  EXPECT_FALSE(platform::QueryFullProcessImageNameW(opened, 0, wide, &size));
  EXPECT_EQ(platform::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  Stop(pi);
  // The handle opened before Stop is signaled once the process ends, even though Stop closed only
  // the starting handles.
  EXPECT_EQ(platform::WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
  platform::CloseHandle(opened);
  EXPECT_TRUE(platform::FindMachineProcesses(L"VeltrisStore.exe").empty());
  // An empty name matches no process.
  EXPECT_TRUE(platform::FindMachineProcesses(L"").empty());
}

TEST_F(ProcessSnapshotTest, AnotherMachineDoesNotSeeTheStore) {
  auto pi = StartStore(L"C:\\Store\\VeltrisStore.exe");
  ASSERT_NE(pi.hProcess, nullptr);
  {
    testsupport::TempMachine other;  // this process now lives on the other machine
    EXPECT_TRUE(platform::FindMachineProcesses(L"VeltrisStore.exe").empty());
    EXPECT_EQ(platform::OpenProcess(platform::SYNCHRONIZE, FALSE, pi.dwProcessId + 100000), nullptr);
  }
  // Points this process back at the fixture's machine, so the store started there is found again.
  platform::SetMachineRoot(machine_.root());
  EXPECT_EQ(platform::FindMachineProcesses(L"VeltrisStore.exe").size(), 1u);
  Stop(pi);
}

TEST_F(ProcessSnapshotTest, SnapshotRefusesShortEntriesAndOtherKinds) {
  HANDLE snap = platform::CreateToolhelp32Snapshot(platform::TH32CS_SNAPPROCESS, 0);
  platform::PROCESSENTRY32W entry;
  // A dwSize of 8 is smaller than the entry, so Process32FirstW refuses to fill it.
  entry.dwSize = 8;
  EXPECT_FALSE(platform::Process32FirstW(snap, &entry));
  EXPECT_EQ(platform::GetLastError(), 24u);  // ERROR_BAD_LENGTH
  platform::CloseHandle(snap);
  EXPECT_EQ(platform::CreateToolhelp32Snapshot(0x8 /* modules */, 0), INVALID_HANDLE_VALUE);
}

}  // namespace
