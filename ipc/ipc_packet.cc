/*
 * Builds, stamps and converts IPC packets and query requests. The sending constructors fill the
 * optional fields from the process's elevation, the clock, a new GUID and the pid. IpcPacketToJson
 * writes only the fields that are set, and IpcPacketFromJson reads them back with a type check
 * each, rejecting the whole packet on any mismatch. PacketBytes and PacketFromBytes add and strip
 * the NUL that ends a packet on the channel.
 */
#include "ipc/ipc_packet.h"

#include <cstring>

#include <fmt/format.h>

#include "base/hex_text.h"
#include "base/json_depth.h"
#include "base/json_fields.h"
#include "base/json_numbers.h"
#include "ipc/ipc_context.h"
#include "ipc/shm_support.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/random.h"

namespace ipc {

using nlohmann::json;

bool ProcessElevated() {
  // The function-local static asks the platform once; every later call, from any thread, returns
  // the cached answer.
  static const bool elevated = platform::IsProcessElevated();
  return elevated;
}

std::uint64_t NowMicrosSinceEpoch() {
  constexpr ULONGLONG kEpochDelta = 116444736000000000ull;  // 1601 to 1970 in 100 ns
  ULONGLONG now = platform::FileTimeNow();
  // FILETIME ticks are 100 ns since 1601. For example, delta + 25,000,000 ticks gives 2,500,000 µs
  // since 1970, and a clock at or before 1970 gives 0.
  return now > kEpochDelta ? (now - kEpochDelta) / 10 : 0;
}

std::string NewGuidString() {
  GUID g;
  platform::CoCreateGuid(&g);
  return GuidText(g);
}

IpcPacket::IpcPacket(ClientType from_kind, ClientType to_kind, MsgId id, json payload, bool self)
    : from(from_kind), to(to_kind), msg_id(id), data(std::move(payload)) {
  uac = ProcessElevated();
  handle_self_ipc = self;
  send_time_us = NowMicrosSinceEpoch();
  unique_id = NewGuidString();
  from_process_id = CurrentProcessId();
  // The receiving filter rejects a packet without to_process_id, so it is set here.
  to_process_id = 0;
}

IpcPacket::IpcPacket(ClientType to_kind, MsgId id, json payload, bool self)
    : IpcPacket(IpcContext::Get().own_kind(), to_kind, id, std::move(payload), self) {}

json IpcPacketToJson(const IpcPacket& p) {
  json j = json::object();
  j["from"] = static_cast<std::int32_t>(p.from);
  j["to"] = static_cast<std::int32_t>(p.to);
  j["msg_id"] = static_cast<std::int32_t>(p.msg_id);
  j["data"] = p.data;
  if (p.uac) j["uac"] = *p.uac;
  if (p.handle_self_ipc) j["handle_self_ipc"] = *p.handle_self_ipc;
  if (p.send_time_us) j["send_time_us"] = *p.send_time_us;
  if (p.unique_id) j["unique_id"] = *p.unique_id;
  if (p.from_process_id) j["from_process_id"] = *p.from_process_id;
  if (p.to_process_id) j["to_process_id"] = *p.to_process_id;
  if (p.response_channel) j["response_channel"] = *p.response_channel;
  return j;
}

namespace {

bool ReadInt(const json& j, const char* key, std::int32_t* out) {
  const json* v = json_fields::FieldIf(j, key, &json::is_number);
  if (v == nullptr) return false;
  // A floating-point value is cut to a whole number; one that no integer
  // holds makes the packet unreadable.
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // The bounds sit one past each int32 end: 2147483647.5 and -2147483648.5 pass, 2147483648.0
    // fails, and NaN fails every comparison.
    if (!(d > -2147483649.0 && d < 2147483648.0)) return false;
  }
  *out = static_cast<std::int32_t>(json_fields::WholeInt64(*v, key));
  return true;
}

template <typename T>
bool ReadOptional(const json& j, const char* key, std::optional<T>* out) {
  // An absent key leaves the optional empty; a present key of the wrong type fails the whole
  // packet.
  if (!j.contains(key)) return true;
  auto is = std::is_same_v<T, bool>          ? &json::is_boolean
            : std::is_same_v<T, std::string> ? &json::is_string
                                             : &json::is_number_unsigned;
  const json* v = json_fields::FieldIf(j, key, is);
  if (v == nullptr) return false;
  *out = v->get<T>();
  return true;
}

}  // namespace

std::optional<IpcPacket> IpcPacketFromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  IpcPacket p;
  std::int32_t from = 0, to = 0, msg = 0;
  // from, to, msg_id and data are all required; data may hold any JSON value, null included.
  if (!ReadInt(j, "from", &from) || !ReadInt(j, "to", &to) || !ReadInt(j, "msg_id", &msg)) return std::nullopt;
  auto data = j.find("data");
  if (data == j.end()) return std::nullopt;
  p.from = static_cast<ClientType>(from);
  p.to = static_cast<ClientType>(to);
  p.msg_id = static_cast<MsgId>(msg);
  p.data = *data;
  if (!ReadOptional(j, "uac", &p.uac) || !ReadOptional(j, "handle_self_ipc", &p.handle_self_ipc) ||
      !ReadOptional(j, "send_time_us", &p.send_time_us) || !ReadOptional(j, "unique_id", &p.unique_id) ||
      !ReadOptional(j, "from_process_id", &p.from_process_id) ||
      !ReadOptional(j, "to_process_id", &p.to_process_id) ||
      !ReadOptional(j, "response_channel", &p.response_channel)) {
    return std::nullopt;
  }
  return p;
}

std::string PacketBytes(const IpcPacket& packet) {
  std::string text = IpcPacketToJson(packet).dump();
  text.push_back('\0');
  return text;
}

std::optional<IpcPacket> PacketFromBytes(const void* data, std::size_t size) {
  if (data == nullptr) return std::nullopt;
  const char* bytes = static_cast<const char*>(data);
  const void* nul = std::memchr(bytes, 0, size);
  // With no NUL the whole buffer is read. For example, 30 bytes with a NUL at offset 25 parse only
  // the first 25.
  std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : size;
  json j = json_fields::ParseBoundedOrDiscarded(std::string_view(bytes, length));
  // Text that does not parse comes back discarded and yields no packet.
  if (j.is_discarded()) return std::nullopt;
  return IpcPacketFromJson(j);
}

json QueryRequestToJson(const QueryRequest& r) {
  return json{{"query_id", static_cast<std::int32_t>(r.query_id)}, {"data", r.data}};
}

std::optional<QueryRequest> QueryRequestFromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  QueryRequest r;
  std::int32_t id = 0;
  // query_id follows the same int32 rule as the packet's ids.
  if (!ReadInt(j, "query_id", &id)) return std::nullopt;
  auto data = j.find("data");
  if (data == j.end()) return std::nullopt;
  r.query_id = static_cast<QueryId>(id);
  r.data = *data;
  return r;
}

}  // namespace ipc
