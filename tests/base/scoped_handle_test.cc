/*
 * Checks that ScopedHandle closes the handle it owns when its scope ends, passes ownership on a
 * move, gives it up on release and closes the old handle on reset. It also checks that null and
 * INVALID_HANDLE_VALUE own nothing.
 */
#include <gtest/gtest.h>

#include <utility>

#include "base/scoped_handle.h"
#include "platform/handles.h"
#include "platform/kernel_objects.h"
#include "tests/support/temp_machine.h"

namespace {

// A handle counts as open while the platform layer still maps it to an object.
bool IsOpen(HANDLE h) { return platform::GetHandleObject(h) != nullptr; }

TEST(ScopedHandleTest, ClosesOnceWhenItsScopeEndsAndMovesOwnership) {
  testsupport::TempMachine machine;
  HANDLE raw = platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(IsOpen(raw));
  {
    ScopedHandle first(raw);
    ScopedHandle second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  HANDLE kept = platform::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    ScopedHandle scope(kept);
    EXPECT_EQ(scope.release(), kept);
  }
  EXPECT_TRUE(IsOpen(kept));
  // The temporary takes ownership of `kept`, and reset closes it. The new event is then closed by
  // the temporary's destructor at the end of the statement.
  ScopedHandle(kept).reset(platform::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_FALSE(IsOpen(kept));
}

TEST(ScopedHandleTest, InvalidValuesOwnNothing) {
  testsupport::TempMachine machine;
  EXPECT_FALSE(ScopedHandle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(ScopedHandle(nullptr));
  EXPECT_FALSE(ScopedFind());
  EXPECT_EQ(ScopedFind().get(), INVALID_HANDLE_VALUE);
}

}  // namespace
