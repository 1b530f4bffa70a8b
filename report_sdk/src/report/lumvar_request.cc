#include "report/lumvar_request.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/sockets.h"
#include "report/lumvar_config.h"
#include "report/transport_mgr.h"
#include "report/utils/log/lumvar_log.h"
#include "report/utils/utils.h"

namespace {

// One upload's connection: the socket, closed on every way out.
class TcpConnection {
 public:
  ~TcpConnection() { Close(); }

  // Connects to the host's port (through the machine's hosts map) within
  // the connect time-out.
  bool Connect(const std::string& host, int port, int connect_timeout_us, int receive_timeout_ms) {
    socket_ = platform::socket(platform::AF_INET, platform::SOCK_STREAM, platform::IPPROTO_TCP);
    if (socket_ == platform::INVALID_SOCKET) return false;
    int size = 65536;
    platform::setsockopt(socket_, platform::SOL_SOCKET, platform::SO_RCVBUF, reinterpret_cast<const char*>(&size),
                         sizeof(size));
    platform::setsockopt(socket_, platform::SOL_SOCKET, platform::SO_SNDBUF, reinterpret_cast<const char*>(&size),
                         sizeof(size));
    DWORD receive_ms = static_cast<DWORD>(receive_timeout_ms);
    platform::setsockopt(socket_, platform::SOL_SOCKET, platform::SO_RCVTIMEO,
                         reinterpret_cast<const char*>(&receive_ms), sizeof(receive_ms));
    platform::timeval wait;
    wait.tv_sec = connect_timeout_us / 1000000;
    wait.tv_usec = connect_timeout_us % 1000000;
    const std::string service = std::to_string(port);
    if (!platform::WSAConnectByNameA(socket_, host.c_str(), service.c_str(), nullptr, nullptr, nullptr, nullptr, &wait,
                                     nullptr)) {
      Close();
      return false;
    }
    connected_ = true;
    return true;
  }
  void Close() {
    if (socket_ != platform::INVALID_SOCKET) platform::closesocket(socket_);
    socket_ = platform::INVALID_SOCKET;
    connected_ = false;
  }
  platform::SOCKET socket() const { return socket_; }
  bool connected() const { return connected_; }

 private:
  platform::SOCKET socket_ = platform::INVALID_SOCKET;
  bool connected_ = false;
};

}  // namespace

bool TcpUploader::Upload(const std::string& host, int port, const std::string& packet, std::string* reply) {
  bool running = TransportMgr::Instance().running();
  int connect_us = running ? 3000000 : 500000;
  int receive_ms = running ? 3000 : 500;
  TcpConnection conn;
  if (!conn.Connect(host, port, connect_us, receive_ms) || packet.empty()) return false;
  if (platform::send(conn.socket(), packet.data(), static_cast<int>(packet.size()), 0) !=
      static_cast<int>(packet.size())) {
    return false;
  }
  platform::shutdown(conn.socket(), platform::SD_SEND);
  // The whole reply is bounded by the receive wait, however it trickles in,
  // and by the largest frame: one byte past it tells a reply longer than a
  // frame, which is not read further (ParseResponse judges it).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(receive_ms);
  // Past the wait, what has already come is still read for a moment (a
  // loaded machine may look late at a reply that came in time); then the
  // read ends, however the reply trickles on.
  const auto last_look = deadline + std::chrono::milliseconds(200);
  char chunk[512];
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= last_look) {
      std::printf("recv failed with error: %d\n", platform::WSAETIMEDOUT);
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    DWORD wait_ms = static_cast<DWORD>(std::max<long long>(left.count(), 1));
    platform::setsockopt(conn.socket(), platform::SOL_SOCKET, platform::SO_RCVTIMEO,
                         reinterpret_cast<const char*>(&wait_ms), sizeof(wait_ms));
    const std::size_t room = kMaxFrameBytes + 1 - reply->size();
    int n = platform::recv(conn.socket(), chunk, static_cast<int>(std::min(sizeof(chunk), room)), 0);
    if (n == 0) return true;
    if (n < 0) {
      std::printf("recv failed with error: %d\n", platform::WSAGetLastError());
      return false;
    }
    reply->append(chunk, static_cast<std::size_t>(n));
    if (reply->size() > kMaxFrameBytes) {
      LUMVAR_LOG(2, "reply longer than a frame: judged on its first " + std::to_string(kMaxFrameBytes) + " bytes");
      return true;
    }
  }
}

