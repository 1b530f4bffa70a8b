// A named one-to-many message pipe between processes of one machine: any
// number of senders, up to 32 receivers, each receiving every message sent
// after it connected. Short messages travel in 64-byte pieces through the
// ring; long ones in a shared chunk whose number travels through the ring.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  // Gives back the receiver bit and wakes every thread that waits on this
  // object; safe to call from another thread while one waits in Recv.
  void Disconnect();
  bool Send(std::uint64_t timeout_ms, const void* data, std::size_t size);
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
  std::uint32_t read_cursor_ = 0;
  bool is_sender_ = false;
  bool was_receiver_ = false;
};

}  // namespace ipc
