// An IPC message as received: the bytes of a packet (JSON up to a NUL), and
// the query request a packet's data carries.
#include <cstdint>
#include <string>

#include "ipc/ipc_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<ipc::IpcPacket> packet = ipc::PacketFromBytes(data, size);
  if (!packet) return 0;
  (void)ipc::QueryRequestFromJson(packet->data);
  // What was read is sent again as read: its bytes read back to the same packet.
  std::string bytes;
  try {
    bytes = ipc::PacketBytes(*packet);
  } catch (const std::exception&) {
    return 0;  // text that is not UTF-8 cannot be sent
  }
  std::optional<ipc::IpcPacket> again = ipc::PacketFromBytes(bytes.data(), bytes.size());
  if (!again || ipc::IpcPacketToJson(*again) != ipc::IpcPacketToJson(*packet)) __builtin_trap();
  return 0;
}
