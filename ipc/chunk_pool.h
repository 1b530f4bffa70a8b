// Shared chunks for long messages: one pool of 32 chunks per chunk size, in
// the Global namespace, shared by every channel of the machine. A chunk goes
// back to its pool's free list when its last reader is done with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ipc {

constexpr std::int32_t kChunksPerPool = 32;

// Header of a pool (40 bytes); chunk i follows at 40 + i * C.
struct ChunkPoolHeader {
  std::uint8_t next[kChunksPerPool];
  std::uint8_t head;
  std::uint8_t initialised;
  std::uint8_t unused[2];
  std::atomic<std::uint32_t> lock;
};
static_assert(sizeof(ChunkPoolHeader) == 40);

// Chunk size for a message of `n` bytes: a multiple of 1024 that leaves room
// for the chunk's 8-byte head.
std::size_t ChunkSize(std::size_t n);

// Name of the pool of chunk size `c`: "__CHUNK_INFO__" + c.
std::string ChunkPoolName(std::size_t chunk_size);

// The process's mapped pools, by chunk size.
class ChunkPoolTable {
 public:
  // The pool's base address, mapped on first use; null (with a line) when it
  // cannot be mapped or the size is beyond the longest message.
  static void* Get(std::size_t chunk_size);
};

class ChunkPool {
 public:
  struct Chunk {
    std::int32_t id;
    void* data;
  };
  // Takes a free chunk for a message of `n` bytes and stamps it with the
  // receivers that must read it.
  static std::optional<Chunk> Acquire(std::size_t n, std::uint32_t receiver_mask);
  static void* Find(std::int32_t id, std::size_t n);
  // A reader is done with chunk `id`; `mask_at_receipt` is the queue's
  // receiver mask when it received the piece.
  static void Recycle(std::int32_t id, std::size_t n, std::uint32_t mask_at_receipt, std::uint32_t reader_bit);
  // Returns a chunk to its pool at once.
  static void Release(std::int32_t id, std::size_t n);
  // The receivers in `readers` will never read chunk `id`: their bits are
  // cleared, and the chunk goes back when none is left.
  static void Evict(std::int32_t id, std::size_t n, std::uint32_t readers);
  // Free chunks of a pool (for tests and tools); -1 when it is not mapped.
  static int FreeCount(std::size_t n);
};

}  // namespace ipc
