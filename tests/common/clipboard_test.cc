/*
 * Checks that the clipboard guard, on leaving scope, frees the memory block it still holds and
 * closes the clipboard only if it opened it, and that its exception keeps message and code when
 * copied.
 */
#include <gtest/gtest.h>

#include "common/system/clipboard.h"
#include "tests/support/temp_machine.h"

namespace {

TEST(ScopedClipboardTest, ClosesAndFreesWhatItStillOwns) {
  testsupport::TempMachine machine;
  HGLOBAL block = platform::GlobalAlloc(GMEM_MOVEABLE, 16);
  {
    base::clipboard::ScopedClipboard scope;
    scope.opened = platform::OpenClipboard(nullptr) != FALSE;
    ASSERT_TRUE(scope.opened);
    scope.memory = block;
  }
  EXPECT_EQ(platform::GlobalSize(block), 0u);  // freed
  EXPECT_TRUE(platform::OpenClipboard(nullptr));  // closed again
  {
    base::clipboard::ScopedClipboard not_opened;  // closes nothing
  }
  // The unopened guard left open the clipboard opened just before it, so this close succeeds.
  EXPECT_TRUE(platform::CloseClipboard());

  const base::clipboard::ClipboardException error("OpenClipboard failed", 5);
  const base::clipboard::ClipboardException copy = error;
  EXPECT_STREQ(copy.what(), "OpenClipboard failed");
  EXPECT_EQ(copy.error_code(), 5);
}

}  // namespace
