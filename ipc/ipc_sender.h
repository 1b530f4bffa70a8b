// Sending a packet, asking a query and waiting for its answer.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/ipc_packet.h"

namespace ipc {

// Writes the packet into its target's channel: Global when `uac` is true,
// Local when false; without `uac`, Global exactly when the target holds its
// Global presence mutex. False when the target has no name, the endpoint is
// stopping, the target is absent, the packet cannot be written as JSON or the
// channel refused it.
bool Send(const std::shared_ptr<IpcPacket>& packet, std::optional<bool> uac = std::nullopt);

// "<program file name>-<new GUID>".
std::string MakeResponseChannelName();

// A JSON payload goes into a query unchanged; other payload types provide
// their own QueryPayloadToJson overload found by argument lookup.
inline nlohmann::json QueryPayloadToJson(const nlohmann::json& payload) { return payload; }

class IpcQuerier {
 public:
  // Runs the query on a task of its own; the answer when one arrived, else
  // nothing (send failed, time-out, stopping, an answer that is not JSON).
  template <typename Payload>
  static std::future<std::optional<nlohmann::json>> Query(ClientType to, QueryId id, const Payload& payload,
                                                          std::uint64_t timeout_ms,
                                                          std::optional<bool> uac = std::nullopt) {
    nlohmann::json data = QueryPayloadToJson(payload);
    return std::async(std::launch::async, [to, id, data = std::move(data), timeout_ms, uac]() {
      std::optional<QueryResult> r = DoQuery(to, id, data, timeout_ms, uac);
      if (!r || r->code != kQueryAnswered) return std::optional<nlohmann::json>();
      return std::optional<nlohmann::json>(std::move(r->value));
    });
  }

  // The query itself; nothing when the answer was not JSON.
  static std::optional<QueryResult> DoQuery(ClientType to, QueryId id, const nlohmann::json& payload,
                                            std::uint64_t timeout_ms, std::optional<bool> uac = std::nullopt);

  // Receive rounds of a query's reply channel.
  static constexpr std::uint64_t kReceiveRoundMs = 1000;
};

}  // namespace ipc
