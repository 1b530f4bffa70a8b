// A named one-to-many message pipe between processes of one machine: any
// number of senders, up to 32 receivers, each receiving every message sent
// after it connected. Short messages travel in 64-byte pieces through the
// ring; long ones in a shared chunk whose number travels through the ring.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ipc/shm_handle.h"
#include "ipc/shm_queue.h"
#include "ipc/shm_waiter.h"

namespace ipc {

// Kernel-object names of channel `name` (without the shared-memory prefix).
std::string QueueShmName(const std::string& name);    // "__QU_CONN__64__8__" + name
std::string CounterShmName(const std::string& name);  // "__AC_CONN__" + name

// The bytes of one received message. Freeing it runs its release function:
// copied bytes are freed, a shared chunk gets this reader's share back.
class RecvBuffer {
 public:
  using ReleaseFn = void (*)(void* data_or_context, std::size_t size);
  RecvBuffer() = default;
  RecvBuffer(void* data, std::size_t size, void* context, ReleaseFn release)
      : data_(data), size_(size), context_(context), release_(release) {}
  ~RecvBuffer() { Free(); }
  RecvBuffer(RecvBuffer&& other) noexcept { *this = std::move(other); }
  RecvBuffer& operator=(RecvBuffer&& other) noexcept;
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;

  bool empty() const { return data_ == nullptr || size_ == 0; }
  const void* data() const { return data_; }
  std::size_t size() const { return size_; }
  void Free();

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  void* context_ = nullptr;
  ReleaseFn release_ = nullptr;
};

class ShmChannel {
 public:
  // Opens or creates the channel's kernel objects in the Global or Local
  // namespace; does not connect.
  static std::unique_ptr<ShmChannel> Open(const std::string& name, bool global);
  ~ShmChannel();
  ShmChannel(const ShmChannel&) = delete;
  ShmChannel& operator=(const ShmChannel&) = delete;

  bool Connect(bool as_receiver);
  // Gives back the receiver bit (only while it is still this object's: a
  // receiver that was dropped may have lost it to a newer one) and wakes
  // every thread that waits on this object; safe to call from another thread
  // while one waits in Recv.
  void Disconnect();
  bool Send(std::uint64_t timeout_ms, const void* data, std::size_t size);
  // A receiver that a forced push dropped, or that the ring has lapped,
  // takes up reading again at the current write position, with a bit of its
  // own again when it lost its bit; the messages in between are lost to it.
  RecvBuffer Recv(std::uint64_t timeout_ms);
  // Disconnects, unmaps and closes everything.
  void Close();

  const std::string& name() const { return name_; }
  bool global() const { return global_; }
  std::uint32_t conn_id() const { return conn_id_; }
  std::uint32_t receiver_bit() const { return receiver_bit_.load(); }
  bool has_queue() const { return queue_ != nullptr; }
  ShmQueue* queue() const { return queue_; }

 private:
  ShmChannel() = default;
  bool PushWithWait(std::uint64_t timeout_ms, const ShmQueue::Piece& piece);
  // Takes the lowest free receiver bit and a new generation of it; 0 when
  // all 32 are taken.
  std::uint32_t TakeBit();
  // True while `bit` is in the mask with the generation this object took.
  bool OwnsBit(std::uint32_t bit) const;
  // Recv's recovery from a lapped cursor or a lost bit; the bit to read with
  // from now on, 0 when the object was disconnected meanwhile.
  std::uint32_t Rejoin();
  // The next piece for this receiver: one attempt, or (with `wait`) a short
  // spin and then sleeps on the read waiter until `deadline`.
  bool PopWithWait(std::uint32_t* bit, std::chrono::steady_clock::time_point deadline, bool wait, ShmMessage* m);

  std::string name_;
  bool global_ = false;
  std::uint32_t conn_id_ = 0;
  ShmWaiter connect_waiter_;
  ShmWaiter write_waiter_;
  ShmWaiter read_waiter_;
  ShmHandle counter_;
  ShmHandle queue_shm_;
  ShmQueue* queue_ = nullptr;
  std::atomic<std::uint32_t> receiver_bit_{0};
  std::atomic<std::uint16_t> owner_gen_{0};  // the generation of receiver_bit_ this object took
  std::mutex connect_mu_;                    // Connect, Disconnect and Rejoin
  std::uint32_t read_cursor_ = 0;
  bool is_sender_ = false;
  bool was_receiver_ = false;
};

}  // namespace ipc
