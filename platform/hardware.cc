#include "platform/hardware.h"

#include "platform/processor.h"

#if defined(__x86_64__) || defined(__i386__)
#endif

#include <cstring>

#include "platform/machine.h"

namespace platform {
namespace {

bool ParseMac(const std::string& text, BYTE out[6]) {
  int n = 0;
  unsigned v = 0;
  int digits = 0;
  for (char c : text + "-") {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
      ++digits;
    } else if (digits == 2) {
      if (n >= 6) return false;
      out[n++] = static_cast<BYTE>(v);
      v = 0;
      digits = 0;
    } else if (digits != 0) {
      return false;
    }
  }
  return n == 6;
}

// ATA strings: two characters per word, the first in the high byte,
// padded with spaces.
void PutAtaString(std::string& data, int first_word, int last_word, const std::string& text) {
  std::string padded = text;
  padded.resize(static_cast<std::size_t>((last_word - first_word + 1) * 2), ' ');
  for (int w = first_word, i = 0; w <= last_word; ++w, i += 2) {
    data[static_cast<std::size_t>(w * 2)] = padded[static_cast<std::size_t>(i + 1)];      // low byte
    data[static_cast<std::size_t>(w * 2 + 1)] = padded[static_cast<std::size_t>(i)];      // high byte
  }
}

std::optional<nlohmann::json> Disk(int index) {
  auto cfg = MachineConfig();
  const nlohmann::json* disks = MachineValue(*cfg, "disk_identity");
  if (disks == nullptr || !disks->is_array() || index < 0 || static_cast<std::size_t>(index) >= disks->size()) {
    return std::nullopt;
  }
  return (*disks)[static_cast<std::size_t>(index)];
}

std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<NetworkAdapterInfo> GetAdaptersInfo() {
  std::vector<NetworkAdapterInfo> out;
  auto cfg = MachineConfig();
  const nlohmann::json* list = MachineValue(*cfg, "network_adapters");
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& a : *list) {
    if (!a.is_object()) continue;
    NetworkAdapterInfo info;
    info.name = Str(a, "name");
    if (!ParseMac(Str(a, "mac"), info.address)) continue;
    if (auto t = a.find("type"); t != a.end() && t->is_number_unsigned()) info.type = t->get<UINT>();
    if (auto m = a.find("media_sub_type"); m != a.end() && m->is_number_unsigned()) {
      info.media_sub_type = m->get<DWORD>();
    }
    if (auto p = a.find("pnp_instance_id"); p != a.end() && p->is_string()) info.pnp_instance_id = p->get<std::string>();
    out.push_back(info);
  }
  return out;
}

std::optional<std::vector<BYTE>> GetNetbiosAdapterAddress() {
  std::string text = MachineSetting<std::string>("netbios_mac", "");
  BYTE mac[6];
  if (text.empty() || !ParseMac(text, mac)) return std::nullopt;
  return std::vector<BYTE>(mac, mac + 6);
}

std::optional<std::string> DiskIdentifyData(DiskIdMethod method, int index) {
  auto d = Disk(index);
  if (!d || !d->is_object()) return std::nullopt;
  // "methods": the requests the disk answers (default: SMART only).
  std::string name = method == DiskIdMethod::kSmart        ? "smart"
                     : method == DiskIdMethod::kScsi       ? "scsi"
                     : method == DiskIdMethod::kSmartShared ? "smart_shared"
                                                            : "storage_query";
  auto methods = d->find("methods");
  bool answers = methods == d->end() ? method == DiskIdMethod::kSmart : false;
  if (methods != d->end() && methods->is_array()) {
    for (const auto& m : *methods) answers = answers || (m.is_string() && m.get<std::string>() == name);
  }
  if (!answers) return std::nullopt;
  std::string data(512, '\0');
  PutAtaString(data, 10, 19, Str(*d, "serial"));
  PutAtaString(data, 23, 26, Str(*d, "revision"));
  PutAtaString(data, 27, 46, Str(*d, "model"));
  return data;
}

std::optional<StorageDescriptor> DiskStorageDescriptor(int index) {
  auto d = Disk(index);
  if (!d || !d->is_object()) return std::nullopt;
  auto methods = d->find("methods");
  bool answers = false;
  if (methods != d->end() && methods->is_array()) {
    for (const auto& m : *methods) answers = answers || (m.is_string() && m.get<std::string>() == "storage_query");
  }
  if (!answers) return std::nullopt;
  StorageDescriptor s;
  s.serial = Str(*d, "storage_serial");
  s.product = Str(*d, "model");
  s.revision = Str(*d, "revision");
  return s;
}

std::string ProcessorBrand() {
  // Leaves 0x80000002..4 of CPUID, as the machine answers them.
  int regs[4];
  Cpuid(regs, static_cast<int>(0x80000000u));
  if (static_cast<unsigned>(regs[0]) < 0x80000004u) return {};
  char text[49] = {};
  for (int i = 0; i < 3; ++i) {
    Cpuid(regs, static_cast<int>(0x80000002u + i));
    std::memcpy(text + 16 * i, regs, 16);
  }
  return text;
}

}  // namespace platform
