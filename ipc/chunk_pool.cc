#include "ipc/chunk_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/shm_handle.h"
#include "ipc/shm_support.h"
#include "platform/clock.h"
#include "platform/machine.h"

namespace ipc {

namespace {

struct PoolTable {
  std::shared_mutex mu;
  // By machine root and chunk size: a process that moves to another machine
  // root maps that machine's pools.
  std::map<std::pair<std::string, std::size_t>, std::unique_ptr<ShmHandle>> pools;
};

PoolTable& Table() {
  static auto* table = new PoolTable;  // kept mapped until the process ends
  return *table;
}

std::size_t PoolBytes(std::size_t chunk_size) { return chunk_size * kChunksPerPool + sizeof(ChunkPoolHeader); }

ChunkPoolHeader* Header(void* base) { return static_cast<ChunkPoolHeader*>(base); }

std::atomic<std::uint32_t>* ChunkMask(void* base, std::int32_t id, std::size_t c) {
  return reinterpret_cast<std::atomic<std::uint32_t>*>(static_cast<char*>(base) + sizeof(ChunkPoolHeader) +
                                                       static_cast<std::size_t>(id) * c);
}

// The chunk's token, in the 4 head bytes after its reader mask.
std::atomic<std::uint32_t>* ChunkToken(void* base, std::int32_t id, std::size_t c) { return ChunkMask(base, id, c) + 1; }

void PushFree(void* base, std::int32_t id, std::size_t c) {
  ChunkPoolHeader* h = Header(base);
  if (!SpinLock(&h->lock)) {
    ErrorLine("[chunk_storages] pool lock held too long, chunk kept: id = %ld, chunk_size = %zd\n",
              static_cast<long>(id), c);
    return;
  }
  h->next[id] = h->head;
  h->head = static_cast<std::uint8_t>(id);
  SpinUnlock(&h->lock);
}

bool ValidId(std::int32_t id) { return id >= 0 && id < kChunksPerPool; }

std::uint32_t NewToken() {
  static std::atomic<std::uint32_t> next{std::random_device{}()};
  for (;;) {
    std::uint32_t t = next.fetch_add(0x9E3779B9u);
    if (t != 0) return t;
  }
}

// Chunks this process filled and their readers have not all given back yet.
struct Filled {
  void* base;
  std::size_t chunk_size;
  std::int32_t id;
  std::uint32_t token;
  bool Done() const {
    return ChunkToken(base, id, chunk_size)->load(std::memory_order_acquire) != token ||
           ChunkMask(base, id, chunk_size)->load(std::memory_order_acquire) == 0;
  }
};

struct FilledList {
  std::mutex mu;
  std::vector<Filled> chunks;
};

FilledList& Outstanding() {
  static auto* list = new FilledList;
  return *list;
}

// What a process waits at its end for receivers to take its chunks.
constexpr std::uint32_t kPickUpWaitMs = 2000;

void WaitAtExit() { ChunkPool::WaitForPickUp(kPickUpWaitMs); }

void Remember(const Filled& filled) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(WaitAtExit); });
  FilledList& list = Outstanding();
  std::lock_guard<std::mutex> lock(list.mu);
  list.chunks.erase(std::remove_if(list.chunks.begin(), list.chunks.end(), [](const Filled& f) { return f.Done(); }),
                    list.chunks.end());
  list.chunks.push_back(filled);
}

}  // namespace

std::size_t ChunkPoolBytes(std::size_t chunk_size) { return PoolBytes(chunk_size); }

std::size_t ChunkSize(std::size_t n) { return ((n + 7) & ~std::size_t{1023}) + 1024; }

std::string ChunkPoolName(std::size_t chunk_size) { return "__CHUNK_INFO__" + std::to_string(chunk_size); }

void* ChunkPoolTable::Get(std::size_t c) {
  if (c > ChunkSize(kMaxMessageSize)) {
    ErrorLine("[chunk_storages] chunk size beyond the longest message: chunk_size = %zd\n", c);
    return nullptr;
  }
  PoolTable& t = Table();
  const auto key = std::make_pair(platform::MachineRoot().string(), c);
  {
    std::shared_lock lock(t.mu);
    auto it = t.pools.find(key);
    if (it != t.pools.end() && it->second->address() != nullptr) return it->second->address();
  }
  std::unique_lock lock(t.mu);
  auto& entry = t.pools[key];
  if (!entry) entry = std::make_unique<ShmHandle>();
  if (entry->address() == nullptr && !entry->Map(ChunkPoolName(c), PoolBytes(c), true)) {
    ErrorLine("[chunk_storages] chunk_shm.id_info_.acquire failed: chunk_size = %zd\n", c);
    return nullptr;
  }
  return entry->address();
}

std::optional<ChunkPool::Chunk> ChunkPool::Acquire(std::size_t n, std::uint32_t receiver_mask) {
  std::size_t c = ChunkSize(n);
  void* base = ChunkPoolTable::Get(c);
  if (base == nullptr) return std::nullopt;
  ChunkPoolHeader* h = Header(base);
  if (!SpinLock(&h->lock)) return std::nullopt;  // the message goes in pieces
  if (h->initialised == 0) {
    bool zero = true;
    for (std::size_t i = 0; i < 34; ++i) zero = zero && reinterpret_cast<const std::uint8_t*>(h)[i] == 0;
    if (zero) {
      for (std::int32_t i = 0; i < kChunksPerPool; ++i) h->next[i] = static_cast<std::uint8_t>(i + 1);
      h->initialised = 1;
    }
  }
  std::optional<Chunk> out;
  // A head beyond the last chunk (none free, or a damaged list) gives none.
  if (h->head < kChunksPerPool) {
    std::int32_t id = h->head;
    h->head = h->next[id];
    out = Chunk{id, nullptr, 0};
  }
  SpinUnlock(&h->lock);
  if (!out) return std::nullopt;
  // The token goes first: a reader that sees the new mask sees the new token.
  out->token = NewToken();
  ChunkToken(base, out->id, c)->store(out->token, std::memory_order_release);
  ChunkMask(base, out->id, c)->store(receiver_mask, std::memory_order_release);
  out->data = reinterpret_cast<char*>(ChunkMask(base, out->id, c)) + 8;
  Remember(Filled{base, c, out->id, out->token});
  return out;
}

