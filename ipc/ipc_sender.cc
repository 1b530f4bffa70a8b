/*
 * Sends one packet to another client over a shared-memory channel, and runs a query whose answer
 * comes back on a private reply channel. Send resolves the target's channel name, picks the Global
 * or Local namespace, connects as a sender, stamps the send time, writes the serialized packet,
 * and counts the outcome in the context's monitor. DoQuery names a fresh reply channel and
 * connects to it as a receiver before calling Send. It then polls that channel in rounds until an
 * answer arrives, the endpoint stops, or the time-out passes. Both functions check the stopping
 * flag of the shared IpcContext.
 */
#include "ipc/ipc_sender.h"

#include <cstring>
#include <filesystem>

#include "base/hex_text.h"
#include "base/json_depth.h"
#include "ipc/ipc_context.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_support.h"
#include "platform/clock.h"
#include "platform/module.h"

namespace ipc {

namespace {

// File name of the running program.
std::string ModuleLeafName() {
  std::wstring path = platform::OwnImagePath();
  std::size_t slash = path.find_last_of(L"\\/");
  std::wstring leaf = slash == std::wstring::npos ? path : path.substr(slash + 1);
  // An empty leaf (a path ending in a slash) falls back to a fixed name, so channel names never
  // start with "-".
  return leaf.empty() ? std::string("unknown.exe") : WideToUtf8(leaf);
}

}  // namespace

bool Send(const std::shared_ptr<IpcPacket>& packet, std::optional<bool> uac) {
  if (!packet) return false;
  IpcContext& ctx = IpcContext::Get();
  std::string name = ClientTypeName(packet->to);
  if (name == "UNKNOWN") return false;
  if (ctx.stopping()) return false;
  // The first alive check picks the namespace; the second checks the target in the chosen one,
  // which matters when `uac` was given.
  bool global = uac.has_value() ? *uac : IsClientAlive(packet->to, true);
  if (!IsClientAlive(packet->to, global)) return false;
  std::unique_ptr<ShmChannel> channel = ShmChannel::Open(name, global);
  channel->Connect(false);
  packet->send_time_us = NowMicrosSinceEpoch();
  bool ok = false;
  try {
    std::string bytes = PacketBytes(*packet);
    ok = channel->Send(0, bytes.data(), bytes.size());
  } catch (const nlohmann::json::exception&) {
    ok = false;  // text that is not UTF-8 cannot be written as JSON
  }
  ctx.monitor().CountSend(*packet, ok);
  channel->Disconnect();
  channel->Close();
  return ok;
}

std::string MakeResponseChannelName() { return ModuleLeafName() + "-" + NewGuidString(); }

std::optional<QueryResult> IpcQuerier::DoQuery(ClientType to, QueryId id, const nlohmann::json& payload,
                                               std::uint64_t timeout_ms, std::optional<bool> uac) {
  IpcContext& ctx = IpcContext::Get();
  auto packet = std::make_shared<IpcPacket>(ctx.own_kind(), to, MsgId::kQuery,
                                            QueryRequestToJson(QueryRequest{id, payload}), false);
  packet->response_channel = MakeResponseChannelName();
  packet->uac = ProcessElevated();
  if (ctx.stopping()) return QueryResult{kQueryStopping, nullptr};
  std::unique_ptr<ShmChannel> reply = ShmChannel::Open(*packet->response_channel, *packet->uac);
  // A receiver gets only messages sent after it connected, so connecting before Send keeps a fast
  // reply from being missed.
  reply->Connect(true);
  std::optional<QueryResult> result;
  if (!Send(packet, uac)) {
    result = QueryResult{kQuerySendFailed, nullptr};
  } else {
    const std::uint64_t start = platform::GetTickCount64();
    while (!result) {
      RecvBuffer buffer = reply->Recv(kReceiveRoundMs);
      if (ctx.stopping()) {
        result = QueryResult{kQueryStopping, nullptr};
        break;
      }
      if (buffer.empty()) {
        // Time-out is checked only after an empty round, so the wait can overrun by up to one
        // round: with 2500 ms, it ends after the third round, near 3000 ms.
        if (start + timeout_ms < platform::GetTickCount64()) result = QueryResult{kQueryTimedOut, nullptr};
        continue;
      }
      const char* bytes = static_cast<const char*>(buffer.data());
      // The reply is cut at its first NUL byte; without one, the whole buffer is parsed.
      const void* nul = std::memchr(bytes, 0, buffer.size());
      std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes)
                                          : buffer.size();
      nlohmann::json value = json_fields::ParseBoundedOrDiscarded(std::string_view(bytes, length));
      if (value.is_discarded()) break;  // not JSON: no result
      result = QueryResult{kQueryAnswered, std::move(value)};
    }
  }
  reply->Disconnect();
  reply->Close();
  return result;
}

}  // namespace ipc
