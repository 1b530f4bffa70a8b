// Named shared memory, cross-process mutexes, conditions and waiters.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "ipc/shm_condition.h"
#include "ipc/shm_handle.h"
#include "ipc/shm_mutex.h"
#include "ipc/shm_waiter.h"
#include "platform/kernel_objects.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

using testsupport::BuiltProgram;
using testsupport::SpawnedPeer;

class ShmPrimitivesTest : public testsupport::MachineTest {};

bool Listed(const std::string& name) {
  for (const auto& o : platform::ListKernelObjects()) {
    if (o.name == name) return true;
  }
  return false;
}

TEST_F(ShmPrimitivesTest, TwoMappingsOfOneNameShareTheBytes) {
  ipc::ShmHandle a, b;
  ASSERT_TRUE(a.Map("shared", 100, true));
  ASSERT_TRUE(b.Map("shared", 100, true));
  EXPECT_NE(a.address(), b.address());
  EXPECT_EQ(a.size(), 4096u);  // whole pages
  std::memcpy(a.address(), "hello", 6);
  EXPECT_STREQ(static_cast<const char*>(b.address()), "hello");
  EXPECT_TRUE(Listed("Global\\__IPC_SHM__shared"));
  a.Destroy();
  b.Destroy();
  EXPECT_FALSE(Listed("Global\\__IPC_SHM__shared"));
}

TEST_F(ShmPrimitivesTest, AMappingSmallerThanTheLayoutIsRefused) {
  ipc::ShmHandle small;
  ASSERT_TRUE(small.Map("short", 4096, false));
  ipc::ShmHandle big;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(big.Map("short", 24832, false));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(big.address(), nullptr);
  EXPECT_NE(err.find("fail get_mem: mapping too small"), std::string::npos) << err;
  // A size within the existing pages is fine.
  ipc::ShmHandle same;
  EXPECT_TRUE(same.Map("short", 4000, false));
}

TEST_F(ShmPrimitivesTest, ConditionWaitTimesOutAndLeavesTheCount) {
  ipc::ShmCondition cond;
  ipc::ShmMutex m;
  ASSERT_TRUE(cond.Open("c1", true));
  ASSERT_TRUE(m.Open("Global\\c1_user_lock"));
  ASSERT_TRUE(m.Lock());
  EXPECT_FALSE(cond.Wait(m, 1000));
  EXPECT_EQ(cond.waiter_count(), 0);
  EXPECT_TRUE(m.Unlock());
  // Broadcast with nobody waiting posts nothing.
  EXPECT_TRUE(cond.Broadcast());
  EXPECT_EQ(cond.waiter_count(), 0);
  ASSERT_TRUE(m.Lock());
  EXPECT_FALSE(cond.Wait(m, 100));  // nothing was posted
  m.Unlock();
  EXPECT_TRUE(Listed("Global\\_cond_sem_c1"));
  EXPECT_TRUE(Listed("Global\\_cond_lock_c1"));
  EXPECT_TRUE(Listed("Global\\__IPC_SHM___cond_shm_c1"));
}

TEST_F(ShmPrimitivesTest, BroadcastWakesAWaiterAndANegativeCountCountsAsZero) {
  ipc::ShmCondition cond;
  ASSERT_TRUE(cond.Open("c2", false));
  ipc::ShmHandle count;
  ASSERT_TRUE(count.Map("_cond_shm_c2", 4, false));
  *static_cast<std::int32_t*>(count.address()) = -7;  // damaged
  std::atomic<bool> woke{false};
  std::thread t([&] {
    ipc::ShmMutex m;
    m.Open("Local\\c2_user_lock");
    m.Lock();
    woke = cond.Wait(m, 1000000);
    m.Unlock();
  });
  while (cond.waiter_count() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(cond.Broadcast());
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(cond.waiter_count(), 0);
}

// A count that a broken or hostile process wrote as a huge number hands out
// at most a bounded number of wake-ups, after which a waiter sleeps again.
TEST_F(ShmPrimitivesTest, AHugeWaiterCountWakesABoundedNumberOfTimes) {
  ipc::ShmCondition cond;
  ASSERT_TRUE(cond.Open("c3", false));
  ipc::ShmHandle count;
  ASSERT_TRUE(count.Map("_cond_shm_c3", 4, false));
  static_cast<std::atomic<std::int32_t>*>(count.address())->store(0x7FFFFFFF);
  EXPECT_TRUE(cond.Broadcast());
  ipc::ShmMutex m;
  ASSERT_TRUE(m.Open("Local\\c3_user_lock"));
  ASSERT_TRUE(m.Lock());
  int woken = 0;
  while (woken < 100000 && cond.Wait(m, 1)) ++woken;
  m.Unlock();
  EXPECT_LE(woken, ipc::kMaxConditionWaiters);
  EXPECT_GE(cond.waiter_count(), 0);
}

// A waiter in another process sleeps for every round; each round the test
// makes the predicate true and broadcasts at once, so the broadcast meets the
// waiter anywhere between its predicate check and its sleep. A broadcast that
// skipped a counted waiter would leave it asleep until its long time-out.
TEST_F(ShmPrimitivesTest, BroadcastsReachAWaiterInAnotherProcessEveryRound) {
  constexpr std::uint32_t kRounds = 2000;
  ipc::ShmWaiter waiter;
  ipc::ShmHandle words;
  ASSERT_TRUE(waiter.Open("rounds"));
  ASSERT_TRUE(words.Map("rounds", 8, false));
  auto* turn = static_cast<std::atomic<std::uint32_t>*>(words.address());
  auto* done = turn + 1;
  SpawnedPeer peer(BuiltProgram("tests/ipc_peer"), {"wait-rounds", "rounds", std::to_string(kRounds)});
  ASSERT_EQ(peer.ReadLine(), "ready");
  for (std::uint32_t k = 1; k <= kRounds; ++k) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done->load() != k - 1) {
      // A waiter that missed its wake-up times out, says so and ends.
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "round " << k << ": " << peer.ReadLine(1).value_or("");
      std::this_thread::yield();
    }
    turn->store(k);
    ASSERT_TRUE(waiter.Broadcast());
  }
  EXPECT_EQ(peer.ReadLine(), "rounds " + std::to_string(kRounds));
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(ShmPrimitivesTest, WaiterQuitEndsAWaitAtOnce) {
  ipc::ShmWaiter w;
  w.set_global(true);
  ASSERT_TRUE(w.Open("q"));
  EXPECT_TRUE(Listed("Global\\_cond_sem__waiter_cond_q"));
  std::atomic<bool> done{false};
  std::atomic<bool> result{true};
  std::thread t([&] {
    result = w.WaitFor([] { return false; }, 100000000);  // about 11 real days
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  w.Quit();
  t.join();
  EXPECT_FALSE(result);
}

TEST_F(ShmPrimitivesTest, AMutexOfAKilledOwnerIsTakenOver) {
  SpawnedPeer holder(BuiltProgram("tests/ipc_peer"), {"hold-lock", "Local\\taken"});
  ASSERT_EQ(holder.ReadLine(), "held");
  ipc::ShmMutex m;
  ASSERT_TRUE(m.Open("Local\\taken"));
  std::atomic<bool> locked{false};
  testing::internal::CaptureStdout();
  std::thread t([&] { locked = m.Lock(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(locked);
  holder.Kill(SIGKILL);
  holder.Wait();
  t.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(locked);
  EXPECT_NE(out.find("WAIT_ABANDONED, try again."), std::string::npos) << out;
}

}  // namespace
