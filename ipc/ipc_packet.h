// One IPC message and its JSON form, the query request and the query result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/client_type.h"

namespace ipc {

struct IpcPacket {
  ClientType from = ClientType::kUnknown;
  ClientType to = ClientType::kUnknown;
  MsgId msg_id = MsgId::kQuery;
  nlohmann::json data;
  std::optional<bool> uac;
  std::optional<bool> handle_self_ipc;
  std::optional<std::uint64_t> send_time_us;
  std::optional<std::string> unique_id;
  std::optional<std::uint64_t> from_process_id;
  std::optional<std::uint64_t> to_process_id;
  std::optional<std::string> response_channel;

  IpcPacket() = default;
  // A packet to send: stamped with the process's elevation, the time, a new
  // GUID and the process id; to_process_id 0 (any process of the kind).
  IpcPacket(ClientType from, ClientType to, MsgId msg_id, nlohmann::json data, bool handle_self_ipc);
  // The same with the process's own client kind as sender.
  IpcPacket(ClientType to, MsgId msg_id, nlohmann::json data, bool handle_self_ipc);
};

nlohmann::json IpcPacketToJson(const IpcPacket& packet);
// Nothing when a required key is missing or a key has the wrong type.
std::optional<IpcPacket> IpcPacketFromJson(const nlohmann::json& json);

// The bytes a packet travels as: compact JSON with sorted keys and one NUL.
// Throws the JSON library's error for text that is not valid UTF-8.
std::string PacketBytes(const IpcPacket& packet);

// Reads a packet from received bytes: the text up to the first NUL or the
// end of the buffer, whichever comes first.
std::optional<IpcPacket> PacketFromBytes(const void* data, std::size_t size);

struct QueryRequest {
  QueryId query_id = QueryId::kStoreState;
  nlohmann::json data;
};
nlohmann::json QueryRequestToJson(const QueryRequest& request);
std::optional<QueryRequest> QueryRequestFromJson(const nlohmann::json& json);

// 0 answered (value holds the answer), 2 not sent, 3 no answer in time,
// 4 the endpoint is stopping.
struct QueryResult {
  std::int32_t code = 0;
  nlohmann::json value;
};
constexpr std::int32_t kQueryAnswered = 0;
constexpr std::int32_t kQuerySendFailed = 2;
constexpr std::int32_t kQueryTimedOut = 3;
constexpr std::int32_t kQueryStopping = 4;

// Helpers the packets are stamped with.
bool ProcessElevated();                // worked out once per process
std::uint64_t NowMicrosSinceEpoch();  // system clock
std::string NewGuidString();           // 36 upper-case characters, no braces

}  // namespace ipc
