#include "ipc/shm_queue.h"

#include <cstring>

#include "ipc/chunk_pool.h"
#include "ipc/shm_support.h"

namespace ipc {

namespace {

constexpr std::uint64_t kLow32 = 0xFFFFFFFFull;
constexpr std::uint64_t kEpochMask = 0xFFull << 56;
constexpr std::uint64_t kEpochStep = 1ull << 56;
// A sender that keeps finding its position claimed by another sender that
// never finishes (a process that died between claiming and writing) gives up
// after this many attempts and reports the ring as full.
constexpr unsigned kMaxClaimWaits = 256;

std::uint64_t Committed(std::uint32_t w) { return ~static_cast<std::uint64_t>(w); }

std::uint64_t NextReadState(std::uint64_t rs, std::uint64_t epoch, std::uint32_t receivers) {
  std::uint64_t counter = (((rs >> 32) & 0xFFFFFF) + 1) & 0xFFFFFF;
  return (epoch & kEpochMask) | (counter << 32) | receivers;
}

void WritePiece(ShmSlot* slot, const ShmQueue::Piece& piece, std::uint32_t w) {
  ShmMessage& m = slot->msg;
  m.conn_id = piece.conn_id;
  m.msg_id = piece.msg_id;
  m.remain = piece.remain;
  bool storage = piece.payload == nullptr || piece.size == 0;
  m.storage = storage ? 1 : 0;
  std::memset(m.unused, 0, sizeof(m.unused));
  std::memset(m.payload, 0, sizeof(m.payload));
  if (storage) {
    if (piece.payload != nullptr) std::memcpy(m.payload, piece.payload, sizeof(std::int32_t));
    std::memcpy(m.payload + sizeof(std::int32_t), &piece.token, sizeof(piece.token));
  } else {
    std::memcpy(m.payload, piece.payload, piece.size < kPiecePayload ? piece.size : kPiecePayload);
  }
  slot->commit.store(Committed(w), std::memory_order_release);
}

}  // namespace

bool ShmQueue::Lapped(const ShmQueue* q, std::uint32_t cursor) {
  return static_cast<std::int32_t>(q->write_cursor.load() - cursor) > static_cast<std::int32_t>(kRingSlots);
}

void ShmQueue::InitHeader(ShmQueue* q) {
  if (q->constructed != 0) return;
  // A lock left held by a process that died while it initialised the header
  // does not keep the queue from being used.
  bool locked = SpinLock(&q->header_lock);
  if (q->constructed == 0) {
    q->receiver_mask.store(0);
    q->constructed = 1;
  }
  if (locked) SpinUnlock(&q->header_lock);
}

bool ShmQueue::Push(ShmQueue* q, const Piece& piece, ClearFn clear) {
  std::uint64_t e = q->epoch.load();
  unsigned k = 0;
  unsigned claim_waits = 0;
  for (;;) {
    std::uint32_t cc = q->receiver_mask.load();
    if (cc == 0) return false;
    std::uint32_t w = q->write_cursor.load();
    ShmSlot* slot = &q->slots[w & 0xFF];
    std::uint64_t rs = slot->read_state.load();
    if ((rs & cc & kLow32) != 0 && (rs & kEpochMask) == (e & kEpochMask)) {
      // The slot still waits for a current receiver. The ring is full only
      // when the slot holds the unread piece of the previous lap; otherwise
      // another sender has just claimed this position and will move the
      // write cursor on.
      bool claimed = q->write_cursor.load() != w || slot->commit.load() != Committed(w - kRingSlots);
      if (claimed && ++claim_waits < kMaxClaimWaits) {
        k = Backoff(k);
        continue;
      }
      return false;
    }
    if ((rs & kLow32) == 0) {
      std::uint64_t c = slot->commit.load();
      if (c != w && c != 0) {
        if (q->write_cursor.load() != w && ++claim_waits < kMaxClaimWaits) {
          k = Backoff(k);
          continue;
        }
        return false;
      }
    }
    std::uint64_t next = NextReadState(rs, e, cc);
    if (!slot->read_state.compare_exchange_strong(rs, next)) {
      k = Backoff(k);
      continue;
    }
    std::uint64_t e2 = q->epoch.load();
    if (e2 == e) {
      q->write_cursor.store(w + 1);
      if (clear != nullptr) clear(slot->msg, static_cast<std::uint32_t>(rs & kLow32));
      WritePiece(slot, piece, w);
      return true;
    }
    e = e2;
    k = Backoff(k);
  }
}

bool ShmQueue::ForcePush(ShmQueue* q, const Piece& piece, ClearFn clear) {
  std::uint64_t e = q->epoch.fetch_add(kEpochStep) + kEpochStep;
  unsigned k = 0;
  for (;;) {
    std::uint32_t cc = q->receiver_mask.load();
    if (cc == 0) return false;
    std::uint32_t w = q->write_cursor.load();
    ShmSlot* slot = &q->slots[w & 0xFF];
    std::uint64_t rs = slot->read_state.load();
    auto unread = static_cast<std::uint32_t>(rs & kLow32);
    if ((unread & cc) != 0) {
      NoteLine("force_push: k = %u, cc = %u, rem_cc = %u\n", k, cc, unread);
      std::uint32_t m = q->receiver_mask.load();
      while (!q->receiver_mask.compare_exchange_weak(m, m & ~unread)) {
      }
      cc = m & ~unread;
      if (cc == 0) return false;
    }
    std::uint64_t next = NextReadState(rs, e, cc);
    if (slot->read_state.compare_exchange_strong(rs, next)) {
      if (q->epoch.load() == e) {
        q->write_cursor.store(w + 1);
        if (clear != nullptr) clear(slot->msg, unread);
        WritePiece(slot, piece, w);
        return true;
      }
      if (Push(q, piece, clear)) return true;
      e = q->epoch.fetch_add(kEpochStep) + kEpochStep;
    }
    k = Backoff(k);
  }
}

bool ShmQueue::Pop(ShmQueue* q, std::uint32_t receiver_bit, std::uint32_t* cursor, ShmMessage* out) {
  std::uint32_t r = *cursor;
  ShmSlot* slot = &q->slots[r & 0xFF];
  if (slot->commit.load(std::memory_order_acquire) != Committed(r)) return false;
  std::memcpy(out, &slot->msg, sizeof(ShmMessage));
  // A forced push may take the slot while it is copied (it moves the write
  // cursor on before it writes): then the copy is not position r's piece.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (Lapped(q, r)) return false;
  *cursor = r + 1;
  const std::uint64_t freed = static_cast<std::uint32_t>(r + kRingSlots);
  unsigned k = 0;
  for (;;) {
    std::uint64_t rs = slot->read_state.load();
    if ((rs & kLow32) == 0) {
      slot->commit.store(freed);
      return true;
    }
    std::uint64_t counter = (((rs >> 32) & 0xFFFFFF) + 1) & 0xFFFFFF;
    std::uint64_t n = (rs & ~(0xFFFFFFull << 32) & ~static_cast<std::uint64_t>(receiver_bit)) | (counter << 32);
    if ((n & kLow32) == 0) slot->commit.store(freed);
    if (slot->read_state.compare_exchange_strong(rs, n)) return true;
    k = Backoff(k);
  }
}

void ClearSlot(const ShmMessage& old, std::uint32_t unread) {
  if (old.storage == 0) return;
  std::int64_t size = 64 + static_cast<std::int64_t>(old.remain);
  if (size <= 0) {
    ErrorLine("[clear_message] invalid msg size: %d\n", static_cast<int>(size));
    return;
  }
  std::int32_t id;
  std::memcpy(&id, old.payload, sizeof(id));
  ChunkPool::Evict(id, static_cast<std::size_t>(size), unread);
}

}  // namespace ipc
