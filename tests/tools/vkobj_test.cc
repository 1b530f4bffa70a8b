/*
 * Tests the vkobj tool by running it as a separate process against the test machine. The "hold"
 * command creates a named mutex, prints a "held" line and keeps it until killed or until an
 * optional number of seconds passes. The "ls" command prints one "kind name" line per named object
 * that is still open. RunVkobj collects the tool's whole output before it waits for the exit code,
 * and bad arguments must give code 2 or 1.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "platform/handles.h"
#include "platform/kernel_objects.h"
#include "platform/win_error.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

using testsupport::BuiltProgram;
using testsupport::SpawnedPeer;

// Each line read gets a trailing newline back, so an empty string means the tool printed nothing;
// the exit code is written only when a pointer is given.
std::string RunVkobj(const std::vector<std::string>& args, int* exit_code = nullptr) {
  SpawnedPeer tool(BuiltProgram("tools/vkobj"), args);
  std::string out;
  while (auto line = tool.ReadLine()) out += *line + "\n";
  int code = tool.Wait();
  if (exit_code != nullptr) *exit_code = code;
  return out;
}

class VkobjTest : public testsupport::MachineTest {};

TEST_F(VkobjTest, HoldOwnsTheMutexAndLsListsLiveObjectsOnly) {
  SpawnedPeer holder(BuiltProgram("tools/vkobj"), {"hold", "Global\\VeltrisTest.exe"});
  // Reading the "held" line first guarantees the mutex exists before ls and the second
  // CreateMutexA run.
  ASSERT_EQ(holder.ReadLine().value_or(""), "held Global\\VeltrisTest.exe");
  HANDLE sem = platform::CreateSemaphoreA(nullptr, 0, 1, "Local\\counted");
  ASSERT_NE(sem, nullptr);

  EXPECT_EQ(RunVkobj({"ls"}), "mutex Global\\VeltrisTest.exe\nsemaphore Local\\counted\n");

  // Another installer finds the mutex taken.
  HANDLE m = platform::CreateMutexA(nullptr, TRUE, "Global\\VeltrisTest.exe");
  ASSERT_NE(m, nullptr);
  // Opening an existing mutex returns a handle and sets ERROR_ALREADY_EXISTS, and the TRUE initial
  // owner is not granted, so the zero-timeout wait below times out.
  EXPECT_EQ(platform::GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(platform::WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  platform::CloseHandle(m);

  // SIGKILL ends the holder without a release, and once the semaphore handle is closed too, ls
  // must list nothing.
  holder.Kill(SIGKILL);
  holder.Wait();
  platform::CloseHandle(sem);
  EXPECT_EQ(RunVkobj({"ls"}), "");
}

TEST_F(VkobjTest, HoldForSomeSecondsThenLetsGo) {
  HANDLE m = platform::CreateMutexA(nullptr, TRUE, "Local\\timed_hold");
  ASSERT_NE(m, nullptr);
  // The tool waits for the mutex that this test owns, then holds it 1 s
  // (10 ms at the test machine's time scale).
  SpawnedPeer holder(BuiltProgram("tools/vkobj"), {"hold", "Local\\timed_hold", "1"});
  // Released only after the spawn, so the tool's hold has to wait for this test's ownership to end
  // first.
  ASSERT_TRUE(platform::ReleaseMutex(m));
  EXPECT_EQ(holder.ReadLine().value_or(""), "held Local\\timed_hold");
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(platform::WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // released, not abandoned
  platform::ReleaseMutex(m);
  platform::CloseHandle(m);
}

TEST_F(VkobjTest, BadArguments) {
  int code = 0;
  EXPECT_EQ(RunVkobj({"hold"}, &code), "");
  EXPECT_EQ(code, 2);
  RunVkobj({"hold", "x", "soon"}, &code);
  EXPECT_EQ(code, 2);
  // A bad name gives 1, while a missing name or a non-numeric time is a usage error and gives 2.
  RunVkobj({"hold", "Global\\a\\b"}, &code);
  EXPECT_EQ(code, 1);
}

}  // namespace
