/*
 * Tests crash handling, stack capture, one-time initialisation and thread and process ids. For
 * each crash case, a built probe program is started to raise a fault. Its unhandled-exception
 * filter returns the given verdict, and the test checks both the exit code and the record written
 * to crash.json. Other tests check that SetUnhandledExceptionFilter returns the filter it replaces
 * and how the skip count shifts captured frames. They also check that InitOnce runs its
 * initialiser once across threads, retries after a failure, and makes later callers wait while a
 * begin is pending.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crash.h"
#include "platform/handles.h"
#include "platform/init_once.h"
#include "platform/process.h"
#include "platform/win_error.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace {

using CrashTest = testsupport::MachineTest;

// The noinline attribute and the empty asm barrier keep this a frame of its own. It captures up to
// 8 frames after skipping `skip` of them.
__attribute__((noinline)) WORD CaptureHere(DWORD skip, void** frames, DWORD* hash) {
  WORD n = platform::RtlCaptureStackBackTrace(skip, 8, frames, hash);
  asm volatile("" ::: "memory");  // keeps this a real frame
  return n;
}

// A crash kind, the verdict the filter returns, the exception code the record must show, and the
// exit code expected.
struct CrashCase {
  const wchar_t* kind;
  const wchar_t* verdict;
  DWORD exception_code;
  DWORD exit_code;
};

TEST_F(CrashTest, TheFilterSeesTheExceptionAndTheProcessEndsWithItsCode) {
  testsupport::PlaceBuiltFile(machine_, L"C:\\App\\crashy.exe", "stand_ins/platform_probe");
  // Both verdicts end the process with the exception code, except abort: its record shows
  // STATUS_FATAL_APP_EXIT while the process exits with 3.
  const CrashCase cases[] = {
      {L"segv", L"execute", platform::EXCEPTION_ACCESS_VIOLATION, platform::EXCEPTION_ACCESS_VIOLATION},
      {L"segv", L"search", platform::EXCEPTION_ACCESS_VIOLATION, platform::EXCEPTION_ACCESS_VIOLATION},
      {L"fpe", L"execute", platform::EXCEPTION_INT_DIVIDE_BY_ZERO, platform::EXCEPTION_INT_DIVIDE_BY_ZERO},
      {L"ill", L"search", platform::EXCEPTION_ILLEGAL_INSTRUCTION, platform::EXCEPTION_ILLEGAL_INSTRUCTION},
      {L"abort", L"search", platform::STATUS_FATAL_APP_EXIT, 3},
      // The stack walk of a jump to nowhere stops at the unreadable frame.
      {L"jump", L"search", platform::EXCEPTION_ACCESS_VIOLATION, platform::EXCEPTION_ACCESS_VIOLATION},
  };
  for (const auto& c : cases) {
    // The argument order is program, "crash", kind, record path, verdict.
    std::wstring line = std::wstring(L"C:\\App\\crashy.exe crash ") + c.kind + L" C:\\App\\crash.json " + c.verdict;
    platform::STARTUPINFOW si;
    platform::PROCESS_INFORMATION pi;
    ASSERT_TRUE(platform::CreateProcessW(nullptr, line.c_str(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    ASSERT_EQ(platform::WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    platform::GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, c.exit_code) << testing::PrintToString(std::wstring(c.kind));
    platform::CloseHandle(pi.hThread);
    platform::CloseHandle(pi.hProcess);

    // Parsing with exceptions turned off means a missing or broken record yields a discarded
    // value. The assertion below then fails, naming the case, instead of throwing.
    auto record = nlohmann::json::parse(machine_.ReadFile(L"C:\\App\\crash.json"), nullptr, false);
    ASSERT_TRUE(record.is_object()) << testing::PrintToString(std::wstring(c.kind));
    EXPECT_EQ(record["code"], c.exception_code);
    EXPECT_NE(record["address"], 0u);
    EXPECT_GT(record["frames"].get<int>(), 0) << testing::PrintToString(std::wstring(c.kind));
    // Only access violations are checked for two parameters and for the data address.
    if (c.exception_code == platform::EXCEPTION_ACCESS_VIOLATION) {
      EXPECT_EQ(record["parameters"], 2);
      EXPECT_EQ(record["data_address"], 0x10u);
    }
    // Removing the record keeps the next case from passing on a stale file.
    std::filesystem::remove(machine_.Host(L"C:\\App\\crash.json"));
  }
}

TEST(CrashFilterTest, ReturnsThePreviousFilterAndCapturesTheStack) {
  auto first = [](platform::EXCEPTION_POINTERS*) -> LONG { return platform::EXCEPTION_CONTINUE_SEARCH; };
  auto second = [](platform::EXCEPTION_POINTERS*) -> LONG { return platform::EXCEPTION_EXECUTE_HANDLER; };
  platform::LPTOP_LEVEL_EXCEPTION_FILTER a = first, b = second;
  // Clearing first gives a known starting point; each later call returns the filter it replaces.
  platform::SetUnhandledExceptionFilter(nullptr);
  EXPECT_EQ(platform::SetUnhandledExceptionFilter(a), nullptr);
  EXPECT_EQ(platform::SetUnhandledExceptionFilter(b), a);
  EXPECT_EQ(platform::SetUnhandledExceptionFilter(nullptr), b);

  // Captured twice from one call site, once skipping a frame.
  void* frames[2][8] = {};
  DWORD hashes[2] = {};
  WORD counts[2] = {};
  // The same call site is used for both captures, so skip 1 must move every frame down by one.
  for (DWORD skip = 0; skip < 2; ++skip) counts[skip] = CaptureHere(skip, frames[skip], &hashes[skip]);
  // More than 2 frames are required, so index 2 exists for the comparison below.
  ASSERT_GT(counts[0], 2);
  EXPECT_NE(hashes[0], 0u);
  ASSERT_GT(counts[1], 1);
  // [0] is inside CaptureHere, [1] the call site (twice, if the loop is
  // unrolled), [2] whoever runs this test: one frame further with no skip.
  EXPECT_EQ(frames[1][1], frames[0][2]);
}

TEST(InitOnceTest, RunsOnceAcrossThreadsAndRetriesAfterAFailure) {
  // Statics let the lambda capture nothing, so it converts to the plain function pointer
  // InitOnceExecuteOnce takes.
  static std::atomic<int> calls{0};
  static std::atomic<bool> fail_first{true};
  platform::INIT_ONCE once INIT_ONCE_STATIC_INIT;
  auto init = [](platform::INIT_ONCE*, void* parameter, void** context) -> BOOL {
    ++calls;
    if (fail_first.exchange(false)) return FALSE;
    // The pause keeps the initialiser running while the other threads arrive, so they must wait
    // for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    *context = parameter;
    return TRUE;
  };
  int value = 7;
  void* context = nullptr;
  // A failed initialiser leaves `once` uninitialised, so the next call runs it again.
  EXPECT_FALSE(platform::InitOnceExecuteOnce(&once, init, &value, &context));
  EXPECT_EQ(calls.load(), 1);

  std::vector<std::thread> threads;
  std::atomic<int> agreed{0};
  // Eight threads race and only one runs the retry, which brings calls to 2. All of them must get
  // back the same context, &value.
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&] {
      void* seen = nullptr;
      if (platform::InitOnceExecuteOnce(&once, init, &value, &seen) && seen == &value) ++agreed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(agreed.load(), 8);
}

TEST(InitOnceTest, BeginAndCompleteLetOneCallerInitialise) {
  platform::INIT_ONCE once INIT_ONCE_STATIC_INIT;
  BOOL pending = FALSE;
  void* context = nullptr;
  // A check-only call on an uninitialised `once` returns false and starts nothing.
  EXPECT_FALSE(platform::InitOnceBeginInitialize(&once, platform::INIT_ONCE_CHECK_ONLY, &pending, &context));
  ASSERT_TRUE(platform::InitOnceBeginInitialize(&once, 0, &pending, &context));
  // Pending means this caller must finish with InitOnceComplete; other callers block until then.
  ASSERT_TRUE(pending);

  // A second caller waits until the first completes, then sees the context.
  int value = 1;
  std::atomic<bool> second_done{false};
  void* second_context = nullptr;
  std::thread second([&] {
    BOOL p = TRUE;
    platform::InitOnceBeginInitialize(&once, 0, &p, &second_context);
    EXPECT_FALSE(p);
    second_done = true;
  });
  // After 5 ms the second caller must still be waiting, because nothing has completed yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(second_done.load());
  ASSERT_TRUE(platform::InitOnceComplete(&once, 0, &value));
  second.join();
  EXPECT_EQ(second_context, &value);
  EXPECT_FALSE(platform::InitOnceComplete(&once, 0, &value));  // nothing pending any more
}

TEST(InitOnceTest, ThreadAndProcessIds) {
  // Ids must differ between threads and none may be 0.
  DWORD main_thread = platform::GetCurrentThreadId();
  DWORD other = 0;
  std::thread([&] { other = platform::GetCurrentThreadId(); }).join();
  EXPECT_NE(main_thread, other);
  EXPECT_NE(other, 0u);
  EXPECT_NE(platform::GetCurrentProcessId(), 0u);
}

}  // namespace