ChunkPool::Access ChunkPool::Check(std::int32_t id, std::size_t n, std::uint32_t token, std::uint32_t reader_bit) {
  if (!ValidId(id)) return Access::kLost;
  std::size_t c = ChunkSize(n);
  void* base = ChunkPoolTable::Get(c);
  if (base == nullptr) return Access::kLost;
  if (token == 0) return Access::kInPlace;  // another implementation's sender
  // The mask first: when it still holds this reader, the chunk cannot have
  // been given back and taken again, so a matching token is this message's.
  bool held = (ChunkMask(base, id, c)->load(std::memory_order_acquire) & reader_bit) != 0;
  if (ChunkToken(base, id, c)->load(std::memory_order_acquire) != token) return Access::kLost;
  return held ? Access::kInPlace : Access::kCopy;
}

std::uint32_t ChunkPool::TokenOf(std::int32_t id, std::size_t n) {
  if (!ValidId(id)) return 0;
  std::size_t c = ChunkSize(n);
  void* base = ChunkPoolTable::Get(c);
  return base == nullptr ? 0 : ChunkToken(base, id, c)->load(std::memory_order_acquire);
}

void* ChunkPool::Find(std::int32_t id, std::size_t n) {
  if (!ValidId(id)) {
    ErrorLine("[find_storage] id is invalid: id = %ld, size = %zd\n", static_cast<long>(id), n);
    return nullptr;
  }
  std::size_t c = ChunkSize(n);
  void* base = ChunkPoolTable::Get(c);
  if (base == nullptr) return nullptr;
  return reinterpret_cast<char*>(ChunkMask(base, id, c)) + 8;
}

void ChunkPool::Recycle(std::int32_t id, std::size_t n, std::uint32_t mask_at_receipt, std::uint32_t reader_bit) {
  if (!ValidId(id)) {
    ErrorLine("[recycle_storage] id is invalid: id = %ld, size = %zd\n", static_cast<long>(id), n);
    return;
  }
  std::size_t c = ChunkSize(n);
  void* base = ChunkPoolTable::Get(c);
  if (base == nullptr) return;
  auto* mask = ChunkMask(base, id, c);
  std::uint32_t old = mask->load();
  std::uint32_t now = 0;
  unsigned k = 0;
  for (;;) {
    now = old & mask_at_receipt & ~reader_bit;
    if (mask->compare_exchange_weak(old, now)) break;
    k = Backoff(k);
  }
  // Only the reader that takes the mask to 0 returns the chunk, so two
  // readers finishing together never put it on the free list twice.
  if (old != 0 && now == 0) PushFree(base, id, c);
}

void ChunkPool::Release(std::int32_t id, std::size_t n) {
  if (!ValidId(id)) {
    ErrorLine("[release_storage] id is invalid: id = %ld, size = %zd\n", static_cast<long>(id), n);
    return;
  }
  std::size_t c = ChunkSize(n);
  void* base = ChunkPoolTable::Get(c);
  if (base == nullptr) return;
  PushFree(base, id, c);
}

void ChunkPool::Evict(std::int32_t id, std::size_t n, std::uint32_t readers) {
  if (!ValidId(id)) {
    ErrorLine("[release_storage] id is invalid: id = %ld, size = %zd\n", static_cast<long>(id), n);
    return;
  }
  if (readers == 0) return;  // every reader has read the piece and recycles it
  std::size_t c = ChunkSize(n);
  void* base = ChunkPoolTable::Get(c);
  if (base == nullptr) return;
  auto* mask = ChunkMask(base, id, c);
  std::uint32_t old = mask->load();
  std::uint32_t now = 0;
  unsigned k = 0;
  for (;;) {
    if ((old & readers) == 0) return;  // not theirs any more
    now = old & ~readers;
    if (mask->compare_exchange_weak(old, now)) break;
    k = Backoff(k);
  }
  if (now == 0) PushFree(base, id, c);
}

int ChunkPool::FreeCount(std::size_t n) {
  void* base = ChunkPoolTable::Get(ChunkSize(n));
  if (base == nullptr) return -1;
  ChunkPoolHeader* h = Header(base);
  if (h->initialised == 0) return kChunksPerPool;
  int count = 0;
  if (!SpinLock(&h->lock)) return -1;
  for (std::uint8_t id = h->head; id < kChunksPerPool && count <= kChunksPerPool; id = h->next[id]) ++count;
  SpinUnlock(&h->lock);
  return count;
}

void ChunkPool::WaitForPickUp(std::uint32_t timeout_ms) {
  FilledList& list = Outstanding();
  // Receivers are other processes, which a loaded machine may keep from
  // running for a while whatever the machine's time scale: never less than
  // the same span of real time.
  const auto give_up = std::max(platform::ScaledDeadline(timeout_ms),
                                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(list.mu);
      list.chunks.erase(
          std::remove_if(list.chunks.begin(), list.chunks.end(), [](const Filled& f) { return f.Done(); }),
          list.chunks.end());
      if (list.chunks.empty()) return;
    }
    if (std::chrono::steady_clock::now() >= give_up) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace ipc
