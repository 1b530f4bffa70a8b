/*
 * Checks platform::VirtualAlloc and VirtualFree. A granted block reads as zero at both ends and
 * accepts writes over its whole length. It can be released only once, through its base with size
 * 0. Malformed requests are refused with ERROR_INVALID_PARAMETER.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/virtual_memory.h"
#include "platform/win_error.h"

namespace {

TEST(VirtualAllocTest, BlocksAreZeroedWritableAndReleasedOnce) {
  const std::size_t large = platform::GetLargePageMinimum();
  // The large-page cases depend on this minimum. 3 * large is 6 MiB, a whole multiple, while the
  // refused case in RefusedRequests adds 4096 to it so that it is not.
  EXPECT_EQ(large, 2u * 1024 * 1024);
  struct Case {
    const char* name;
    std::size_t size;
    DWORD type;
  } cases[] = {
      {"ordinary", 10000, MEM_RESERVE | MEM_COMMIT},
      {"large pages", 3 * large, MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* p = static_cast<unsigned char*>(platform::VirtualAlloc(nullptr, c.size, c.type, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    if (c.type & MEM_LARGE_PAGES) {
      // A large-page block must start on a multiple of the large-page minimum, not just on a
      // small-page boundary.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % large, 0u);
    }
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[c.size - 1], 0);
    std::memset(p, 0xab, c.size);
    // p + 4096 lies inside the block but is not the address VirtualAlloc returned, so release is
    // refused and the block stays mapped for the checks that follow.
    EXPECT_FALSE(platform::VirtualFree(p + 4096, 0, MEM_RELEASE));  // not a base
    EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_FALSE(platform::VirtualFree(p, c.size, MEM_RELEASE));  // MEM_RELEASE takes size 0
    EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(platform::VirtualFree(p, 0, MEM_RELEASE));
    EXPECT_FALSE(platform::VirtualFree(p, 0, MEM_RELEASE));  // already gone
    EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_ADDRESS);
  }
}

TEST(VirtualAllocTest, RefusedRequests) {
  struct Case {
    const char* name;
    std::size_t size;
    DWORD type;
    DWORD protect;
  } cases[] = {
      {"zero size", 0, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE},
      {"reserve only", 4096, MEM_RESERVE, PAGE_READWRITE},
      {"large pages, odd size", platform::GetLargePageMinimum() + 4096, MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES,
       PAGE_READWRITE},
      {"unknown protection", 4096, MEM_RESERVE | MEM_COMMIT, 0x40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::VirtualAlloc(nullptr, c.size, c.type, c.protect), nullptr);
    EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

}  // namespace
