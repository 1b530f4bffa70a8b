// The registries of message handlers and query responders of the endpoint.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ipc/ipc_packet.h"

namespace ipc {

using MsgHandler = std::function<bool(std::shared_ptr<IpcPacket>)>;
using QueryResponder = std::function<nlohmann::json(const nlohmann::json&)>;

class IpcMsgHandler {
 public:
  // Adds the handler when the id has none yet; false (and nothing changes)
  // when it has one.
  bool Register(MsgId id, MsgHandler handler);
  // A handler for every message id without its own (for tools that show
  // whatever arrives); set once.
  bool RegisterDefault(MsgHandler handler);
  // Filters the packet and runs its handler on a new thread.
  void Dispatch(const std::shared_ptr<IpcPacket>& packet);

 private:
  struct Entry {
    MsgId id;
    MsgHandler handler;
  };
  std::mutex mu_;
  std::map<std::int32_t, std::shared_ptr<const Entry>> entries_;
  std::shared_ptr<const Entry> default_;
};

class IpcQueryResponser {
 public:
  bool Register(QueryId id, QueryResponder responder);
  // Answers a query packet on a new thread through its reply channel.
  void Dispatch(const std::shared_ptr<IpcPacket>& packet);

 private:
  struct Entry {
    QueryId id;
    QueryResponder responder;
  };
  std::mutex mu_;
  std::map<std::int32_t, std::shared_ptr<const Entry>> entries_;
};

// The reason a packet is not for this process, or nothing: the target kind,
// the target process, own packets unless handle_self_ipc is true.
std::optional<std::string> FilterReason(const IpcPacket& packet);
bool Filtered(const std::shared_ptr<IpcPacket>& packet);

// A reply-channel name from a peer is used as part of kernel-object names:
// it must be valid UTF-8 of 1 to 300 bytes without path separators or
// control characters.
bool IsValidResponseChannelName(const std::string& name);

}  // namespace ipc
