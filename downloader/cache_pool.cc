/*
 * Hands out slices of one memory block, mapped on first use, and tracks free runs and loans in two
 * offset-keyed maps under one mutex. borrow maps the block through mapLocked, then lends a
 * best-fit run, or the largest run when none fits; giveBack merges a returned loan with its free
 * neighbours. The block is freed only in the destructor.
 */
#include "downloader/cache_pool.h"

#include <iterator>

#include "platform/virtual_memory.h"

namespace rill {
namespace {

// The block in large pages when its size allows it (the first fill then
// costs one fault per large page, not one per 4 KiB page), else in ordinary
// pages. Large pages make the block a whole number of them; the slices
// borrow only the budget.
char* MapBlock(std::int64_t budget) {
  const auto size = static_cast<std::size_t>(budget);
  const std::size_t large = platform::GetLargePageMinimum();
  if (size >= large) {
    // Example: a 5 MiB budget with a 2 MiB large-page minimum maps 6 MiB.
    const std::size_t rounded = (size + large - 1) / large * large;
    if (void* p = platform::VirtualAlloc(nullptr, rounded, MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES, PAGE_READWRITE)) {
      return static_cast<char*>(p);
    }
  }
  // This is also the path when the large-page mapping fails: ordinary pages of exactly the budget.
  return static_cast<char*>(platform::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

}  // namespace

// A budget of 0 or less is kept as 0, so mapLocked never maps anything.
CachePool::CachePool(std::int64_t budget) : budget_(budget > 0 ? budget : 0) {}

CachePool::~CachePool() {
  if (block_ != nullptr) platform::VirtualFree(block_, 0, MEM_RELEASE);
}

bool CachePool::mapLocked() {
  if (block_ != nullptr) return true;
  // map_failed_ stops later calls from retrying a mapping that already failed.
  if (map_failed_ || budget_ <= 0) return false;
  block_ = MapBlock(budget_);
  if (block_ == nullptr) {
    map_failed_ = true;
    return false;
  }
  // The whole budget starts as one free run at offset 0.
  free_[0] = budget_;
  return true;
}

CachePool::Loan CachePool::borrow(std::int64_t wanted) {
  std::lock_guard<std::mutex> lock(mu_);
  if (wanted <= 0 || !mapLocked()) return {};
  auto best = free_.end();
  auto largest = free_.end();
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->second >= wanted && (best == free_.end() || it->second < best->second)) best = it;
    if (largest == free_.end() || it->second > largest->second) largest = it;
  }
  auto run = best != free_.end() ? best : largest;
  if (run == free_.end()) return {};
  const std::int64_t offset = run->first;
  // Example: wanting 4 MiB with only a 3 MiB run free lends all 3 MiB, and no rest remains.
  const std::int64_t size = run->second < wanted ? run->second : wanted;
  const std::int64_t rest = run->second - size;
  free_.erase(run);
  if (rest > 0) free_[offset + size] = rest;
  loans_[offset] = size;
  return Loan{block_ + offset, size};
}

void CachePool::giveBack(const Loan& loan) {
  if (loan.data == nullptr || loan.size <= 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (block_ == nullptr) return;
  const std::int64_t offset = loan.data - block_;
  auto it = loans_.find(offset);
  // A pointer that is not the start of a current loan is ignored.
  if (it == loans_.end()) return;
  std::int64_t begin = offset;
  std::int64_t size = it->second;
  loans_.erase(it);
  // Join the free runs on either side.
  auto next = free_.lower_bound(begin);
  // The free run right after the loan is absorbed first; next then points past it, so its
  // predecessor is the run before the loan.
  if (next != free_.end() && next->first == begin + size) {
    size += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == begin) {
      begin = prev->first;
      size += prev->second;
      free_.erase(prev);
    }
  }
  free_[begin] = size;
}

std::int64_t CachePool::lent() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::int64_t total = 0;
  for (const auto& [offset, size] : loans_) total += size;
  return total;
}

bool CachePool::mapped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return block_ != nullptr;
}

}  // namespace rill
