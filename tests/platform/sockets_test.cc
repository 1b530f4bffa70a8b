// Winsock of the machine: connections by name through the hosts map and the
// loopback-only rule, sends, receives with time-outs, and Winsock's errors.
#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win_error.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/temp_machine.h"

namespace {

using testsupport::TcpPeer;

// Each test gets Winsock 2.2 started in SetUp and cleaned up in TearDown, on the machine that
// MachineTest provides.
class SocketsTest : public testsupport::MachineTest {
 protected:
  void SetUp() override { ASSERT_EQ(platform::WSAStartup(platform::MAKEWORD(2, 2), &data_), 0); }
  void TearDown() override { platform::WSACleanup(); }

  // A connected socket to `host`:`port`, or INVALID_SOCKET with the error.
  platform::SOCKET Connect(const std::string& host, int port, int* error = nullptr) {
    // On a failed connect the socket is closed before returning, so callers hold no half-made
    // socket. The error is read before closesocket runs.
    platform::SOCKET s = platform::socket(platform::AF_INET, platform::SOCK_STREAM, platform::IPPROTO_TCP);
    EXPECT_NE(s, platform::INVALID_SOCKET);
    // Only tv_sec is set, bounding the connect wait to 5 seconds.
    platform::timeval wait;
    wait.tv_sec = 5;
    // The port goes in as a decimal service string; service names such as "http" are refused, as
    // WinsockErrorsForWhatItDoesNotServe shows.
    const std::string service = std::to_string(port);
    if (!platform::WSAConnectByNameA(s, host.c_str(), service.c_str(), nullptr, nullptr, nullptr, nullptr, &wait,
                                     nullptr)) {
      if (error != nullptr) *error = platform::WSAGetLastError();
      platform::closesocket(s);
      return platform::INVALID_SOCKET;
    }
    return s;
  }

  platform::WSADATA data_;
};

TEST_F(SocketsTest, AMappedNameReachesItsPortAndTheReplyIsRead) {
  TcpPeer peer(TcpPeer::Mode::kReply, "pong");
  machine_.MapHost("report.example.test", peer.port());
  platform::SOCKET s = Connect("REPORT.example.test", 8081);  // any port of the host; any case
  ASSERT_NE(s, platform::INVALID_SOCKET);
  EXPECT_EQ(platform::send(s, "ping", 4, 0), 4);
  // Shutting down the sending side ends the peer's input. The read loop then runs until recv
  // returns 0.
  EXPECT_EQ(platform::shutdown(s, platform::SD_SEND), 0);
  std::string reply;
  // A 3-byte buffer makes the 4-byte reply take at least two recv calls, checking that partial
  // reads append in order.
  char buf[3];
  for (int n; (n = platform::recv(s, buf, sizeof(buf), 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(reply, "pong");
  EXPECT_EQ(platform::closesocket(s), 0);
  EXPECT_EQ(peer.Received(), "ping");
}

TEST_F(SocketsTest, AnUnmappedNameIsRefusedOnALoopbackOnlyMachine) {
  machine_.Update([](nlohmann::json& j) { j["loopback_only"] = true; });
  int error = 0;
  EXPECT_EQ(Connect("elsewhere.example.test", 8081, &error), platform::INVALID_SOCKET);
  EXPECT_EQ(error, platform::WSAECONNREFUSED);
  // A mapped name whose port nobody listens on: refused as well.
  int closed = 0;
  {
    // The peer is destroyed at the end of the block, so nobody listens on its port when the
    // connect is made.
    TcpPeer gone(TcpPeer::Mode::kReply);
    closed = gone.port();
  }
  machine_.MapHost("gone.example.test", closed);
  error = 0;
  EXPECT_EQ(Connect("gone.example.test", 8081, &error), platform::INVALID_SOCKET);
  EXPECT_EQ(error, platform::WSAECONNREFUSED);
}

TEST_F(SocketsTest, AReceiveThatWaitsPastItsTimeOutFails) {
  // The holding peer sends nothing, so recv can only end when the time-out runs out.
  TcpPeer peer(TcpPeer::Mode::kHold);
  machine_.MapHost("slow.example.test", peer.port());
  platform::SOCKET s = Connect("slow.example.test", 1);
  ASSERT_NE(s, platform::INVALID_SOCKET);
  // SO_RCVTIMEO takes a DWORD in milliseconds, as on Windows.
  DWORD ms = 50;
  ASSERT_EQ(platform::setsockopt(s, platform::SOL_SOCKET, platform::SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                                 sizeof(ms)),
            0);
  char buf[8];
  EXPECT_EQ(platform::recv(s, buf, sizeof(buf), 0), platform::SOCKET_ERROR);
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAETIMEDOUT);
  platform::closesocket(s);
}

TEST_F(SocketsTest, WinsockErrorsForWhatItDoesNotServe) {
  EXPECT_EQ(platform::socket(23, platform::SOCK_STREAM, 0), platform::INVALID_SOCKET);  // AF_INET6
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAEAFNOSUPPORT);
  EXPECT_EQ(platform::socket(platform::AF_INET, 2, 0), platform::INVALID_SOCKET);  // SOCK_DGRAM
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAEPROTONOSUPPORT);
  platform::SOCKET s = platform::socket(platform::AF_INET, platform::SOCK_STREAM, 0);
  ASSERT_NE(s, platform::INVALID_SOCKET);
  int value = 1;
  EXPECT_EQ(platform::setsockopt(s, platform::SOL_SOCKET, 0x0008, reinterpret_cast<const char*>(&value),
                                 sizeof(value)),
            platform::SOCKET_ERROR);  // SO_KEEPALIVE is not served
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAENOPROTOOPT);
  // Ports 0 and 65536 are out of range, and "http" and the empty string are not numbers; each
  // gives WSAEINVAL.
  for (const char* port : {"0", "65536", "http", ""}) {
    EXPECT_FALSE(platform::WSAConnectByNameA(s, "x.example.test", port, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr))
        << port;
    EXPECT_EQ(platform::WSAGetLastError(), platform::WSAEINVAL) << port;
  }
  EXPECT_EQ(platform::closesocket(s), 0);
  // Closing INVALID_SOCKET fails, and WSAGetLastError then names it as no socket.
  EXPECT_EQ(platform::closesocket(platform::INVALID_SOCKET), platform::SOCKET_ERROR);
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSAENOTSOCK);
}

// No fixture starts Winsock here, so socket and WSACleanup fail first. A 1.1 request is then
// refused, while 2.1 succeeds and is echoed in wVersion.
TEST(SocketsStartupTest, SocketsNeedWinsockStarted) {
  testsupport::TempMachine machine;
  EXPECT_EQ(platform::socket(platform::AF_INET, platform::SOCK_STREAM, 0), platform::INVALID_SOCKET);
  EXPECT_EQ(platform::WSAGetLastError(), platform::WSANOTINITIALISED);
  EXPECT_EQ(platform::WSACleanup(), platform::SOCKET_ERROR);
  platform::WSADATA data;
  EXPECT_EQ(platform::WSAStartup(platform::MAKEWORD(1, 1), &data), 10092);  // WSAVERNOTSUPPORTED
  ASSERT_EQ(platform::WSAStartup(platform::MAKEWORD(2, 1), &data), 0);
  EXPECT_EQ(data.wVersion, platform::MAKEWORD(2, 1));
  platform::SOCKET s = platform::socket(platform::AF_INET, platform::SOCK_STREAM, 0);
  EXPECT_NE(s, platform::INVALID_SOCKET);
  platform::closesocket(s);
  EXPECT_EQ(platform::WSACleanup(), 0);
}

}  // namespace
