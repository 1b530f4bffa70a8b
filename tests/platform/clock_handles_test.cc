/*
 * Checks the virtual clock, local-time conversion, the handle table and random GUIDs against
 * temporary machines. The time scale set on a machine stretches or shrinks sleeps and tick counts,
 * and the machine's time zone decides local time. The handle table keeps an object alive while any
 * duplicate of its handle is still open.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.h"
#include "platform/handles.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

TEST(ClockTest, SleepAndTickFollowTheTimeScale) {
  testsupport::MachineSetup desc;
  // At a scale of 0.01, each virtual millisecond lasts a hundredth of a real one. Sleep(2000)
  // therefore waits about 20 ms, and ScaledDuration(1000) gives 1000 × 0.01 = 10 ms.
  desc.time_scale = 0.01;
  testsupport::TempMachine machine(desc);
  auto t0 = platform::GetTickCount64();
  platform::Sleep(2000);  // 20 ms of real time
  auto elapsed = platform::GetTickCount64() - t0;
  EXPECT_GE(elapsed, 2000u);
  EXPECT_EQ(platform::ScaledDuration(1000), std::chrono::milliseconds(10));
}

TEST(ClockTest, FileTimeIsSince1601) {
  testsupport::TempMachine machine;
  FILETIME ft;
  platform::GetSystemTimeAsFileTime(&ft);
  auto v = platform::FileTimeToUInt64(ft);
  // 2020-01-01 and 2100-01-01 in FILETIME units.
  EXPECT_GT(v, 132223104000000000ULL);
  EXPECT_LT(v, 157469184000000000ULL);
  // Converting to a FILETIME and back must give the same 64-bit count of 100 ns units.
  EXPECT_EQ(platform::FileTimeToUInt64(platform::UInt64ToFileTime(v)), v);
}

TEST(ClockTest, LocalTimeUsesTheMachinesZone) {
  testsupport::MachineSetup desc;
  desc.extra = {{"windows", {{"time_zone", "Asia/Shanghai"}}}};
  testsupport::TempMachine machine(desc);
  // 2024-01-01T00:00:00Z is 08:00 in Shanghai.
  FILETIME ft = platform::UInt64ToFileTime(116444736000000000ULL + 1704067200ULL * 10000000ULL);
  SYSTEMTIME st;
  ASSERT_TRUE(platform::FileTimeToLocalSystemTime(ft, &st));
  EXPECT_EQ(st.wHour, 8);
  EXPECT_EQ(st.wDay, 1);
  EXPECT_EQ(st.wMonth, 1);
  EXPECT_EQ(st.wYear, 2024);
}

// A minimal handle object of kind kOther, so the table can hold something that has no wait
// behaviour.
struct Dummy : platform::HandleObject {
  platform::HandleKind Kind() const override { return platform::HandleKind::kOther; }
};

TEST(HandlesTest, CloseAndUnknownHandles) {
  HANDLE h = platform::InsertHandle(std::make_shared<Dummy>());
  ASSERT_NE(h, nullptr);
  EXPECT_NE(platform::GetHandleAs<Dummy>(h), nullptr);
  // The duplicate keeps the object alive after the original handle is closed. Waiting on a kOther
  // object then gives WAIT_FAILED.
  HANDLE dup = platform::DuplicateHandleLocal(h);
  EXPECT_TRUE(platform::CloseHandle(h));
  EXPECT_NE(platform::GetHandleAs<Dummy>(dup), nullptr);
  EXPECT_FALSE(platform::CloseHandle(h));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(platform::WaitForSingleObject(dup, 0), WAIT_FAILED);
  EXPECT_TRUE(platform::CloseHandle(dup));
}

}  // namespace

#include "platform/random.h"

namespace {

TEST(RandomTest, GuidsAreVersion4AndTheMachineCanFailTheGenerator) {
  testsupport::TempMachine machine;
  GUID a, b;
  ASSERT_EQ(platform::CoCreateGuid(&a), S_OK);
  ASSERT_EQ(platform::CoCreateGuid(&b), S_OK);
  EXPECT_NE(platform::GuidToString(a), platform::GuidToString(b));
  // The top four bits of Data3 hold the version, so shifting right by 12 leaves 4.
  EXPECT_EQ(a.Data3 >> 12, 4);
  // 38 characters are 32 hex digits, four hyphens and two braces.
  EXPECT_EQ(platform::GuidToString(a).size(), 38u);
  // The change applies to the running machine, so the next GenRandom fails and CoCreateGuid
  // reports E_FAIL.
  machine.Update([](nlohmann::json& j) { j["random_fails"] = true; });
  unsigned char buf[8];
  EXPECT_FALSE(platform::GenRandom(buf, sizeof(buf)));
  EXPECT_EQ(platform::CoCreateGuid(&a), E_FAIL);
}

}  // namespace
