// The slots of a channel's ring as a hostile or broken peer leaves them: the
// input is a header change (8 bytes: a jump of the write cursor, receiver
// bits flipped) and then 80-byte pieces, each written into the next slot
// and committed the way a sender commits it. A real receiver of the channel
// reads after every piece.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_machine.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_queue.h"

namespace {

ipc::ShmChannel& Channel() {
  static ipc::ShmChannel* channel = [] {
    fuzzsupport::Machine();
    return ipc::ShmChannel::Open("fuzz_slots", false).release();
  }();
  return *channel;
}

void Drain(ipc::ShmChannel& channel) {
  for (int i = 0; i < 4 * 256; ++i) {
    ipc::RecvBuffer received = channel.Recv(0);
    if (received.empty()) return;
    // Every byte handed over is readable.
    unsigned char sum = 0;
    const auto* bytes = static_cast<const unsigned char*>(received.data());
    for (std::size_t k = 0; k < received.size(); ++k) sum = static_cast<unsigned char>(sum ^ bytes[k]);
    asm volatile("" : : "r"(sum));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ipc::ShmChannel& channel = Channel();
  if (!channel.has_queue()) __builtin_trap();
  channel.Disconnect();
  if (!channel.Connect(true)) return 0;
  ipc::ShmQueue* q = channel.queue();
  if (size < 8) return 0;
  std::uint32_t jump;
  std::uint32_t flip;
  std::memcpy(&jump, data, 4);
  std::memcpy(&flip, data + 4, 4);
  data += 8;
  size -= 8;
  q->write_cursor.fetch_add(jump);
  q->receiver_mask.fetch_xor(flip);
  Drain(channel);
  while (size >= sizeof(ipc::ShmMessage)) {
    const std::uint32_t w = q->write_cursor.load();
    ipc::ShmSlot& slot = q->slots[w & 0xFF];
    std::memcpy(&slot.msg, data, sizeof(ipc::ShmMessage));
    slot.read_state.store((q->epoch.load() & (0xFFull << 56)) | q->receiver_mask.load());
    q->write_cursor.store(w + 1);
    slot.commit.store(~static_cast<std::uint64_t>(w));
    data += sizeof(ipc::ShmMessage);
    size -= sizeof(ipc::ShmMessage);
    Drain(channel);
  }
  // The receiver leaves nothing of this input for the next: its cursor
  // moves to the write position with a fresh connection.
  channel.Disconnect();
  q->receiver_mask.store(0);
  return 0;
}
