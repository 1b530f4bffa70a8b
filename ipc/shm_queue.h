// The ring of a channel in shared memory: 256 slots of one message piece
// each, written by any number of senders and read by up to 32 receivers on
// their own cursors. The layout is shared by every process of the product.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ipc {

constexpr std::size_t kPiecePayload = 64;
constexpr std::uint32_t kRingSlots = 256;

// One message piece, bytes 0 to 79 of a slot.
struct ShmMessage {
  std::uint32_t conn_id;
  std::uint32_t msg_id;
  std::int32_t remain;
  std::uint8_t storage;
  std::uint8_t unused[3];
  std::uint8_t payload[kPiecePayload];
};
static_assert(sizeof(ShmMessage) == 80);

struct ShmSlot {
  ShmMessage msg;
  // Bits 0-31 receivers that have not read it; 32-55 a change counter;
  // 56-63 the epoch byte when it was written.
  std::atomic<std::uint64_t> read_state;
  // 0 never written; NOT w once written at position w; w + 256 once read.
  std::atomic<std::uint64_t> commit;
};
static_assert(sizeof(ShmSlot) == 96);

struct ShmQueue {
  std::atomic<std::uint32_t> receiver_mask;  // 0
  std::atomic<std::uint32_t> header_lock;    // 4
  std::uint8_t constructed;                  // 8
  std::uint8_t unused1[55];
  std::atomic<std::uint32_t> write_cursor;  // 64
  std::uint8_t unused2[60];
  std::atomic<std::uint64_t> epoch;  // 128
  std::uint8_t unused3[56];
  ShmSlot slots[kRingSlots];  // 192
  // Unused in the shared format. This implementation keeps here, per
  // receiver bit, the generation of its owner: bumped by every connect that
  // takes the bit, so that a receiver that was dropped and whose bit went to
  // a newer receiver knows the bit is no longer its own. Connects and
  // disconnects of this implementation change a bit and its generation
  // together under the header lock.
  std::atomic<std::uint16_t> owner_gen[32];  // 24768

  // Initialises the header of a new queue once.
  static void InitHeader(ShmQueue* q);

  // A piece to push: a storage piece when `payload` is null or `size` is 0
  // (then the int32 at `payload`, when given, is the chunk number).
  struct Piece {
    std::uint32_t conn_id = 0;
    std::uint32_t msg_id = 0;
    std::int32_t remain = 0;
    const void* payload = nullptr;
    std::size_t size = 0;
    // A storage piece's chunk token (see chunk_pool.h), written after the
    // chunk number; 0 writes the zeros of the shared format.
    std::uint32_t token = 0;
  };
  // Called on the piece a push overwrites, with the receivers that never
  // read it.
  using ClearFn = void (*)(const ShmMessage& old, std::uint32_t unread);

  static bool Push(ShmQueue* q, const Piece& piece, ClearFn clear = nullptr);
  static bool ForcePush(ShmQueue* q, const Piece& piece, ClearFn clear);
  static bool Pop(ShmQueue* q, std::uint32_t receiver_bit, std::uint32_t* cursor, ShmMessage* out);
  // True when writers have taken position `cursor` + 256: the piece of
  // `cursor` is gone, and a reader there would wait for it for ever.
  static bool Lapped(const ShmQueue* q, std::uint32_t cursor);
};
static_assert(sizeof(ShmQueue) == 24832);
static_assert(offsetof(ShmQueue, write_cursor) == 64);
static_assert(offsetof(ShmQueue, epoch) == 128);
static_assert(offsetof(ShmQueue, slots) == 192);
static_assert(offsetof(ShmQueue, owner_gen) == 24768);

// The clear callback of the channel: a chunk named by an overwritten storage
// piece loses the readers that never read the piece, and goes back to its
// pool when no reader is left.
void ClearSlot(const ShmMessage& old, std::uint32_t unread);

}  // namespace ipc
