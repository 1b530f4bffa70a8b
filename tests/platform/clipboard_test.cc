/*
 * Exercises the clipboard and global-memory calls on a temporary machine. Writing before the
 * clipboard is open fails with ERROR_CLIPBOARD_NOT_OPEN, and a second open while it is already
 * open fails. Setting data hands the block to the clipboard, so the caller's handle then reports
 * size 0 while the clipboard's copy keeps all 4 bytes. That data stays across a close and reopen
 * until the clipboard is emptied.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/clipboard.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

// Fills a new movable global block through a lock and unlock pair; the caller owns the block until
// it passes it to SetClipboardData.
HGLOBAL Block(const std::string& bytes) {
  HGLOBAL block = platform::GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  void* p = platform::GlobalLock(block);
  std::memcpy(p, bytes.data(), bytes.size());
  platform::GlobalUnlock(block);
  return block;
}

TEST(ClipboardTest, SetAndGetThroughTheMachine) {
  testsupport::TempMachine machine;
  // The explicit length of 4 keeps the two zero bytes, which a constructor taking a plain C string
  // would drop.
  HGLOBAL block = Block(std::string("hi\0\0", 4));
  EXPECT_EQ(platform::SetClipboardData(CF_UNICODETEXT, block), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  ASSERT_TRUE(platform::OpenClipboard(nullptr));
  EXPECT_FALSE(platform::OpenClipboard(nullptr));  // open already
  EXPECT_TRUE(platform::EmptyClipboard());
  EXPECT_EQ(platform::GetClipboardData(CF_TEXT), nullptr);
  EXPECT_EQ(platform::SetClipboardData(CF_TEXT, block), block);
  EXPECT_EQ(platform::GlobalSize(block), 0u);  // the clipboard took it
  HANDLE data = platform::GetClipboardData(CF_TEXT);
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(platform::GlobalSize(data), 4u);
  EXPECT_EQ(std::memcmp(platform::GlobalLock(data), "hi\0\0", 4), 0);
  platform::GlobalUnlock(data);
  EXPECT_TRUE(platform::CloseClipboard());
  EXPECT_FALSE(platform::CloseClipboard());

  ASSERT_TRUE(platform::OpenClipboard(nullptr));
  EXPECT_NE(platform::GetClipboardData(CF_TEXT), nullptr);  // kept across opens
  EXPECT_TRUE(platform::EmptyClipboard());
  EXPECT_EQ(platform::GetClipboardData(CF_TEXT), nullptr);
  EXPECT_TRUE(platform::CloseClipboard());

  // The first free succeeds and returns null; freeing the same handle again returns that handle
  // and sets ERROR_INVALID_HANDLE.
  HGLOBAL other = platform::GlobalAlloc(GHND, 8);
  EXPECT_EQ(platform::GlobalFree(other), nullptr);
  EXPECT_EQ(platform::GlobalFree(other), other);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