LumvarRequest::LumvarRequest(std::string code, ParamMap parameters)
    : event_code(std::move(code)), params(std::move(parameters)) {
  if (lumvar::StoredConfig().transport_type == 1) {
    uploader = std::make_shared<TcpUploader>();
  } else {
    uploader = std::make_shared<HttpUploader>();
  }
  Pack();
}

namespace {

// Values are never cut below this many bytes: the SDK's own parameters
// (times, numbers, ids) are shorter, and the mark alone takes half of it.
constexpr std::size_t kShortestCut = 64;

// The value's first `keep` bytes (never splitting a UTF-8 sequence) and a
// mark that tells it was cut and from what length.
std::string CutValue(const std::string& value, std::size_t keep) {
  while (keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80) --keep;
  return value.substr(0, keep) + "...[cut from " + std::to_string(value.size()) + " bytes]";
}

}  // namespace

void LumvarRequest::Pack() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (BuildSocketPacket(event_code, params, &packet, &pack_error)) return;
    if (pack_error == PackError::kTooLarge) break;  // the same parameters never fit
  }
  if (pack_error == PackError::kTooLarge && CutToFit()) return;
  packet.clear();
}

bool LumvarRequest::CutToFit() {
  // The longest values are cut, to half the longest length at each round,
  // until the packet fits one frame; what goes into the store is what fits.
  const ParamMap whole = params;
  std::size_t longest = 0;
  for (const auto& [key, value] : whole) longest = std::max(longest, value.size());
  for (std::size_t cap = longest / 2; cap >= kShortestCut; cap /= 2) {
    std::string cut_keys;
    for (const auto& [key, value] : whole) {
      if (value.size() <= cap) continue;
      params[key] = CutValue(value, cap);
      cut_keys += " " + key;
    }
    if (BuildSocketPacket(event_code, params, &packet, &pack_error)) {
      LUMVAR_LOG(2, "event too large for one frame, values cut to " + std::to_string(cap) +
                        " bytes: event_code=" + event_code + ", keys:" + cut_keys);
      return true;
    }
    if (pack_error != PackError::kTooLarge) return false;
  }
  params = whole;
  LUMVAR_LOG(3, "event too large for one frame even with its values cut: event_code=" + event_code);
  return false;
}

void LumvarRequest::Run() {
  report_count.fetch_add(1);
  auto self = shared_from_this();
  if (packet.empty()) {
    utils::LogRequest("Run_Request: [valid]", self);
    TransportMgr::Instance().PostFailure(self);
    return;
  }
  utils::LogRequest("Run_Request", self);
  std::string reply;
  bool uploaded = uploader->Upload(kReportHost, kReportPort, packet, &reply);
  if (!uploaded) {
    utils::LogRequest("DoRequest_Failed", self);
    TransportMgr::Instance().PostFailure(self);
  } else if (ParseResponse(reply)) {
    TransportMgr::Instance().PostSuccess(self);
  } else {
    TransportMgr::Instance().PostFailure(self);
  }
}

bool LumvarRequest::ParseResponse(const std::string& reply) {
  auto self = shared_from_this();
  // A connection closed with no byte back is no answer: the service may have
  // closed it unread (a restart, shed load), and a client cannot tell that
  // from a read it left unanswered. The event stays and is sent again; the
  // service tells a copy by its "log_id".
  if (reply.empty()) {
    utils::LogRequest("Reponse_Empty_As_Failure", self);
    return false;
  }
  // A reply cut short by a limit of ours (inflated past the cap, nested
  // past the codec's depth, longer than a frame) was not read: it may be a
  // refusal, so the event is kept and tried again rather than taken for
  // delivered. A reply longer than a frame (the uploader reads one byte
  // past it) is judged on what a frame holds when that can be read.
  const bool cut = reply.size() > kMaxFrameBytes;
  const std::size_t length = cut ? kMaxFrameBytes : reply.size();
  bool over_limit = false;
  auto sock = ParseSocketResponse(reply.data(), length, &over_limit);
  std::unique_ptr<ResponsePackage> response =
      sock && !over_limit ? ParseResponsePackage(sock->body, &over_limit) : nullptr;
  if (cut && !response) over_limit = true;
  if (over_limit) {
    utils::LogRequest("Reponse_Over_Limit_As_Failure", self);
    return false;
  }
  if (!response) {
    utils::LogRequest("Reponse_Parse_Failed_As_Success", self);
    return true;
  }
  return response->result != -1;
}

std::shared_ptr<LumvarRequest> MakeLumvarRequest(const std::string& event_code, const ParamMap& params) {
  return std::make_shared<LumvarRequest>(event_code, params);
}
