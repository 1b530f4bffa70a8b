// The write caches of a downloader's runs. The whole cache budget is one
// block of memory, mapped once, the first time a slice asks for a cache, and
// kept while the downloader object lives (a later download finds it backed:
// faulting fresh memory in is what costs); each slice that starts borrows
// its cache from it and gives it back when its transfer closes. A restarted slice therefore
// finds memory that is already backed, and the caches lent at any time never
// add up to more than the budget: a slice asks for its share, and gets the
// share or, when the others hold more of the block than the shares foresaw,
// the largest run that is free.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace rill {

class CachePool {
 public:
  // A pool of `budget` bytes; nothing is mapped yet.
  explicit CachePool(std::int64_t budget);
  ~CachePool();
  CachePool(const CachePool&) = delete;
  CachePool& operator=(const CachePool&) = delete;

  struct Loan {
    char* data = nullptr;
    std::int64_t size = 0;
  };
  // Up to `wanted` bytes of the block: the smallest free run that holds
  // them, else the largest free run. Nothing when `wanted` is 0 or less,
  // nothing is free, or the block cannot be mapped.
  Loan borrow(std::int64_t wanted);
  // Gives a loan back; a loan of nothing is ignored.
  void giveBack(const Loan& loan);

  std::int64_t budget() const { return budget_; }
  // Bytes lent out now.
  std::int64_t lent() const;
  // Whether the block is mapped.
  bool mapped() const;

 private:
  bool mapLocked();

  const std::int64_t budget_;
  mutable std::mutex mu_;
  char* block_ = nullptr;
  bool map_failed_ = false;
  // Free runs and loans by their offset in the block.
  std::map<std::int64_t, std::int64_t> free_;
  std::map<std::int64_t, std::int64_t> loans_;
};

}  // namespace rill
