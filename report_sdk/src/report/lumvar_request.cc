#include "report/lumvar_request.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/net.h"
#include "report/lumvar_config.h"
#include "report/transport_mgr.h"
#include "report/utils/utils.h"

namespace {

class TcpConnection {
 public:
  ~TcpConnection() { Close(); }
  bool Connect(const sockaddr_in& address, int connect_timeout_us, int receive_timeout_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd_ < 0) return false;
    int size = 65536;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    timeval tv{receive_timeout_ms / 1000, (receive_timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    int r = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    if (r != 0 && errno != EINPROGRESS) {
      Close();
      return false;
    }
    if (r != 0) {
      pollfd p{fd_, POLLOUT, 0};
      int n = ::poll(&p, 1, connect_timeout_us / 1000);
      int err = 0;
      socklen_t len = sizeof(err);
      if (n != 1 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        Close();
        return false;
      }
    }
    if (::fcntl(fd_, F_SETFL, flags) < 0) {
      Close();
      return false;
    }
    connected_ = true;
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connected_ = false;
  }
  int fd() const { return fd_; }
  bool connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace

bool TcpUploader::Upload(const std::string& host, int port, const std::string& packet, std::string* reply) {
  bool running = TransportMgr::Instance().running();
  int connect_us = running ? 3000000 : 500000;
  int receive_ms = running ? 3000 : 500;
  platform::Endpoint ep = platform::MapEndpoint(host, port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(ep.port));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A name that does not resolve fails the upload (an address left at
  // 0.0.0.0 would reach this machine itself).
  if (::getaddrinfo(ep.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  TcpConnection conn;
  if (!conn.Connect(address, connect_us, receive_ms) || packet.empty()) return false;
  std::size_t sent = 0;
  while (sent < packet.size()) {
    ssize_t n = ::send(conn.fd(), packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
    if (n < 1) return false;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(conn.fd(), SHUT_WR);
  char chunk[512];
  for (;;) {
    ssize_t n = ::recv(conn.fd(), chunk, sizeof(chunk), 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::printf("recv failed with error: %d\n", errno);
      return false;
    }
    // A reply frame's length is 16 bits: more is not a reply of the service.
    if (reply->size() + static_cast<std::size_t>(n) > kMaxFrameBytes) return false;
    reply->append(chunk, static_cast<std::size_t>(n));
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

void LumvarRequest::Pack() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (BuildSocketPacket(event_code, params, &packet, &pack_error)) return;
  }
  packet.clear();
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
  if (reply.empty()) {
    utils::LogRequest("Reponse_Empty_As_Success", self);
    return true;
  }
  auto sock = ParseSocketResponse(reply.data(), reply.size());
  std::unique_ptr<ResponsePackage> response = sock ? ParseResponsePackage(sock->body) : nullptr;
  if (!response) {
    utils::LogRequest("Reponse_Parse_Failed_As_Success", self);
    return true;
  }
  return response->result != -1;
}

std::shared_ptr<LumvarRequest> MakeLumvarRequest(const std::string& event_code, const ParamMap& params) {
  return std::make_shared<LumvarRequest>(event_code, params);
}
