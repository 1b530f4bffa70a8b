/*
 * Routes decoded packets to registered code. Dispatch drops packets not meant for this process and
 * passes any packet carrying a reply-channel name to the query responder. Otherwise it runs the
 * handler for the packet's message id, or the default one, on a worker from
 * IpcContext::StartWorker. The responder answers on its own worker through the named reply
 * channel. Both registries keep the first registration per id.
 */
#include "ipc/ipc_msg_handler.h"

#include "ipc/ipc_context.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_support.h"

namespace ipc {

namespace {

using FilterFn = std::function<std::optional<std::string>(const IpcPacket&)>;

// Filters are checked in order and the first reason wins: another target kind; to_process_id
// absent or naming another pid, where 0 means any process of the kind; then the process's own
// packets unless handle_self_ipc is true.
const std::vector<FilterFn>& Filters() {
  static const std::vector<FilterFn> filters = {
      [](const IpcPacket& p) -> std::optional<std::string> {
        if (p.to != IpcContext::Get().own_kind()) return "Target client not matched.";
        return std::nullopt;
      },
      [](const IpcPacket& p) -> std::optional<std::string> {
        if (!p.to_process_id || (*p.to_process_id != 0 && *p.to_process_id != CurrentProcessId())) {
          return "Target pid not matched.";
        }
        return std::nullopt;
      },
      [](const IpcPacket& p) -> std::optional<std::string> {
        // A packet without from_process_id counts as pid 0, so it is not taken as the process's
        // own.
        if (p.handle_self_ipc.value_or(false)) return std::nullopt;
        if (p.from_process_id.value_or(0) == CurrentProcessId()) return "Skip self ipc message.";
        return std::nullopt;
      },
  };
  return filters;
}

}  // namespace

std::optional<std::string> FilterReason(const IpcPacket& packet) {
  for (const auto& f : Filters()) {
    if (auto reason = f(packet)) return reason;
  }
  return std::nullopt;
}

bool Filtered(const std::shared_ptr<IpcPacket>& packet) { return FilterReason(*packet).has_value(); }

bool IsValidResponseChannelName(const std::string& name) {
  // The 300 limit counts UTF-8 bytes, not characters.
  if (name.empty() || name.size() > 300) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/') return false;
  }
  // An empty conversion result is taken as invalid UTF-8.
  return !Utf8ToWide(name).empty();
}

bool IpcMsgHandler::Register(MsgId id, MsgHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  auto key = static_cast<std::int32_t>(id);
  if (entries_.count(key) != 0) return false;
  entries_[key] = std::make_shared<const Entry>(Entry{id, std::move(handler)});
  return true;
}

bool IpcMsgHandler::RegisterDefault(MsgHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  if (default_) return false;
  default_ = std::make_shared<const Entry>(Entry{MsgId::kQuery, std::move(handler)});
  return true;
}

void IpcMsgHandler::Dispatch(const std::shared_ptr<IpcPacket>& packet) {
  if (Filtered(packet)) return;
  // A non-empty reply-channel name makes the packet a query whatever its msg_id, so it never
  // reaches a message handler.
  if (packet->response_channel && !packet->response_channel->empty()) {
    IpcContext::Get().query_responder().Dispatch(packet);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(static_cast<std::int32_t>(packet->msg_id));
  // The entry's shared_ptr is copied, so the worker keeps the handler alive without holding the
  // lock. With neither an entry nor a default, the packet is dropped.
  std::shared_ptr<const Entry> entry = it != entries_.end() ? it->second : default_;
  if (!entry) return;
  IpcContext::Get().StartWorker([entry, packet] { entry->handler(packet); });
}

bool IpcQueryResponser::Register(QueryId id, QueryResponder responder) {
  std::lock_guard<std::mutex> lock(mu_);
  auto key = static_cast<std::int32_t>(id);
  if (entries_.count(key) != 0) return false;
  entries_[key] = std::make_shared<const Entry>(Entry{id, std::move(responder)});
  return true;
}

void IpcQueryResponser::Dispatch(const std::shared_ptr<IpcPacket>& packet) {
  std::optional<QueryRequest> request = QueryRequestFromJson(packet->data);
  if (!request) return;
  // The name comes from another process and becomes part of kernel-object
  // names: a name that is too long or holds separators is dropped.
  const std::string channel_name = packet->response_channel.value_or("");
  // An empty name still runs the responder, but its answer has nowhere to go.
  if (!channel_name.empty() && !IsValidResponseChannelName(channel_name)) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(static_cast<std::int32_t>(request->query_id));
  if (it == entries_.end()) return;
  std::shared_ptr<const Entry> entry = it->second;
  nlohmann::json data = request->data;
  IpcContext::Get().StartWorker([entry, packet, data, channel_name] {
    // The sender's uac flag picks the reply channel's namespace; without it the global one is
    // used.
    bool global = packet->uac.value_or(true);
    std::unique_ptr<ShmChannel> channel;
    if (!channel_name.empty()) {
      channel = ShmChannel::Open(channel_name, global);
      channel->Connect(false);
    }
    // While stopping, the responder is skipped and no answer is sent, but an opened channel is
    // still disconnected and closed.
    if (!IpcContext::Get().stopping()) {
      nlohmann::json answer = entry->responder(data);
      if (channel) {
        try {
          std::string text = answer.dump();
          // The length includes the terminating NUL, the framing that PacketFromBytes reads up to.
          channel->Send(0, text.c_str(), text.size() + 1);
        } catch (const nlohmann::json::exception&) {
          // An answer that cannot be written is not sent; the querier times out.
        }
      }
    }
    if (channel) {
      channel->Disconnect();
      channel->Close();
    }
  });
}

}  // namespace ipc
