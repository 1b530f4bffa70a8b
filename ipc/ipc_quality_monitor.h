// Delivery statistics of the process: per sender kind, target kind and
// message id, the sends and their successes, and the receipts with their
// mean time under way. Merged into the registry values "ipc_send_analysis"
// and "ipc_recv_analysis" of the current user when the endpoint stops.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "ipc/ipc_packet.h"

namespace ipc {

struct StatKey {
  std::int32_t from = 0;
  std::int32_t to = 0;
  std::int32_t msg_id = 0;
  bool operator==(const StatKey&) const = default;
  static StatKey Of(const IpcPacket& p) {
    return {static_cast<std::int32_t>(p.from), static_cast<std::int32_t>(p.to), static_cast<std::int32_t>(p.msg_id)};
  }
};
struct StatKeyHash {
  std::size_t operator()(const StatKey& k) const {
    return std::hash<std::int64_t>()((static_cast<std::int64_t>(k.from) << 32) ^ (static_cast<std::int64_t>(k.to) << 16) ^
                                     k.msg_id);
  }
};

struct SendStat {
  std::uint64_t total = 0;
  std::uint64_t success = 0;
};
struct RecvStat {
  std::uint64_t total = 0;
  std::int64_t avg_cost = 0;
};

using SendStatTable = std::unordered_map<StatKey, SendStat, StatKeyHash>;
using RecvStatTable = std::unordered_map<StatKey, RecvStat, StatKeyHash>;

nlohmann::json StatKeyToJson(const StatKey& key);
std::optional<StatKey> StatKeyFromJson(const nlohmann::json& json);

nlohmann::json SendStatsToJson(const SendStatTable& table);
nlohmann::json RecvStatsToJson(const RecvStatTable& table);
// Nothing when the text is not a table of the stored form.
std::optional<SendStatTable> SendStatsFromText(const std::string& text);
std::optional<RecvStatTable> RecvStatsFromText(const std::string& text);

class IpcQualityMonitor {
 public:
  void CountSend(const IpcPacket& packet, bool success);
  // `now_us`: microseconds since 1970; a send time in the future counts as 0.
  void CountRecv(const IpcPacket& packet, std::uint64_t now_us);

  // Read the stored table and remove the value from the registry.
  static SendStatTable LoadSendStats();
  static RecvStatTable LoadRecvStats();
  // Merge the stored table into the counts of this run and store the result.
  // The stored value is only replaced by the merged one, never removed first,
  // so a failed write loses nothing that was stored. False when the write
  // failed.
  bool SaveSendStats();
  bool SaveRecvStats();

  SendStatTable send_stats() const;
  RecvStatTable recv_stats() const;

 private:
  mutable std::mutex send_mu_;
  SendStatTable send_;
  mutable std::mutex recv_mu_;
  RecvStatTable recv_;
};

// Registry key (under HKEY_CURRENT_USER) and value names of the statistics.
std::wstring StatsRegistryKey();
constexpr const wchar_t* kSendStatsValue = L"ipc_send_analysis";
constexpr const wchar_t* kRecvStatsValue = L"ipc_recv_analysis";

}  // namespace ipc
