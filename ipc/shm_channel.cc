#include "ipc/shm_channel.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ipc/chunk_pool.h"
#include "ipc/shm_support.h"
#include "platform/kernel_objects.h"
#include "platform/machine.h"

namespace ipc {

namespace {

// The process's connection counter, opened in the namespace of the first
// channel and kept for the life of the process (per machine root, for a
// process that moves to another machine).
std::uint32_t NextConnId(bool global) {
  static std::mutex mu;
  static auto* counters = new std::map<std::string, std::unique_ptr<ShmHandle>>;
  ShmHandle* counter = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto& entry = (*counters)[platform::MachineRoot().string()];
    if (!entry) {
      entry = std::make_unique<ShmHandle>();
      entry->Map("__CA_CONN__", sizeof(std::uint32_t), global);
    }
    counter = entry.get();
  }
  if (counter->address() == nullptr) return 0;
  return static_cast<std::atomic<std::uint32_t>*>(counter->address())->fetch_add(1);
}

struct Partial {
  std::size_t filled = 0;
  std::size_t capacity = 0;
  char* buffer = nullptr;
};

struct RecvCache {
  std::unordered_map<std::uint32_t, Partial> entries;
  ~RecvCache() { Clear(); }
  void Clear() {
    for (auto& e : entries) std::free(e.second.buffer);
    entries.clear();
  }
};

RecvCache& ThreadCache() {
  thread_local RecvCache cache;
  return cache;
}

void FreeCopy(void* data, std::size_t) { std::free(data); }

struct ChunkShare {
  std::int32_t id;
  std::size_t size;
  std::uint32_t mask_at_receipt;
  std::uint32_t reader_bit;
};

void RecycleChunk(void* context, std::size_t) {
  auto* share = static_cast<ChunkShare*>(context);
  ChunkPool::Recycle(share->id, share->size, share->mask_at_receipt, share->reader_bit);
  delete share;
}

std::uint32_t Distance(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::string QueueShmName(const std::string& name) { return "__QU_CONN__64__8__" + name; }
std::string CounterShmName(const std::string& name) { return "__AC_CONN__" + name; }

RecvBuffer& RecvBuffer::operator=(RecvBuffer&& other) noexcept {
  if (this != &other) {
    Free();
    data_ = other.data_;
    size_ = other.size_;
    context_ = other.context_;
    release_ = other.release_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.context_ = nullptr;
    other.release_ = nullptr;
  }
  return *this;
}

void RecvBuffer::Free() {
  if (release_ != nullptr) release_(context_ != nullptr ? context_ : data_, size_);
  data_ = nullptr;
  size_ = 0;
  context_ = nullptr;
  release_ = nullptr;
}

std::unique_ptr<ShmChannel> ShmChannel::Open(const std::string& name, bool global) {
  std::unique_ptr<ShmChannel> ch(new ShmChannel);
  ch->name_ = name;
  ch->global_ = global;
  ch->conn_id_ = NextConnId(global);
  ch->connect_waiter_.set_global(global);
  ch->write_waiter_.set_global(global);
  ch->read_waiter_.set_global(global);
  ch->connect_waiter_.Open("__CC_CONN__" + name);
  ch->write_waiter_.Open("__WT_CONN__" + name);
  ch->read_waiter_.Open("__RD_CONN__" + name);
  ch->counter_.Map(CounterShmName(name), sizeof(std::uint32_t), global);
  if (ch->queue_shm_.Map(QueueShmName(name), sizeof(ShmQueue), global)) {
    ch->queue_ = static_cast<ShmQueue*>(ch->queue_shm_.address());
    ShmQueue::InitHeader(ch->queue_);
  }
  return ch;
}

ShmChannel::~ShmChannel() { Close(); }

std::uint32_t ShmChannel::TakeBit() {
  // The header lock keeps a bit and its generation together against the
  // other connects and disconnects of this implementation; a lock left held
  // by a dead process only loses that protection.
  bool locked = SpinLock(&queue_->header_lock);
  std::uint32_t mask = queue_->receiver_mask.load();
  std::uint32_t bit = 0;
  unsigned k = 0;
  while (mask != 0xFFFFFFFFu) {
    std::uint32_t next = mask | (mask + 1);
    if (queue_->receiver_mask.compare_exchange_weak(mask, next)) {
      bit = next ^ mask;
      break;
    }
    k = Backoff(k);
  }
  if (bit != 0) {
    owner_gen_.store(static_cast<std::uint16_t>(queue_->owner_gen[__builtin_ctz(bit)].fetch_add(1) + 1));
  }
  if (locked) SpinUnlock(&queue_->header_lock);
  return bit;
}

bool ShmChannel::OwnsBit(std::uint32_t bit) const {
  return (queue_->receiver_mask.load() & bit) != 0 && queue_->owner_gen[__builtin_ctz(bit)].load() == owner_gen_.load();
}

bool ShmChannel::Connect(bool as_receiver) {
  if (queue_ == nullptr) return false;
  std::lock_guard<std::mutex> lock(connect_mu_);
  if (!as_receiver) {
    std::uint32_t bit = receiver_bit_.exchange(0);
    if (bit != 0) {
      bool locked = SpinLock(&queue_->header_lock);
      if (OwnsBit(bit)) queue_->receiver_mask.fetch_and(~bit);
      if (locked) SpinUnlock(&queue_->header_lock);
    }
    is_sender_ = true;
    return true;
  }
  if (receiver_bit_.load() == 0) {
    std::uint32_t bit = TakeBit();
    if (bit == 0) return false;
    receiver_bit_.store(bit);
  }
  was_receiver_ = true;
  read_cursor_ = queue_->write_cursor.load();
  connect_waiter_.Broadcast();
  return true;
}

void ShmChannel::Disconnect() {
  {
    std::lock_guard<std::mutex> lock(connect_mu_);
    std::uint32_t bit = receiver_bit_.exchange(0);
    if (bit != 0 && queue_ != nullptr) {
      bool locked = SpinLock(&queue_->header_lock);
      // A bit that a forced push took away and a newer receiver took again
      // is that receiver's now.
      if (OwnsBit(bit)) queue_->receiver_mask.fetch_and(~bit);
      if (locked) SpinUnlock(&queue_->header_lock);
    }
  }
  connect_waiter_.Quit();
  write_waiter_.Quit();
  read_waiter_.Quit();
  if (was_receiver_) ThreadCache().Clear();
}

std::uint32_t ShmChannel::Rejoin() {
  std::lock_guard<std::mutex> lock(connect_mu_);
  std::uint32_t bit = receiver_bit_.load();
  if (bit == 0 || read_waiter_.quit()) return 0;  // disconnected meanwhile
  if (!OwnsBit(bit)) {
    bit = TakeBit();
    receiver_bit_.store(bit);
    if (bit == 0) return 0;
  }
  read_cursor_ = queue_->write_cursor.load();
  // Pieces of messages that began before the gap can never be completed.
  ThreadCache().Clear();
  return bit;
}

bool ShmChannel::PushWithWait(std::uint64_t timeout_ms, const ShmQueue::Piece& piece) {
  bool pushed = false;
  if (timeout_ms == 0) {
    pushed = ShmQueue::Push(queue_, piece, ClearSlot);
  } else {
    // A full ring is drained by a receiver that is running within
    // microseconds: spin on it for as long as a receiver spins for a piece.
    // Not a yield: on a loaded machine a yielding thread waits behind every
    // other runnable one, while a sleeper that is woken runs at once.
    pushed = ShmQueue::Push(queue_, piece, ClearSlot);
    if (!pushed) {
      const auto spin_end = std::chrono::steady_clock::now() + kSpinBeforeSleep;
      for (unsigned i = 1; !pushed; ++i) {
        CpuRelax();
        pushed = ShmQueue::Push(queue_, piece, ClearSlot);
        if ((i & 15) == 0 && std::chrono::steady_clock::now() >= spin_end) break;
      }
    }
    if (!pushed) {
      pushed = write_waiter_.WaitFor([&] { return ShmQueue::Push(queue_, piece, ClearSlot); }, timeout_ms);
      if (!pushed && write_waiter_.quit()) return false;  // the channel is closing: no forced push
    }
  }
  if (!pushed) {
    NoteLine("force_push: msg_id = %zd, remain = %d, size = %zd\n", static_cast<std::size_t>(piece.msg_id),
             piece.remain, piece.size);
    pushed = ShmQueue::ForcePush(queue_, piece, ClearSlot);
  }
  if (pushed) read_waiter_.Broadcast();
  return pushed;
}

bool ShmChannel::Send(std::uint64_t timeout_ms, const void* data, std::size_t size) {
  if (queue_ == nullptr) {
    ErrorLine("fail: send, queue_of(h)->elems() == nullptr\n");
    return false;
  }
  is_sender_ = true;
  if (data == nullptr || size == 0) return false;
  if (size > kMaxMessageSize) {
    ErrorLine("fail: send, message too large, size = %zd\n", size);
    return false;
  }
  std::uint32_t cc = queue_->receiver_mask.load();
  if (cc == 0) {
    ErrorLine("fail: send, there is no receiver on this connection.\n");
    return false;
  }
  if (counter_.address() == nullptr) {
    ErrorLine("fail: send, info_of(h)->acc() == nullptr\n");
    return false;
  }
  std::uint32_t msg_id = static_cast<std::atomic<std::uint32_t>*>(counter_.address())->fetch_add(1);
  const auto* bytes = static_cast<const char*>(data);
  const auto total = static_cast<std::int64_t>(size);
  if (size > kPiecePayload) {
    if (auto chunk = ChunkPool::Acquire(size, cc)) {
      std::memcpy(chunk->data, data, size);
      ShmQueue::Piece piece{conn_id_, msg_id, static_cast<std::int32_t>(total - 64), &chunk->id, 0, chunk->token};
      if (PushWithWait(timeout_ms, piece)) return true;
      // Nobody will ever read it: the chunk goes back to its pool.
      ChunkPool::Release(chunk->id, size);
      return false;
    }
  }
  std::size_t full = size / kPiecePayload;
  for (std::size_t i = 0; i < full; ++i) {
    ShmQueue::Piece piece{conn_id_, msg_id, static_cast<std::int32_t>(total - 64 * static_cast<std::int64_t>(i + 1)),
                          bytes + 64 * i, kPiecePayload};
    if (!PushWithWait(timeout_ms, piece)) return false;
  }
  std::size_t rest = size % kPiecePayload;
  if (rest != 0) {
    ShmQueue::Piece piece{conn_id_, msg_id, static_cast<std::int32_t>(rest) - 64, bytes + 64 * full, rest};
    if (!PushWithWait(timeout_ms, piece)) return false;
  }
  return true;
}

bool ShmChannel::PopWithWait(std::uint32_t* bit, std::chrono::steady_clock::time_point deadline, bool wait,
                             ShmMessage* m) {
  // A lapped reader finds no piece at its cursor (the slot holds a later
  // lap's), so the write cursor, which every sender moves, is looked at only
  // when there was nothing to read.
  auto pop = [&] {
    if (!OwnsBit(*bit)) {
      *bit = Rejoin();
      if (*bit == 0) return false;
    }
    if (ShmQueue::Pop(queue_, *bit, &read_cursor_, m)) return true;
    if (!ShmQueue::Lapped(queue_, read_cursor_)) return false;
    *bit = Rejoin();
    if (*bit == 0) return false;
    return ShmQueue::Pop(queue_, *bit, &read_cursor_, m);
  };
  if (pop()) return true;
  if (!wait || *bit == 0) return false;
  // A piece that is on its way (a sender a few instructions from pushing
  // it, a peer answering a request) is worth a short spin before a sleep:
  // waking a sleeper costs more than the spin.
  // No yield while it spins: on a loaded machine a yielding thread waits
  // behind every other runnable one, while a sleeper that is woken runs at
  // once.
  const auto spin_end = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  for (unsigned i = 1;; ++i) {
    CpuRelax();
    if (pop()) return true;
    if (*bit == 0) return false;
    if ((i & 15) == 0 && std::chrono::steady_clock::now() >= spin_end) break;
  }
  if (read_waiter_.quit()) return false;
  return read_waiter_.WaitUntil([&] { return pop() || *bit == 0; }, deadline) && *bit != 0;
}

RecvBuffer ShmChannel::Recv(std::uint64_t timeout_ms) {
  std::uint32_t bit = receiver_bit_.load();
  if (bit == 0 || queue_ == nullptr) return {};
  RecvCache& cache = ThreadCache();
  const auto deadline = WaitDeadline(timeout_ms);
  for (;;) {
    ShmMessage m;
    if (!PopWithWait(&bit, deadline, timeout_ms != 0, &m)) return {};
    write_waiter_.Broadcast();
    if (counter_.address() != nullptr && m.conn_id == conn_id_) continue;  // our own piece
    std::int64_t size = 64 + static_cast<std::int64_t>(m.remain);
    if (size <= 0) {
      ErrorLine("fail: recv, r_size = %d\n", static_cast<int>(size));
      return {};
    }
    if (static_cast<std::uint64_t>(size) > kMaxMessageSize) {
      ErrorLine("fail: recv, message too large, r_size = %lld\n", static_cast<long long>(size));
      continue;
    }
    auto n = static_cast<std::size_t>(size);
    if (m.storage != 0) {
      std::int32_t id;
      std::uint32_t token;
      std::memcpy(&id, m.payload, sizeof(id));
      std::memcpy(&token, m.payload + sizeof(id), sizeof(token));
      void* data = ChunkPool::Find(id, n);
      ChunkPool::Access access = data != nullptr ? ChunkPool::Check(id, n, token, bit) : ChunkPool::Access::kLost;
      if (access == ChunkPool::Access::kInPlace) {
        auto* share = new ChunkShare{id, n, queue_->receiver_mask.load(), bit};
        return RecvBuffer(data, n, share, RecycleChunk);
      }
      if (access == ChunkPool::Access::kCopy) {
        // Not held for this reader (it joined after the chunk was stamped):
        // a copy, good only when the chunk still carries the token after it.
        char* copy = static_cast<char*>(std::malloc(n));
        if (copy == nullptr) return {};
        std::memcpy(copy, data, n);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (ChunkPool::TokenOf(id, n) == token) return RecvBuffer(copy, n, nullptr, FreeCopy);
        std::free(copy);
      }
      NoteLine("fail: shm::handle for large message. msg_id: %zd, buf_id: %zd, size: %zd\n",
               static_cast<std::size_t>(m.msg_id), static_cast<std::size_t>(id), n);
      continue;
    }
    auto it = cache.entries.find(m.msg_id);
    if (it == cache.entries.end()) {
      if (n <= kPiecePayload) {
        char* copy = static_cast<char*>(std::malloc(n));
        if (copy == nullptr) return {};
        std::memcpy(copy, m.payload, n);
        return RecvBuffer(copy, n, nullptr, FreeCopy);
      }
      if (cache.entries.size() > 1024) {
        for (auto e = cache.entries.begin(); e != cache.entries.end();) {
          if (Distance(e->first, m.msg_id) > 8192) {
            std::free(e->second.buffer);
            e = cache.entries.erase(e);
          } else {
            ++e;
          }
        }
      }
      Partial p;
      p.buffer = static_cast<char*>(std::malloc(n));
      if (p.buffer == nullptr) return {};
      p.capacity = n;
      std::memcpy(p.buffer, m.payload, kPiecePayload);
      p.filled = kPiecePayload;
      cache.entries.emplace(m.msg_id, p);
      continue;
    }
    Partial& p = it->second;
    if (m.remain <= 0) {
      std::size_t add = std::min(n, p.capacity - p.filled);
      std::memcpy(p.buffer + p.filled, m.payload, std::min(add, kPiecePayload));
      RecvBuffer out(p.buffer, p.capacity, nullptr, FreeCopy);
      cache.entries.erase(it);
      return out;
    }
    std::size_t add = std::min(kPiecePayload, p.capacity - p.filled);
    std::memcpy(p.buffer + p.filled, m.payload, add);
    p.filled += add;
  }
}

void ShmChannel::Close() {
  Disconnect();
  queue_ = nullptr;
  queue_shm_.Destroy();
  counter_.Destroy();
  connect_waiter_.Close();
  write_waiter_.Close();
  read_waiter_.Close();
}

}  // namespace ipc
