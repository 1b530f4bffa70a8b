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

// Header of a pool (40 bytes); chunk i follows at 40 + i * C: the uint32
// reader mask, 4 bytes the shared format leaves unused, then the data.
//
// The pool's memory lives only while some process maps it, and the sender
// may end right after sending. So that a receiver never takes a dead pool's
// zeros, or a new pool's chunk holding another message, for its message,
// this implementation stamps each use of a chunk with a token: a nonzero
// number in the chunk's unused head bytes and in the storage piece's
// payload bytes after the chunk number (zeros in the shared format, so a
// receiver of another implementation reads the piece as before). A receiver
// reads a stamped chunk only while its token matches; a piece without a
// token (another implementation's sender) is read as the shared format says.
// And a process waits, when it ends, until the receivers have taken the
// chunks it filled (bounded), so that the pool outlives their pick-up.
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
    std::uint32_t token;  // this use's stamp, never 0
  };
  // Takes a free chunk for a message of `n` bytes and stamps it with the
  // receivers that must read it and a new token. The process waits for it
  // to be taken before it ends (see WaitForPickUp).
  static std::optional<Chunk> Acquire(std::size_t n, std::uint32_t receiver_mask);
  static void* Find(std::int32_t id, std::size_t n);
  // How a receiver may read chunk `id` stamped with `token` (0: unstamped).
  enum class Access {
    kInPlace,  // it holds the chunk until it recycles it
    kCopy,     // the chunk is not held for it: copy it and check the token after
    kLost,     // the chunk holds something else now
  };
  static Access Check(std::int32_t id, std::size_t n, std::uint32_t token, std::uint32_t reader_bit);
  // The token chunk `id` carries now.
  static std::uint32_t TokenOf(std::int32_t id, std::size_t n);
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
  // Waits until every chunk this process filled has been given back by its
  // readers (or taken over), for up to `timeout_ms` machine milliseconds but
  // at least that many real ones. Runs by itself when the process exits.
  static void WaitForPickUp(std::uint32_t timeout_ms);
};

// Bytes of the pool of chunk size `c`.
std::size_t ChunkPoolBytes(std::size_t chunk_size);

}  // namespace ipc
