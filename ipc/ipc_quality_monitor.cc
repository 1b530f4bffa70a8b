#include "ipc/ipc_quality_monitor.h"

#include "common/hex_text.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace ipc {

using nlohmann::json;

namespace {

constexpr const char* kDefaultValue = "DEFAULT_VALUE";

// The string value under HKEY_CURRENT_USER and the product key, or the
// default text when it is missing or not a terminated REG_SZ/REG_EXPAND_SZ.
std::string ReadStoredText(const wchar_t* value_name) {
  HKEY key = nullptr;
  if (platform::RegOpenKeyExW(HKEY_CURRENT_USER, StatsRegistryKey(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return kDefaultValue;
  }
  platform::RegValue value;
  LONG rc = platform::RegReadValue(key, value_name, &value);
  platform::RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (value.type != REG_SZ && value.type != REG_EXPAND_SZ) || value.data.size() < 2 ||
      value.data.size() % 2 != 0 || value.data[value.data.size() - 1] != 0 || value.data[value.data.size() - 2] != 0) {
    return kDefaultValue;
  }
  std::wstring wide = platform::Utf16LeBytesToWide(value.data.substr(0, value.data.size() - 2));
  return WideToUtf8(wide);
}

bool WriteStoredText(const wchar_t* value_name, const std::string& text) {
  HKEY key = nullptr;
  if (platform::RegCreateKeyExW(HKEY_CURRENT_USER, StatsRegistryKey(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  std::string bytes = platform::RegSzBytes(Utf8ToWide(text));
  LONG rc = platform::RegSetValueExW(key, value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                     static_cast<DWORD>(bytes.size()));
  platform::RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

void DeleteStored(const wchar_t* value_name) {
  HKEY key = nullptr;
  if (platform::RegOpenKeyExW(HKEY_CURRENT_USER, StatsRegistryKey(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  platform::RegDeleteValueW(key, value_name);
  platform::RegCloseKey(key);
}

template <typename Table, typename ReadValue>
std::optional<Table> TableFromText(const std::string& text, ReadValue read_value) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  Table table;
  try {
    for (const auto& e : j) {
      if (!e.is_array() || e.size() < 2) return std::nullopt;
      auto key = StatKeyFromJson(e[0]);
      if (!key) return std::nullopt;
      auto value = read_value(e[1]);
      if (!value) return std::nullopt;
      table[*key] = *value;
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return table;
}

}  // namespace

const wchar_t* StatsRegistryKey() { return L"SOFTWARE\\Morvane\\Veltris"; }

json StatKeyToJson(const StatKey& k) { return json{{"from", k.from}, {"to", k.to}, {"msg_id", k.msg_id}}; }

std::optional<StatKey> StatKeyFromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  for (const char* key : {"from", "to", "msg_id"}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  }
  return StatKey{j["from"].get<std::int32_t>(), j["to"].get<std::int32_t>(), j["msg_id"].get<std::int32_t>()};
}

json SendStatsToJson(const SendStatTable& table) {
  json out = json::array();
  for (const auto& [k, v] : table) out.push_back(json::array({StatKeyToJson(k), {{"success", v.success}, {"total", v.total}}}));
  return out;
}

json RecvStatsToJson(const RecvStatTable& table) {
  json out = json::array();
  for (const auto& [k, v] : table) {
    out.push_back(json::array({StatKeyToJson(k), {{"avg_cost", v.avg_cost}, {"total", v.total}}}));
  }
  return out;
}

std::optional<SendStatTable> SendStatsFromText(const std::string& text) {
  return TableFromText<SendStatTable>(text, [](const json& v) -> std::optional<SendStat> {
    if (!v.is_object() || !v.contains("success") || !v.contains("total")) return std::nullopt;
    if (!v["success"].is_number_unsigned() || !v["total"].is_number_unsigned()) return std::nullopt;
    return SendStat{v["total"].get<std::uint64_t>(), v["success"].get<std::uint64_t>()};
  });
}

std::optional<RecvStatTable> RecvStatsFromText(const std::string& text) {
  return TableFromText<RecvStatTable>(text, [](const json& v) -> std::optional<RecvStat> {
    if (!v.is_object() || !v.contains("avg_cost") || !v.contains("total")) return std::nullopt;
    if (!v["avg_cost"].is_number_integer() || !v["total"].is_number_unsigned()) return std::nullopt;
    return RecvStat{v["total"].get<std::uint64_t>(), v["avg_cost"].get<std::int64_t>()};
  });
}

void IpcQualityMonitor::CountSend(const IpcPacket& packet, bool success) {
  std::lock_guard<std::mutex> lock(send_mu_);
  SendStat& s = send_[StatKey::Of(packet)];
  ++s.total;
  if (success) ++s.success;
}

void IpcQualityMonitor::CountRecv(const IpcPacket& packet, std::uint64_t now_us) {
  std::uint64_t cost = 0;
  if (packet.send_time_us && *packet.send_time_us <= now_us) cost = now_us - *packet.send_time_us;
  std::lock_guard<std::mutex> lock(recv_mu_);
  RecvStat& r = recv_[StatKey::Of(packet)];
  std::uint64_t n = r.total;
  auto m = static_cast<std::uint64_t>(r.avg_cost);
  r.avg_cost = static_cast<std::int64_t>((cost + n * m) / (n + 1));
  r.total = n + 1;
}

SendStatTable IpcQualityMonitor::LoadSendStats() {
  auto table = SendStatsFromText(ReadStoredText(kSendStatsValue));
  DeleteStored(kSendStatsValue);
  return table.value_or(SendStatTable{});
}

RecvStatTable IpcQualityMonitor::LoadRecvStats() {
  auto table = RecvStatsFromText(ReadStoredText(kRecvStatsValue));
  DeleteStored(kRecvStatsValue);
  return table.value_or(RecvStatTable{});
}

bool IpcQualityMonitor::SaveSendStats() {
  SendStatTable stored = SendStatsFromText(ReadStoredText(kSendStatsValue)).value_or(SendStatTable{});
  std::lock_guard<std::mutex> lock(send_mu_);
  for (const auto& [k, v] : stored) {
    SendStat& s = send_[k];
    s.total += v.total;
    s.success += v.success;
  }
  return WriteStoredText(kSendStatsValue, SendStatsToJson(send_).dump());
}

bool IpcQualityMonitor::SaveRecvStats() {
  RecvStatTable stored = RecvStatsFromText(ReadStoredText(kRecvStatsValue)).value_or(RecvStatTable{});
  std::lock_guard<std::mutex> lock(recv_mu_);
  for (const auto& [k, v] : stored) {
    RecvStat& r = recv_[k];
    std::uint64_t n = r.total, s = v.total;
    auto m = static_cast<std::uint64_t>(r.avg_cost), a = static_cast<std::uint64_t>(v.avg_cost);
    r.total = n + s;
    r.avg_cost = n + s == 0 ? 0 : static_cast<std::int64_t>((n * m + s * a) / (n + s));
  }
  return WriteStoredText(kRecvStatsValue, RecvStatsToJson(recv_).dump());
}

SendStatTable IpcQualityMonitor::send_stats() const {
  std::lock_guard<std::mutex> lock(send_mu_);
  return send_;
}

RecvStatTable IpcQualityMonitor::recv_stats() const {
  std::lock_guard<std::mutex> lock(recv_mu_);
  return recv_;
}

}  // namespace ipc
