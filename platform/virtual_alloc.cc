/*
 * Implements VirtualAlloc and VirtualFree over anonymous host mappings. Each allocation is
 * reserved and committed at once, rounded up to whole host pages, and its base and mapped length
 * go into a process-wide table under a mutex. VirtualFree must be given exactly such a base and
 * unmaps the recorded length. Large-page requests are aligned to 2 MiB by mapping extra space and
 * trimming it, and the host is advised to back them with huge pages.
 */
#include "platform/virtual_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>

#include "platform/win_error.h"

namespace platform {
namespace {

constexpr std::size_t kLargePage = 2 * 1024 * 1024;

std::size_t PageBytes() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Every live block by its base: the length of its host mapping.
struct BlockTable {
  std::mutex mu;
  std::map<std::uintptr_t, std::size_t> blocks;
};

BlockTable& Blocks() {
  // The table is never destroyed, so a VirtualFree during static destruction still finds a valid
  // mutex and map.
  static BlockTable* table = new BlockTable();
  return *table;
}

void* Fail(DWORD code) {
  SetLastError(code);
  return nullptr;
}

// `length` bytes aligned to a large page: a mapping one large page longer,
// trimmed at both ends.
void* MapAligned(std::size_t length, int prot) {
  const std::size_t reserve = length + kLargePage;
  void* raw = ::mmap(nullptr, reserve, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  // Rounds the base up to the next 2 MiB multiple: a base of 0x7f0000100000 gives 0x7f0000200000,
  // and the 0x100000 bytes in front are unmapped.
  const std::uintptr_t aligned = (base + kLargePage - 1) / kLargePage * kLargePage;
  if (aligned > base) ::munmap(raw, aligned - base);
  const std::uintptr_t tail = aligned + length;
  // The mapping is one large page longer than `length`, so aligned + length never passes its end;
  // the surplus behind it is unmapped, and when the base was already aligned this trims the whole
  // extra large page.
  if (base + reserve > tail) ::munmap(reinterpret_cast<void*>(tail), base + reserve - tail);
  void* p = reinterpret_cast<void*>(aligned);
  ::madvise(p, length, MADV_HUGEPAGE);
  return p;
}

}  // namespace

std::size_t GetLargePageMinimum() { return kLargePage; }

void* VirtualAlloc(void* address, std::size_t size, DWORD allocation_type, DWORD protect) {
  const DWORD known = MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES;
  // Only a system-chosen address with reserve and commit requested together is accepted;
  // MEM_LARGE_PAGES is the one optional extra bit.
  if (address != nullptr || size == 0 || (allocation_type & ~known) != 0 ||
      (allocation_type & (MEM_RESERVE | MEM_COMMIT)) != (MEM_RESERVE | MEM_COMMIT)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  int prot = 0;
  if (protect == PAGE_READWRITE) {
    prot = PROT_READ | PROT_WRITE;
  } else if (protect == PAGE_READONLY) {
    prot = PROT_READ;
  } else {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const bool large = (allocation_type & MEM_LARGE_PAGES) != 0;
  // A large-page size must be a whole number of 2 MiB pages: 4 MiB passes, 3 MiB fails.
  if (large && size % kLargePage != 0) return Fail(ERROR_INVALID_PARAMETER);
  // Keeps the page rounding below and MapAligned's extra large page from overflowing size_t.
  if (size > SIZE_MAX - kLargePage - PageBytes()) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  // With 4096-byte pages a size of 5000 gives a length of 8192, the length recorded for munmap.
  const std::size_t length = (size + PageBytes() - 1) / PageBytes() * PageBytes();
  void* p = nullptr;
  if (large) {
    p = MapAligned(length, prot);
  } else {
    void* m = ::mmap(nullptr, length, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    p = m == MAP_FAILED ? nullptr : m;
  }
  if (p == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  auto& table = Blocks();
  std::lock_guard<std::mutex> lock(table.mu);
  // An entry is recorded only after the mapping succeeded, so a failed allocation leaves nothing
  // behind.
  table.blocks[reinterpret_cast<std::uintptr_t>(p)] = length;
  SetLastError(ERROR_SUCCESS);
  return p;
}

BOOL VirtualFree(void* address, std::size_t size, DWORD free_type) {
  // Only a whole-block release is supported: MEM_RELEASE with size 0.
  if (free_type != MEM_RELEASE || size != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::size_t length = 0;
  {
    auto& table = Blocks();
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.blocks.find(reinterpret_cast<std::uintptr_t>(address));
    if (it == table.blocks.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    length = it->second;
    // The entry is erased under the lock before unmapping, so a second free of the same base fails
    // with ERROR_INVALID_ADDRESS instead of unmapping twice.
    table.blocks.erase(it);
  }
  ::munmap(address, length);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace platform
