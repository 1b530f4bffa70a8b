/*
 * Tests the platform's CreateProcessW and CreateProcessA against the rules Windows follows: how a
 * command line is split into arguments, how a program without a folder is searched for, which
 * error a bad start gives, and how exit codes, waits, termination, pipes, working folders, process
 * times and ids behave. The ProcessTest fixture wraps each start. Start returns the
 * PROCESS_INFORMATION, Run waits for the end, closes both handles and returns the exit code, and
 * StartError expects a failed start and returns the last error. Most tests place a program with
 * PlaceStandIn or PlaceBuiltFile, run it, then read back what it recorded.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/pipe.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "platform/window_system.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;
using platform::PROCESS_INFORMATION;
using platform::STARTUPINFOW;

namespace {

class ProcessTest : public testsupport::MachineTest {
 protected:
  // Starts a command line; returns the process information or fails the test.
  PROCESS_INFORMATION Start(const std::wstring& line, const wchar_t* directory = nullptr,
                            const wchar_t* application = nullptr) {
    STARTUPINFOW si;
    PROCESS_INFORMATION pi;
    EXPECT_TRUE(platform::CreateProcessW(application, line.c_str(), nullptr, nullptr, FALSE, 0, nullptr, directory,
                                         &si, &pi))
        << "error " << platform::GetLastError();
    return pi;
  }

  // Runs a command line to its end and returns its exit code.
  DWORD Run(const std::wstring& line, const wchar_t* directory = nullptr) {
    PROCESS_INFORMATION pi = Start(line, directory);
    // A failed start leaves hProcess null. Returning 0xFFFFFFFF makes the caller's exit-code check
    // fail instead of waiting on a null handle.
    if (pi.hProcess == nullptr) return 0xFFFFFFFFu;
    EXPECT_EQ(platform::WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(platform::GetExitCodeProcess(pi.hProcess, &code));
    platform::CloseHandle(pi.hThread);
    platform::CloseHandle(pi.hProcess);
    return code;
  }

  // Takes the application name before the directory, the opposite order from Start.
  DWORD StartError(const std::wstring& line, const wchar_t* application = nullptr,
                   const wchar_t* directory = nullptr) {
    STARTUPINFOW si;
    PROCESS_INFORMATION pi;
    EXPECT_FALSE(platform::CreateProcessW(application, line.c_str(), nullptr, nullptr, FALSE, 0, nullptr, directory,
                                          &si, &pi));
    // Callers of Start rely on a failed start leaving hProcess null.
    EXPECT_EQ(pi.hProcess, nullptr);
    return platform::GetLastError();
  }

  nlohmann::json ReadJson(std::wstring_view windows_path) {
    // With a null callback and allow_exceptions false, parse returns a discarded value instead of
    // throwing on missing or malformed text, so callers check is_object.
    return nlohmann::json::parse(machine_.ReadFile(windows_path), nullptr, false);
  }
};

// Pairs the text appended after the quoted program path with the arguments the program must
// report; its own path is not among them.
struct ArgvCase {
  const wchar_t* arguments;
  std::vector<std::string> expected;
};

TEST_F(ProcessTest, SetupRunsWithTheArgumentsWindowsGivesAndItsExitCodeComesBack) {
  testsupport::StandInOptions options;
  options.exit_code = 42;
  auto script = testsupport::PlaceStandIn(machine_, L"C:\\Setup Files\\Setup.exe", options);
  // Backslashes are literal unless a quote follows them. A run of 2n before a quote gives n
  // backslashes and the quote opens or closes quoting, so four give two in the a\\\\"b c" case. A
  // run of 2n+1 gives n backslashes and a literal quote, so three give one. Inside quotes a
  // doubled quote yields one quote and ends the quoted part, so a"b"" c splits into ab" and c.
  const ArgvCase cases[] = {
      {L"", {}},
      {L"/S /D=C:\\Apps", {"/S", "/D=C:\\Apps"}},
      {LR"("C:\Program Files\Veltris" --quiet)", {"C:\\Program Files\\Veltris", "--quiet"}},
      {LR"(a\\\b d"e f"g h)", {"a\\\\\\b", "de fg", "h"}},
      {LR"(a\\\"b c)", {"a\\\"b", "c"}},
      {LR"(a\\\\"b c" d)", {"a\\\\b c", "d"}},
      {LR"("" x "")", {"", "x", ""}},
      {LR"("C:\with space\\")", {"C:\\with space\\"}},
      {LR"(a"b"" c)", {"ab\"", "c"}},
      {LR"(--name="Ünïcode 名前")", {"--name=Ünïcode 名前"}},
  };
  for (const auto& c : cases) {
    std::wstring line = LR"("C:\Setup Files\Setup.exe")";
    // The empty case adds no blank, so the command line is the quoted path alone and the program
    // sees no arguments.
    if (*c.arguments) line += std::wstring(L" ") + c.arguments;
    ASSERT_EQ(Run(line), 42u) << platform::WideToUtf8(line);
    auto record = testsupport::ReadStandInRecord(script);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->arguments, c.expected) << platform::WideToUtf8(line);
    EXPECT_EQ(record->image_path, "C:\\Setup Files\\Setup.exe");
    EXPECT_EQ(record->command_line, platform::WideToUtf8(line));
    // The started program reports the machine root it ran under, which must be this test's.
    EXPECT_EQ(fs::path(record->machine_root), platform::MachineRoot());
  }
}

TEST_F(ProcessTest, ExitCodesAboveOneByteComeBackWhole) {
  testsupport::StandInOptions options;
  options.exit_code = 1000;
  testsupport::PlaceStandIn(machine_, L"C:\\t\\big.exe", options);
  // 1000 does not fit in one byte, so the whole code must come back rather than its low 8 bits,
  // which would be 232.
  EXPECT_EQ(Run(L"C:\\t\\big.exe"), 1000u);

  testsupport::PlaceBuiltFile(machine_, L"C:\\t\\probe.exe", "stand_ins/platform_probe");
  // The probe's exit command ends with the given code; a value with the top bit set must come back
  // as the same unsigned DWORD.
  EXPECT_EQ(Run(L"C:\\t\\probe.exe exit 0xC0000409"), 0xC0000409u);
}

TEST_F(ProcessTest, WaitTimesOutWhileRunningAndTerminateEndsWithTheGivenCode) {
  testsupport::StandInOptions options;
  options.stay_alive = true;
  testsupport::PlaceStandIn(machine_, L"C:\\t\\long.exe", options);
  PROCESS_INFORMATION pi = Start(L"C:\\t\\long.exe");
  ASSERT_NE(pi.hProcess, nullptr);
  EXPECT_EQ(platform::GetProcessId(pi.hProcess), pi.dwProcessId);

  // A zero timeout only polls; the child stays alive, so both waits time out.
  EXPECT_EQ(platform::WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
  EXPECT_EQ(platform::WaitForSingleObject(pi.hProcess, 20), WAIT_TIMEOUT);  // 0.2 ms at this machine's scale
  DWORD code = 0;
  ASSERT_TRUE(platform::GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);

  // A second handle from OpenProcess shares the child's state.
  HANDLE other = platform::OpenProcess(platform::PROCESS_ALL_ACCESS, FALSE, pi.dwProcessId);
  ASSERT_NE(other, nullptr);

  ASSERT_TRUE(platform::TerminateProcess(pi.hProcess, 77));
  EXPECT_EQ(platform::WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  // The thread handle is signaled too once the process has ended.
  EXPECT_EQ(platform::WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(platform::GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 77u);
  // The handle from OpenProcess reports the code 77 given through the other handle.
  ASSERT_TRUE(platform::GetExitCodeProcess(other, &code));
  EXPECT_EQ(code, 77u);

  // Terminating a process that has already ended fails with ERROR_ACCESS_DENIED.
  EXPECT_FALSE(platform::TerminateProcess(pi.hProcess, 1));
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  platform::CloseHandle(other);
  platform::CloseHandle(pi.hThread);
  platform::CloseHandle(pi.hProcess);
}

TEST_F(ProcessTest, WaitWithTimeOutReturnsWhenTheProcessEnds) {
  testsupport::StandInOptions options;
  options.sleep_ms = 50;
  options.exit_code = 3;
  testsupport::PlaceStandIn(machine_, L"C:\\t\\short.exe", options);
  PROCESS_INFORMATION pi = Start(L"C:\\t\\short.exe");
  ASSERT_NE(pi.hProcess, nullptr);
  // 100000 machine ms is 1000 real ms here: long enough for the 50 ms sleep.
  DWORD result = WAIT_TIMEOUT;
  // Allows up to 30 waits of 100000 machine ms each before the result counts as a failure.
  for (int k = 0; k < 30 && result == WAIT_TIMEOUT; ++k) result = platform::WaitForSingleObject(pi.hProcess, 100000);
  EXPECT_EQ(result, WAIT_OBJECT_0);
  DWORD code = 0;
  platform::GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 3u);
  platform::CloseHandle(pi.hThread);
  platform::CloseHandle(pi.hProcess);
}

TEST_F(ProcessTest, StandardOutputReachesAnInheritedPipe) {
  testsupport::StandInOptions options;
  options.stdout_text = "board maker\nline two\n";
  testsupport::PlaceStandIn(machine_, L"C:\\Windows\\System32\\wmic.exe", options);

  HANDLE read_end = nullptr, write_end = nullptr;
  SECURITY_ATTRIBUTES sa;
  // The write end must be inheritable, through bInheritHandle and the TRUE inherit argument below,
  // for the child to write to it.
  sa.bInheritHandle = TRUE;
  ASSERT_TRUE(platform::CreatePipe(&read_end, &write_end, &sa, 0));
  platform::STARTUPINFOA si;
  si.dwFlags = platform::STARTF_USESTDHANDLES | platform::STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = write_end;
  si.hStdError = write_end;
  PROCESS_INFORMATION pi;
  std::string line = "wmic BaseBoard get Manufacturer";
  ASSERT_TRUE(platform::CreateProcessA(nullptr, line.c_str(), nullptr, nullptr, TRUE,
                                       platform::CREATE_NO_WINDOW | platform::CREATE_NEW_CONSOLE, nullptr, nullptr,
                                       &si, &pi))
      << platform::GetLastError();
  // Closing this process's copy leaves the child's as the only write end, so reads end with
  // ERROR_BROKEN_PIPE after the child exits instead of blocking.
  platform::CloseHandle(write_end);
  EXPECT_EQ(platform::WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);

  DWORD available = 0;
  ASSERT_TRUE(platform::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr));
  // After the wait all the output sits in the pipe, so PeekNamedPipe sees its full length without
  // consuming it.
  EXPECT_EQ(available, options.stdout_text.size());
  std::string text;
  // An 8-byte buffer forces several reads, so the loop must join partial chunks: the 21-byte text
  // needs at least three reads, for example 8, 8 and 5 bytes.
  char buffer[8];
  DWORD got = 0;
  while (platform::ReadFile(read_end, buffer, sizeof(buffer), &got)) text.append(buffer, got);
  EXPECT_EQ(platform::GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_EQ(text, options.stdout_text);
  platform::CloseHandle(read_end);
  platform::CloseHandle(pi.hThread);
  platform::CloseHandle(pi.hProcess);
}

TEST_F(ProcessTest, RunsInTheGivenWorkingFolder) {
  auto script = testsupport::PlaceStandIn(machine_, L"C:\\t\\where.exe");
  fs::create_directories(machine_.Host(L"C:\\Work Dir"));
  // The folder is given in a different case from the one it was created with, so the working
  // folder must be matched without regard to case.
  EXPECT_EQ(Run(L"C:\\t\\where.exe", L"c:\\work dir"), 0u);
  auto record = testsupport::ReadStandInRecord(script);
  ASSERT_TRUE(record);
  // The child records its host working folder, compared here with the host folder after links are
  // resolved.
  EXPECT_EQ(record->cwd, fs::canonical(machine_.Host(L"C:\\Work Dir")));

  EXPECT_EQ(StartError(L"C:\\t\\where.exe", nullptr, L"C:\\No Such Dir"), ERROR_DIRECTORY);
}

// A start must not write-protect the caller: a fork would, and every page the
// program wrote afterwards (64 MiB here: 16384 pages) would cost a fault.
TEST_F(ProcessTest, AStartLeavesTheCallersMemoryAsItWas) {
  testsupport::PlaceStandIn(machine_, L"C:\\t\\quick.exe");
  // Writing every page first makes them all present, so the later write faults only if the start
  // write-protected them.
  std::vector<char> memory(64u << 20);
  std::memset(memory.data(), 1, memory.size());
  auto faults = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
  };
  const long before = faults();
  EXPECT_EQ(Run(L"C:\\t\\quick.exe"), 0u);
  std::memset(memory.data(), 2, memory.size());
  // The 4096-fault limit is a quarter of the pages: it leaves room for faults caused by the run
  // itself but still catches a write-protected copy of the whole block.
  EXPECT_LT(faults() - before, 4096) << "the caller's pages were faulted again after the start";
}

TEST_F(ProcessTest, FailsAsWindowsFailsForMissingAndBadPrograms) {
  machine_.WriteFile(L"C:\\t\\text.exe", "this is not a program\n");
  machine_.WriteFile(L"C:\\t\\empty.exe", "");
  fs::create_directories(machine_.Host(L"C:\\t\\folder.exe"));
  EXPECT_EQ(StartError(L"C:\\t\\missing.exe"), ERROR_FILE_NOT_FOUND);
  // Here the folder itself is missing, which gives ERROR_PATH_NOT_FOUND rather than a file error.
  EXPECT_EQ(StartError(L"C:\\no\\such\\dir\\x.exe"), ERROR_PATH_NOT_FOUND);
  // A bare name that no folder of the search holds also ends with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(StartError(L"nowhere_to_be_found /x"), ERROR_FILE_NOT_FOUND);
  // A file that is not a program fails with ERROR_BAD_EXE_FORMAT; the next line shows an empty
  // file fails the same way.
  EXPECT_EQ(StartError(L"C:\\t\\text.exe a"), ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(StartError(L"C:\\t\\empty.exe"), ERROR_BAD_EXE_FORMAT);
  // A folder whose name ends in .exe cannot run and gives ERROR_ACCESS_DENIED.
  EXPECT_EQ(StartError(L"C:\\t\\folder.exe"), ERROR_ACCESS_DENIED);
  // With an application name the command line's first word is not looked up, so the missing
  // application decides the error.
  EXPECT_EQ(StartError(L"x", L"C:\\t\\missing.exe"), ERROR_FILE_NOT_FOUND);
}

TEST_F(ProcessTest, ProgramsWithoutAFolderAreSearchedAsWindowsSearches) {
  auto system_tool = testsupport::PlaceStandIn(machine_, L"C:\\Windows\\System32\\regsvr32.exe");
  auto path_tool = testsupport::PlaceStandIn(machine_, L"C:\\Tools\\pathtool.exe");
  auto spaced = testsupport::PlaceStandIn(machine_, L"C:\\Program Files\\App\\run.exe");
  // System32 is not on this PATH, so regsvr32 can only be found by the search step for the system
  // folder.
  machine_.Update([](nlohmann::json& j) { j["environment"]["PATH"] = "C:\\Windows;C:\\Tools"; });

  // "regsvr32" gets ".exe" and is found in System32; the unclosed quote
  // makes the rest of the line one argument.
  EXPECT_EQ(Run(LR"(regsvr32 /s "C:\Program Files\lib x.dll)"), 0u);
  auto record = testsupport::ReadStandInRecord(system_tool);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->image_path, "C:\\Windows\\System32\\regsvr32.exe");
  EXPECT_EQ(record->arguments, (std::vector<std::string>{"/s", "C:\\Program Files\\lib x.dll"}));

  // The name is given in capitals with its extension and is found in C:\Tools, from PATH, without
  // regard to case.
  EXPECT_EQ(Run(L"PATHTOOL.EXE x"), 0u);
  ASSERT_TRUE(testsupport::ReadStandInRecord(path_tool));

  // The program's own folder (here the Downloads folder of a program started
  // by hand) and the current folder come first.
  auto app_tool = testsupport::PlaceStandIn(machine_, L"C:\\Users\\User\\Downloads\\apptool.exe");
  // apptool is on no PATH folder; it is found only because the running program's own folder is
  // searched.
  EXPECT_EQ(Run(L"apptool"), 0u);
  ASSERT_TRUE(testsupport::ReadStandInRecord(app_tool));
  auto current_tool = testsupport::PlaceStandIn(machine_, L"C:\\Current\\curtool.exe");
  const fs::path before = fs::current_path();
  // SetCurrentDirectoryW takes a Windows path; the host folder is restored afterwards with
  // fs::current_path so later tests are not affected.
  ASSERT_TRUE(platform::SetCurrentDirectoryW(L"C:\\Current"));
  DWORD code = Run(L"curtool");
  // Restored before any ASSERT, since a failed ASSERT returns early and would leave the current
  // folder changed.
  fs::current_path(before);
  EXPECT_EQ(code, 0u);
  ASSERT_TRUE(testsupport::ReadStandInRecord(current_tool));

  // An unquoted path with blanks is tried at each blank.
  EXPECT_EQ(Run(L"C:\\Program Files\\App\\run.exe --go"), 0u);
  record = testsupport::ReadStandInRecord(spaced);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->image_path, "C:\\Program Files\\App\\run.exe");
  // C:\Program is tried first and does not exist, then C:\Program Files\App\run.exe is found. The
  // command line is passed on unchanged and still splits at blanks, so the program's first
  // argument is Files\App\run.exe.
  EXPECT_EQ(record->arguments, (std::vector<std::string>{"Files\\App\\run.exe", "--go"}));
}

TEST_F(ProcessTest, TheChildAnswersWithItsWindowsPathAndCommandLine) {
  testsupport::PlaceBuiltFile(machine_, L"C:\\Program Files\\Probe\\probe.exe", "stand_ins/platform_probe");
  fs::create_directories(machine_.Host(L"C:\\Work"));
  // The output file is the first argument after whoami, and the quoted two words arrive as one
  // argument.
  std::wstring line = LR"("C:\Program Files\Probe\probe.exe" whoami C:\Work\me.json "two words")";
  EXPECT_EQ(Run(line, L"C:\\Work"), 0u);
  auto me = ReadJson(L"C:\\Work\\me.json");
  ASSERT_TRUE(me.is_object());
  EXPECT_EQ(me["command_line"], platform::WideToUtf8(line));
  EXPECT_EQ(me["module"], "C:\\Program Files\\Probe\\probe.exe");
  // cwd is reported as the Windows path given to Run, not the host folder.
  EXPECT_EQ(me["cwd"], "C:\\Work");
  EXPECT_EQ(me["argv"], (nlohmann::json{"C:\\Program Files\\Probe\\probe.exe", "whoami", "C:\\Work\\me.json",
                                        "two words"}));
  EXPECT_EQ(me["elevated"], true);
}

TEST_F(ProcessTest, AProgramStartedByHandKnowsItsWindowsPath) {
  // The probe is run by the host shell, not through CreateProcessW, so its Windows path must come
  // from the machine's settings.
  const std::string probe = testsupport::BuiltProgram("stand_ins/platform_probe").string();
  // Outside the machine root: the user's Downloads folder.
  machine_.Update([](nlohmann::json& j) { j["windows"]["user_name"] = "Ann"; });
  ASSERT_EQ(std::system((probe + " whoami 'C:\\me.json'").c_str()), 0);
  // A program outside the machine root is given a place in the Downloads folder of the user named
  // in machine.json, under its own host file name.
  EXPECT_EQ(ReadJson(L"C:\\me.json")["module"], "C:\\Users\\Ann\\Downloads\\platform_probe");

  // machine.json can name it.
  machine_.Update([](nlohmann::json& j) { j["program_path"] = "C:\\Setup\\VeltrisInstaller.exe"; });
  ASSERT_EQ(std::system((probe + " whoami 'C:\\me.json'").c_str()), 0);
  auto me = ReadJson(L"C:\\me.json");
  EXPECT_EQ(me["module"], "C:\\Setup\\VeltrisInstaller.exe");
  // argv[0] follows the named program path too, not the host path the shell used.
  EXPECT_EQ(me["argv"], (nlohmann::json{"C:\\Setup\\VeltrisInstaller.exe", "whoami", "C:\\me.json"}));

  // Inside the machine root: its own place there.
  auto inside = testsupport::PlaceBuiltFile(machine_, L"C:\\Tools\\probe.exe", "stand_ins/platform_probe");
  // Run from inside the machine root, the probe reports the Windows path of its own place there.
  ASSERT_EQ(std::system((inside.string() + " whoami 'C:\\me.json'").c_str()), 0);
  EXPECT_EQ(ReadJson(L"C:\\me.json")["module"], "C:\\Tools\\probe.exe");
}

TEST_F(ProcessTest, OpenProcessFindsOnlyThisMachinesProcesses) {
  HANDLE self = platform::OpenProcess(platform::PROCESS_QUERY_INFORMATION, FALSE, platform::GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  // A handle to this process is not signaled while the process runs, so a zero wait times out.
  EXPECT_EQ(platform::WaitForSingleObject(self, 0), WAIT_TIMEOUT);
  platform::CloseHandle(self);

  // A process outside the machine cannot be opened, and the error is ERROR_INVALID_PARAMETER.
  EXPECT_EQ(platform::OpenProcess(platform::PROCESS_ALL_ACCESS, FALSE, 1), nullptr);  // a host process
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(platform::OpenProcess(platform::PROCESS_ALL_ACCESS, FALSE, 0), nullptr);

  DWORD code = 0;
  EXPECT_TRUE(platform::GetExitCodeProcess(platform::GetCurrentProcess(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(platform::GetProcessId(platform::GetCurrentProcess()), platform::GetCurrentProcessId());
  // Process ids are the host pids themselves, so they match what /proc and the host calls show.
  EXPECT_EQ(platform::GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
}

TEST_F(ProcessTest, ThreadIdsBelongToTheCallerAlsoInAForkedChild) {
  // Asked twice: the second answer comes from the thread's own copy.
  EXPECT_EQ(platform::GetCurrentThreadId(), static_cast<DWORD>(::gettid()));
  EXPECT_EQ(platform::GetCurrentThreadId(), static_cast<DWORD>(::gettid()));
  EXPECT_EQ(platform::GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
  DWORD other = 0;
  DWORD other_host = 0;
  std::thread t([&] {
    other = platform::GetCurrentThreadId();
    other_host = static_cast<DWORD>(::gettid());
  });
  t.join();
  EXPECT_EQ(other, other_host);
  // Each thread gets its own id, equal to its host thread id.
  EXPECT_NE(other, platform::GetCurrentThreadId());

  // The child's only thread is a copy of this one: it must not keep this
  // thread's ids (a mutex it takes would be recorded as ours).
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
  // parent; its status carries whether both ids were the child's own.
  if (pid == 0) {
    bool ok = platform::GetCurrentProcessId() == static_cast<DWORD>(::getpid()) &&
              platform::GetCurrentThreadId() == static_cast<DWORD>(::gettid());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProcessTest, ProcessTimesCountFromTheStart) {
  testsupport::PlaceStandIn(machine_, L"C:\\t\\quick.exe");
  ULONGLONG before = platform::FileTimeNow();
  PROCESS_INFORMATION pi = Start(L"C:\\t\\quick.exe");
  ASSERT_NE(pi.hProcess, nullptr);
  platform::WaitForSingleObject(pi.hProcess, INFINITE);
  FILETIME created, exited, kernel, user;
  ASSERT_TRUE(platform::GetProcessTimes(pi.hProcess, &created, &exited, &kernel, &user));
  // created is in 100 ns units, so 10,000,000 gives one second of slack on either side.
  ULONGLONG c = platform::FileTimeToUInt64(created);
  // /proc counts start times in clock ticks: allow one tick and the boot-time rounding.
  EXPECT_GE(c + 1'0000'000ull, before);
  EXPECT_LE(c, platform::FileTimeNow() + 1'0000'000ull);
  // The process ran to its end, so its exit time is not before its creation time.
  EXPECT_GE(platform::FileTimeToUInt64(exited), c);

  FILETIME idle, system_kernel, system_user;
  ASSERT_TRUE(platform::GetSystemTimes(&idle, &system_kernel, &system_user));
  // Windows counts idle time within kernel time, so the system's kernel time is at least its idle
  // time.
  EXPECT_GE(platform::FileTimeToUInt64(system_kernel), platform::FileTimeToUInt64(idle));
  platform::CloseHandle(pi.hThread);
  platform::CloseHandle(pi.hProcess);
}

}  // namespace

namespace {

// The child gets only its standard handles: descriptors this process holds
// (a kernel object's lock file, say) must not live on in it.
TEST_F(ProcessTest, TheChildInheritsNoOtherDescriptors) {
  machine_.WriteFile(L"C:\\held.lock", "");
  int held = ::open(machine_.Host(L"C:\\held.lock").c_str(), O_RDONLY);  // no close-on-exec
  ASSERT_GE(held, 0);
  testsupport::StandInOptions options;
  options.stay_alive = true;
  testsupport::PlaceStandIn(machine_, L"C:\\t\\long.exe", options);
  PROCESS_INFORMATION pi = Start(L"C:\\t\\long.exe");
  ASSERT_NE(pi.hProcess, nullptr);
  std::error_code ec;
  // Lists the child's open descriptors through /proc/<pid>/fd; none of them may point at the lock
  // file.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pi.dwProcessId) + "/fd", ec)) {
    std::error_code gone;  // the shell's own descriptors come and go
    // The error_code overload of read_symlink returns an empty path, instead of throwing, for a
    // descriptor that closed during the walk.
    EXPECT_NE(fs::read_symlink(fd.path(), gone), fs::canonical(machine_.Host(L"C:\\held.lock")));
  }
  EXPECT_FALSE(ec) << ec.message();
  ::close(held);
  platform::TerminateProcess(pi.hProcess, 0);
  platform::WaitForSingleObject(pi.hProcess, INFINITE);
  platform::CloseHandle(pi.hThread);
  platform::CloseHandle(pi.hProcess);
}

// A process this one did not start: opened by id, waited for, ended.
TEST_F(ProcessTest, AProcessStartedElsewhereCanBeOpenedWaitedForAndEnded) {
  testsupport::PlaceBuiltFile(machine_, L"C:\\Tools\\probe.exe", "stand_ins/platform_probe");
  testsupport::StandInOptions options;
  options.stay_alive = true;
  testsupport::PlaceStandIn(machine_, L"C:\\Store\\Store.exe", options);
  // The probe's spawn command starts the quoted command line as its own child and writes that
  // child's id to C:\pid.txt, so the store is not a child of this process.
  EXPECT_EQ(Run(LR"(C:\Tools\probe.exe spawn C:\pid.txt "C:\Store\Store.exe --tray")"), 0u);
  DWORD pid = static_cast<DWORD>(std::stoul(machine_.ReadFile(L"C:\\pid.txt")));

  HANDLE store = platform::OpenProcess(platform::PROCESS_ALL_ACCESS, FALSE, pid);
  ASSERT_NE(store, nullptr) << platform::GetLastError();
  // ProcessImagePath reports the store's Windows path, not its host path.
  EXPECT_EQ(platform::ProcessImagePath(store), std::wstring(L"C:\\Store\\Store.exe"));
  // A 10 ms wait times out because the store stays alive.
  EXPECT_EQ(platform::WaitForSingleObject(store, 10), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(platform::GetExitCodeProcess(store, &code));
  EXPECT_EQ(code, STILL_ACTIVE);

  // A second, independent handle learns the code through the exit file.
  HANDLE watcher = platform::OpenProcess(platform::SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(watcher, nullptr);
  ASSERT_TRUE(platform::TerminateProcess(store, 1234));
  // The watcher, opened only for SYNCHRONIZE, is signaled when the store is ended through the
  // other handle.
  EXPECT_EQ(platform::WaitForSingleObject(watcher, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(platform::GetExitCodeProcess(watcher, &code));
  EXPECT_EQ(code, 1234u);
  platform::CloseHandle(watcher);
  platform::CloseHandle(store);
}

}  // namespace

namespace {

TEST(PipeTest, WritesReachTheReaderAndFailOnceItIsGone) {
  HANDLE read_end = nullptr, write_end = nullptr;
  // A null SECURITY_ATTRIBUTES gives handles that are not inherited; both ends are used only in
  // this process.
  ASSERT_TRUE(platform::CreatePipe(&read_end, &write_end, nullptr, 0));
  DWORD n = 0;
  ASSERT_TRUE(platform::WritePipe(write_end, "abc", 3, &n));
  EXPECT_EQ(n, 3u);
  char buffer[8];
  ASSERT_TRUE(platform::ReadPipe(read_end, buffer, sizeof(buffer), &n));
  EXPECT_EQ(std::string(buffer, n), "abc");
  // Reading from the write end is refused with ERROR_ACCESS_DENIED.
  EXPECT_FALSE(platform::ReadPipe(write_end, buffer, sizeof(buffer), &n));
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);

  platform::CloseHandle(read_end);
  EXPECT_FALSE(platform::WritePipe(write_end, "x", 1, &n));  // no SIGPIPE ends this process
  EXPECT_EQ(platform::GetLastError(), 232u);                  // ERROR_NO_DATA
  platform::CloseHandle(write_end);
}

}  // namespace

namespace {

// With an application name that file runs, unsearched, and the command line
// goes to it as given (its first word need not name the program).
TEST_F(ProcessTest, AnApplicationNameRunsThatFileWithTheCommandLineAsGiven) {
  auto script = testsupport::PlaceStandIn(machine_, L"C:\\Program Files\\App\\app.exe");
  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  // The first word is not the program's name; the program still treats it as its own argv[0] and
  // reports a and b c as its arguments.
  std::wstring line = L"whatever a \"b c\"";
  ASSERT_TRUE(platform::CreateProcessW(L"C:\\Program Files\\App\\app.exe", line.c_str(), nullptr, nullptr, FALSE, 0,
                                       nullptr, nullptr, &si, &pi));
  platform::WaitForSingleObject(pi.hProcess, INFINITE);
  platform::CloseHandle(pi.hThread);
  platform::CloseHandle(pi.hProcess);
  auto record = testsupport::ReadStandInRecord(script);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->command_line, "whatever a \"b c\"");
  EXPECT_EQ(record->arguments, (std::vector<std::string>{"a", "b c"}));

  // Without a command line the program's path, quoted, is the command line.
  ASSERT_TRUE(platform::CreateProcessW(L"C:\\Program Files\\App\\app.exe", nullptr, nullptr, nullptr, FALSE, 0,
                                       nullptr, nullptr, &si, &pi));
  platform::WaitForSingleObject(pi.hProcess, INFINITE);
  platform::CloseHandle(pi.hThread);
  platform::CloseHandle(pi.hProcess);
  record = testsupport::ReadStandInRecord(script);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->command_line, "\"C:\\Program Files\\App\\app.exe\"");
  EXPECT_TRUE(record->arguments.empty());

  // An application name is not searched (only the current folder completes
  // it) and gets no ".exe".
  testsupport::PlaceStandIn(machine_, L"C:\\Windows\\System32\\sys.exe");
  // sys.exe exists only in System32 and the current folder is elsewhere, so the name is not found.
  EXPECT_EQ(StartError(L"sys a", L"sys.exe"), ERROR_FILE_NOT_FOUND);
  const fs::path before = fs::current_path();
  ASSERT_TRUE(platform::SetCurrentDirectoryW(L"C:\\Windows\\System32"));
  PROCESS_INFORMATION from_cwd = Start(L"sys a", nullptr, L"sys.exe");
  // Restored before the ASSERT below, so an early return leaves the current folder as it was.
  fs::current_path(before);
  ASSERT_NE(from_cwd.hProcess, nullptr);
  EXPECT_EQ(platform::WaitForSingleObject(from_cwd.hProcess, INFINITE), WAIT_OBJECT_0);
  platform::CloseHandle(from_cwd.hThread);
  platform::CloseHandle(from_cwd.hProcess);
  // No .exe is added: C:\Program Files\App\app does not exist, though app.exe in that folder does.
  EXPECT_EQ(StartError(L"x", L"C:\\Program Files\\App\\app"), ERROR_FILE_NOT_FOUND);
}

}  // namespace

// A file that uses both processes and windows sees one set of show commands,
// also through the platform namespace, with the values Windows gives them.
TEST(ShowCommands, OneSetForProcessesAndWindows) {
  using namespace platform;
  STARTUPINFOW si;
  si.wShowWindow = static_cast<WORD>(SW_SHOWNORMAL);
  // SW_SHOWNORMAL is 1 and fits the WORD field of STARTUPINFOW unchanged.
  EXPECT_EQ(si.wShowWindow, 1);
  // Fixes the rest of the show commands at compile time, so a change to any of these values breaks
  // the build.
  static_assert(SW_HIDE == 0 && SW_NORMAL == SW_SHOWNORMAL && SW_SHOWMINIMIZED == 2 &&
                SW_SHOWMAXIMIZED == 3 && SW_SHOWNOACTIVATE == 4 && SW_SHOW == 5 && SW_MINIMIZE == 6 &&
                SW_SHOWNA == 8 && SW_RESTORE == 9 && SW_SHOWDEFAULT == 10);
}
