/*
 * Keeps the process's delivery counts per sender kind, target kind and message id, and stores them
 * as JSON text in registry string values. CountSend and CountRecv update the in-memory tables
 * under separate mutexes. SaveSendStats and SaveRecvStats fold the stored table into the in-memory
 * one and write the result back, while LoadSendStats and LoadRecvStats read a stored table and
 * delete its value. Stored text is an array of [key object, stat object] pairs, and one malformed
 * pair makes the whole table read as empty.
 */
#include "ipc/ipc_quality_monitor.h"

#include "base/hex_text.h"
#include "base/json_depth.h"
#include "base/json_fields.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace ipc {

using nlohmann::json;

namespace {

constexpr const char* kDefaultValue = "DEFAULT_VALUE";

// The string value under HKEY_CURRENT_USER and the product key, or the
// default text when it is missing or not a string value.
std::string ReadStoredText(const wchar_t* value_name) {
  const std::wstring key = StatsRegistryKey();
  // Without a product key nothing is read; the default text then fails to parse as a table, so
  // callers get an empty one.
  if (key.empty()) return kDefaultValue;
  return WideToUtf8(RegReadString(HKEY_CURRENT_USER, key, value_name, Utf8ToWide(kDefaultValue)));
}

bool WriteStoredText(const wchar_t* value_name, const std::string& text) {
  const std::wstring key = StatsRegistryKey();
  if (key.empty()) return false;
  return RegWriteString(HKEY_CURRENT_USER, key, value_name, Utf8ToWide(text));
}

void DeleteStored(const wchar_t* value_name) {
  const std::wstring key = StatsRegistryKey();
  if (key.empty()) return;
  RegDeleteValues(key, {value_name});
}

template <typename Table, typename ReadValue>
std::optional<Table> TableFromText(const std::string& text, ReadValue read_value) {
  json j = json_fields::ParseBoundedOrDiscarded(text);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  Table table;
  try {
    for (const auto& e : j) {
      // Elements after the second are ignored; one bad element discards the whole table rather
      // than keeping the good ones.
      if (!e.is_array() || e.size() < 2) return std::nullopt;
      auto key = StatKeyFromJson(e[0]);
      if (!key) return std::nullopt;
      auto value = read_value(e[1]);
      if (!value) return std::nullopt;
      // A key that appears twice keeps its later value.
      table[*key] = *value;
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return table;
}

}  // namespace

// The product key; empty while the product environment is not set up.
std::wstring StatsRegistryKey() { return MultiInst::Instance().ComponentRegKey(0); }

json StatKeyToJson(const StatKey& k) { return json{{"from", k.from}, {"to", k.to}, {"msg_id", k.msg_id}}; }

std::optional<StatKey> StatKeyFromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  for (const char* key : {"from", "to", "msg_id"}) {
    if (json_fields::FieldIf(j, key, &json::is_number_integer) == nullptr) return std::nullopt;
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
    if (!json_fields::FieldIf(v, "success", &json::is_number_unsigned) ||
        !json_fields::FieldIf(v, "total", &json::is_number_unsigned)) {
      return std::nullopt;
    }
    // SendStat is filled total first, matching its field order.
    return SendStat{v["total"].get<std::uint64_t>(), v["success"].get<std::uint64_t>()};
  });
}

std::optional<RecvStatTable> RecvStatsFromText(const std::string& text) {
  return TableFromText<RecvStatTable>(text, [](const json& v) -> std::optional<RecvStat> {
    // avg_cost may be any integer, but total must be unsigned.
    if (!json_fields::FieldIf(v, "avg_cost", &json::is_number_integer) ||
        !json_fields::FieldIf(v, "total", &json::is_number_unsigned)) {
      return std::nullopt;
    }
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
  // A missing send time, or one later than now_us, counts as cost 0 instead of wrapping around.
  if (packet.send_time_us && *packet.send_time_us <= now_us) cost = now_us - *packet.send_time_us;
  std::lock_guard<std::mutex> lock(recv_mu_);
  RecvStat& r = recv_[StatKey::Of(packet)];
  std::uint64_t n = r.total;
  auto m = static_cast<std::uint64_t>(r.avg_cost);
  // This is a running mean in integer arithmetic: after 3 receipts averaging 10, a cost of 30
  // gives (30 + 3 × 10) / 4 = 15, and the division truncates.
  r.avg_cost = static_cast<std::int64_t>((cost + n * m) / (n + 1));
  r.total = n + 1;
}

SendStatTable IpcQualityMonitor::LoadSendStats() {
  auto table = SendStatsFromText(ReadStoredText(kSendStatsValue));
  // The value is deleted whether or not it parsed, so a stored table is handed out at most once
  // and an unreadable value does not linger.
  DeleteStored(kSendStatsValue);
  return table.value_or(SendStatTable{});
}

RecvStatTable IpcQualityMonitor::LoadRecvStats() {
  auto table = RecvStatsFromText(ReadStoredText(kRecvStatsValue));
  DeleteStored(kRecvStatsValue);
  return table.value_or(RecvStatTable{});
}

bool IpcQualityMonitor::SaveSendStats() {
  // The registry is read before the lock is taken, so CountSend is not held up by it.
  SendStatTable stored = SendStatsFromText(ReadStoredText(kSendStatsValue)).value_or(SendStatTable{});
  std::lock_guard<std::mutex> lock(send_mu_);
  for (const auto& [k, v] : stored) {
    // The stored counts are added into send_ itself, so after the save the in-memory table holds
    // the merged totals.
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
    // This is a weighted mean of the two averages: 2 receipts at 10 here and 3 stored at 20 give
    // (20 + 60) / 5 = 16, and two empty counts give 0.
    r.avg_cost = n + s == 0 ? 0 : static_cast<std::int64_t>((n * m + s * a) / (n + s));
  }
  return WriteStoredText(kRecvStatsValue, RecvStatsToJson(recv_).dump());
}

SendStatTable IpcQualityMonitor::send_stats() const {
  std::lock_guard<std::mutex> lock(send_mu_);
  // Returns a copy, so callers read it without holding the lock.
  return send_;
}

RecvStatTable IpcQualityMonitor::recv_stats() const {
  std::lock_guard<std::mutex> lock(recv_mu_);
  return recv_;
}

}  // namespace ipc
