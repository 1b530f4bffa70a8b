// The pool the slices borrow their caches from.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "downloader/cache_pool.h"

namespace {

using rill::CachePool;

constexpr std::int64_t kMiB = 1024 * 1024;

TEST(RillCachePool, LoansNeverAddUpPastTheBudget) {
  CachePool pool(20 * kMiB);
  EXPECT_FALSE(pool.mapped());  // nothing is mapped before the first loan
  std::vector<CachePool::Loan> loans;
  for (int i = 0; i < 4; ++i) loans.push_back(pool.borrow(5 * kMiB));
  EXPECT_TRUE(pool.mapped());
  for (const auto& l : loans) {
    ASSERT_NE(l.data, nullptr);
    EXPECT_EQ(l.size, 5 * kMiB);
    std::memset(l.data, 0x5a, static_cast<size_t>(l.size));  // the memory is there to be written
  }
  EXPECT_EQ(pool.lent(), 20 * kMiB);
  // A share computed while the others still hold theirs gets nothing.
  EXPECT_EQ(pool.borrow(20 * kMiB / 3).data, nullptr);

  // One loan back: a larger share gets the run that is free, no more.
  pool.giveBack(loans[1]);
  CachePool::Loan wide = pool.borrow(20 * kMiB / 3);
  EXPECT_EQ(wide.data, loans[1].data);  // the same memory, used again
  EXPECT_EQ(wide.size, 5 * kMiB);
  EXPECT_EQ(pool.lent(), 20 * kMiB);
  pool.giveBack(wide);

  // Neighbours given back join into one run.
  pool.giveBack(loans[2]);
  CachePool::Loan joined = pool.borrow(10 * kMiB);
  EXPECT_EQ(joined.data, loans[1].data);
  EXPECT_EQ(joined.size, 10 * kMiB);
  pool.giveBack(joined);
  pool.giveBack(loans[0]);
  pool.giveBack(loans[3]);
  EXPECT_EQ(pool.lent(), 0);
  CachePool::Loan whole = pool.borrow(30 * kMiB);
  EXPECT_EQ(whole.size, 20 * kMiB);
  EXPECT_EQ(whole.data, loans[0].data);
}

TEST(RillCachePool, SmallestFittingRunIsTaken) {
  CachePool pool(10000);
  auto a = pool.borrow(1000);
  auto b = pool.borrow(3000);
  auto c = pool.borrow(1000);
  auto d = pool.borrow(5000);
  ASSERT_EQ(pool.lent(), 10000);
  pool.giveBack(b);  // a run of 3000
  pool.giveBack(d);  // a run of 5000
  auto e = pool.borrow(2500);
  EXPECT_EQ(e.data, b.data);  // the 5000 run stays whole for a larger share
  auto f = pool.borrow(5000);
  EXPECT_EQ(f.data, d.data);
  EXPECT_EQ(f.size, 5000);
  (void)a;
  (void)c;
}

TEST(RillCachePool, NothingToLend) {
  CachePool empty(0);
  EXPECT_EQ(empty.borrow(100).data, nullptr);
  EXPECT_FALSE(empty.mapped());
  CachePool pool(4096);
  EXPECT_EQ(pool.borrow(0).data, nullptr);
  EXPECT_EQ(pool.borrow(-5).data, nullptr);
  pool.giveBack(CachePool::Loan{});  // ignored
  auto l = pool.borrow(4096);
  int foreign = 0;
  pool.giveBack(CachePool::Loan{reinterpret_cast<char*>(&foreign), 4});  // not a loan: ignored
  EXPECT_EQ(pool.lent(), 4096);
  pool.giveBack(l);
  EXPECT_EQ(pool.lent(), 0);
}

}  // namespace
