// Hardware facts a program reads for identification: network adapters with
// their MAC addresses, disks' identify data and the processor's brand text.
// They come from machine.json (keys "network_adapters", "netbios_mac",
// "disk_identity", "processor/brand"); the brand falls back to cpuid.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace platform {

// One adapter as GetAdaptersInfo lists it, with the two values of its
// network-class registry key ("MediaSubType", "PnpInstanceID").
struct NetworkAdapterInfo {
  std::string name;
  BYTE address[6] = {};
  UINT type = 6;  // 6 Ethernet, 23 PPP, 71 wireless
  std::optional<DWORD> media_sub_type;
  std::optional<std::string> pnp_instance_id;
};

// The adapters in list order; empty when the machine has none.
std::vector<NetworkAdapterInfo> GetAdaptersInfo();
// The NetBIOS adapter status address; nothing when there is none.
std::optional<std::vector<BYTE>> GetNetbiosAdapterAddress();

// How a disk answers identification requests.
enum class DiskIdMethod { kSmart, kScsi, kStorageQuery, kSmartShared };
// The 512 bytes of ATA IDENTIFY data of device `index` (0..15) through a
// method, or nothing when that method cannot read it.
std::optional<std::string> DiskIdentifyData(DiskIdMethod method, int index);
// The storage-query device descriptor strings of device `index`: the serial
// number text (as the device reports it, often hexadecimal), product id and
// product revision; nothing when the query fails.
struct StorageDescriptor {
  std::string serial, product, revision;
};
std::optional<StorageDescriptor> DiskStorageDescriptor(int index);

// The 48 bytes of cpuid leaves 0x80000002..4 up to the first NUL.
std::string ProcessorBrand();

}  // namespace platform
