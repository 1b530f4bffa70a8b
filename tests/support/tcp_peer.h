// A scripted TCP peer on 127.0.0.1 for tests of raw sockets and of what goes
// through them: it accepts connections on a free port, on a thread of its
// own, and treats each as its mode says. The header needs no socket headers,
// so it sits beside the layer's Winsock names.
//
//   testsupport::TcpPeer peer(testsupport::TcpPeer::Mode::kReply, "pong");
//   machine.MapHost("svc.example.test", peer.port());
//   ... the code under test connects to svc.example.test ...
//   EXPECT_EQ(peer.Received(), "ping");
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TcpPeer {
 public:
  enum class Mode {
    kReply,    // reads until the client ends its side, sends the reply, closes
    kHold,     // reads and never answers, until the peer stops
    kClose,    // closes as soon as the first bytes arrive (or the client goes)
    kTrickle,  // reads until the client ends its side, then sends the reply one
               // byte per interval, again and again, until the client goes or
               // the peer stops
  };

  TcpPeer(Mode mode, std::string reply = {}, int interval_ms = 10);
  ~TcpPeer();  // stops: closes the listener and every connection, joins
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  int port() const { return port_; }
  std::size_t Accepted() const;
  // What the connections sent, in the order of their acceptance.
  std::string Received() const;
  // Waits (real time) until `count` connections were accepted.
  bool WaitForAccepted(std::size_t count, int timeout_ms = 30000) const;

 private:
  void AcceptLoop();
  void Serve(int fd, std::size_t index);

  Mode mode_;
  std::string reply_;
  int interval_ms_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> servers_;
  std::vector<int> fds_;
  std::vector<std::string> received_;
};

}  // namespace testsupport
