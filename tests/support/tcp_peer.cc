/*
 * Serves scripted loopback TCP connections to tests. The constructor binds a listener and starts
 * one accept thread. That thread gives each accepted connection a server thread, plus a socket
 * slot in fds_ and a text slot in received_ at the same index, all under mu_. Every thread polls
 * in 50 ms steps so that it sees stopping_. The destructor must run its steps in order: signal the
 * stop, join the acceptor, shut the connections down, join the servers, and only then close the
 * sockets.
 */
#include "tests/support/tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace testsupport {

TcpPeer::TcpPeer(Mode mode, std::string reply, int interval_ms)
    : mode_(mode), reply_(std::move(reply)), interval_ms_(interval_ms) {
  // If the socket, bind or listen fails, no thread starts and port() stays 0.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The zeroed sin_port asks the kernel for a free port, which getsockname then reports.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener_, 16) != 0) {
    return;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpPeer::~TcpPeer() {
  stopping_.store(true);
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  // The acceptor is the only thread that appends to servers_ and fds_, so once it is joined those
  // vectors stop changing.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The shutdown ends any recv or send a server is blocked in.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : servers_) t.join();
  // Closing only after the joins means no server can use a descriptor number the system has
  // already handed to another socket.
  for (int fd : fds_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

std::size_t TcpPeer::Accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fds_.size();
}

std::string TcpPeer::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string all;
  for (const auto& r : received_) all += r;
  return all;
}

bool TcpPeer::WaitForAccepted(std::size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return fds_.size() >= count; });
}

void TcpPeer::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(fd);
    received_.emplace_back();
    // The index is the connection's position in fds_ and received_. Its slot exists before the
    // thread starts, so Serve can always write to it.
    servers_.emplace_back([this, fd, index = fds_.size() - 1] { Serve(fd, index); });
    cv_.notify_all();
  }
}

void TcpPeer::Serve(int fd, std::size_t index) {
  // Reads what the client sends until it ends its side (or, holding, until
  // the peer stops).
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 50);
    // A stop ends the server here in every mode, even before the client has finished sending.
    if (stopping_.load()) return;
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // A return of 0 means the client shut its sending side. An error also ends the reading.
    if (n <= 0) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_[index].append(buf, static_cast<std::size_t>(n));
    }
    if (mode_ == Mode::kClose) break;
  }
  if (mode_ == Mode::kClose) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  if (mode_ == Mode::kHold) {
    while (!stopping_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return;
  }
  if (mode_ == Mode::kReply) {
    std::size_t sent = 0;
    while (sent < reply_.size()) {
      ssize_t n = ::send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    return;
  }
  // The index wraps around the reply. For "ab" the bytes go a, b, a, b and so on, and an empty
  // reply sends nothing.
  for (std::size_t i = 0; !stopping_.load() && !reply_.empty(); i = (i + 1) % reply_.size()) {
    if (::send(fd, reply_.data() + i, 1, MSG_NOSIGNAL) != 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms_));
  }
}

}  // namespace testsupport
