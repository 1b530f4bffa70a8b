/*
 * Maps a small Winsock subset onto host sockets: IPv4 TCP streams only, with each SOCKET value
 * being a host descriptor. WSAStartup and WSACleanup keep a start count that socket checks. The
 * other calls convert the handle with Fd, call the host, and turn errno into a WSA code through
 * WsaErrorFromErrno, setting the last error on success too. WSAConnectByNameA resolves the name
 * through MapEndpoint and connects under a deadline by making the socket non-blocking for the
 * connect and waiting with poll.
 */
#include "platform/sockets.h"

#include <atomic>
#include <string>

#include "platform/win_error.h"

namespace platform {
namespace {

// Winsock's values, read before the host's socket headers give the same
// names other values.
constexpr int kWinAfInet = AF_INET;
constexpr int kWinSockStream = SOCK_STREAM;
constexpr int kWinIpprotoTcp = IPPROTO_TCP;
constexpr int kWinSolSocket = SOL_SOCKET;
constexpr int kWinSoSndbuf = SO_SNDBUF;
constexpr int kWinSoRcvbuf = SO_RCVBUF;
constexpr int kWinSoSndtimeo = SO_SNDTIMEO;
constexpr int kWinSoRcvtimeo = SO_RCVTIMEO;
// Returned by WSAStartup when the requested major version is below 2.
constexpr int kWsaVersionNotSupported = 10092;

}  // namespace
}  // namespace platform

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/net.h"

namespace platform {
namespace {

// The count of WSAStartup calls not yet matched by WSACleanup; socket refuses to create sockets
// while it is 0.
std::atomic<int> g_started{0};

int Fail(int code) {
  SetLastError(static_cast<DWORD>(code));
  return SOCKET_ERROR;
}

BOOL FailConnect(int code) {
  SetLastError(static_cast<DWORD>(code));
  return FALSE;
}

int WsaErrorFromErrno(int e) {
  switch (e) {
    case EINTR: return WSAEINTR;
    case EBADF:
    case ENOTSOCK: return WSAENOTSOCK;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAETIMEDOUT;  // a time-out of SO_RCVTIMEO or SO_SNDTIMEO
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    default: return WSAENETDOWN;
  }
}

bool Started() { return g_started.load() > 0; }

// A SOCKET that does not fit a non-negative int, including INVALID_SOCKET, maps to -1, which every
// caller turns into WSAENOTSOCK.
int Fd(SOCKET s) { return s == INVALID_SOCKET || s > 0x7FFFFFFF ? -1 : static_cast<int>(s); }

// Waits until `fd` is ready for `events` or the deadline passes; false with
// the last error set when it did not become ready. A socket that is ready
// counts even when the deadline has passed by the time it is looked at.
bool WaitReady(int fd, short events, const std::chrono::steady_clock::time_point* deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline != nullptr) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // The remaining time is recomputed on each pass, so a retry after EINTR waits only for the
      // rest. A past deadline clamps to 0 for a single check without waiting, and the upper clamp
      // at 2^30 ms keeps the value within an int. A null deadline passes -1, which waits without
      // end.
      wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n > 0) return true;
    if (n == 0) {
      SetLastError(WSAETIMEDOUT);
      return false;
    }
    if (errno != EINTR) {
      SetLastError(static_cast<DWORD>(WsaErrorFromErrno(errno)));
      return false;
    }
  }
}

}  // namespace

int WSAStartup(WORD version, WSADATA* data) {
  // The low byte is the major version and the high byte the minor. A request for 2.0 to 2.2 gets
  // its own version back; 2.3 or 3.x gets 2.2; 1.x fails without counting a start. Errors here are
  // returned, not set as the last error.
  const BYTE major = static_cast<BYTE>(version & 0xFF);
  const BYTE minor = static_cast<BYTE>(version >> 8);
  if (data == nullptr) return WSAEFAULT;
  if (major < 2) return kWsaVersionNotSupported;
  data->wVersion = major == 2 && minor <= 2 ? version : MAKEWORD(2, 2);
  data->wHighVersion = MAKEWORD(2, 2);
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  g_started.fetch_add(1);
  return 0;
}

int WSACleanup() {
  int n = g_started.load();
  // compare_exchange_weak reloads n when another thread changed the count, so the decrement
  // happens only from a positive value; a count already at 0 fails with WSANOTINITIALISED and
  // stays 0.
  while (n > 0 && !g_started.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) return Fail(WSANOTINITIALISED);
  return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

SOCKET socket(int af, int type, int protocol) {
  if (!Started()) {
    SetLastError(WSANOTINITIALISED);
    return INVALID_SOCKET;
  }
  // Arguments are compared with the Winsock values read above; only AF_INET, SOCK_STREAM and
  // protocol 0 or IPPROTO_TCP pass.
  if (af != kWinAfInet) {
    SetLastError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  if (type != kWinSockStream || (protocol != 0 && protocol != kWinIpprotoTcp)) {
    SetLastError(WSAEPROTONOSUPPORT);
    return INVALID_SOCKET;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    SetLastError(static_cast<DWORD>(WsaErrorFromErrno(errno)));
    return INVALID_SOCKET;
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<SOCKET>(fd);
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  int fd = Fd(s);
  if (fd < 0) return Fail(WSAENOTSOCK);
  if (value == nullptr) return Fail(WSAEFAULT);
  if (level != kWinSolSocket) return Fail(WSAENOPROTOOPT);
  // Option names are compared with the Winsock values and then passed on as the host's own SO_
  // constants.
  if (name == kWinSoRcvbuf || name == kWinSoSndbuf) {
    if (length < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
    int size = 0;
    std::memcpy(&size, value, sizeof(size));
    if (::setsockopt(fd, SOL_SOCKET, name == kWinSoRcvbuf ? SO_RCVBUF : SO_SNDBUF, &size, sizeof(size)) != 0) {
      return Fail(WsaErrorFromErrno(errno));
    }
  } else if (name == kWinSoRcvtimeo || name == kWinSoSndtimeo) {
    if (length < static_cast<int>(sizeof(DWORD))) return Fail(WSAEFAULT);
    DWORD ms = 0;
    std::memcpy(&ms, value, sizeof(ms));
    ::timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (::setsockopt(fd, SOL_SOCKET, name == kWinSoRcvtimeo ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
      return Fail(WsaErrorFromErrno(errno));
    }
  } else {
    return Fail(WSAENOPROTOOPT);
  }
  SetLastError(ERROR_SUCCESS);
  return 0;
}

BOOL WSAConnectByNameA(SOCKET s, const char* node_name, const char* service_name, DWORD* local_address_length,
                       void* local_address, DWORD* remote_address_length, void* remote_address,
                       const timeval* timeout, void* reserved) {
  int fd = Fd(s);
  if (fd < 0) return FailConnect(WSAENOTSOCK);
  if (node_name == nullptr || service_name == nullptr || reserved != nullptr) return FailConnect(WSAEINVAL);
  char* end = nullptr;
  long port = std::strtol(service_name, &end, 10);
  // The service must be a decimal port and nothing else: "443" passes, while "443x", "", "0" and
  // "70000" fail with WSAEINVAL.
  if (end == service_name || *end != '\0' || port < 1 || port > 65535) return FailConnect(WSAEINVAL);
  std::chrono::steady_clock::time_point deadline;
  if (timeout != nullptr) {
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout->tv_sec) +
               std::chrono::microseconds(timeout->tv_usec);
  }
  const auto* limit = timeout != nullptr ? &deadline : nullptr;

  // The name as the machine maps it; an unmapped name of a loopback-only
  // machine comes back as a refusing loopback port.
  Endpoint target = MapEndpoint(node_name, static_cast<int>(port));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return FailConnect(WSAHOST_NOT_FOUND);
  }
  sockaddr_in address{};
  // Only the first IPv4 result is used, and the port comes from the mapped endpoint, not from the
  // service string.
  std::memcpy(&address, found->ai_addr, sizeof(address));
  ::freeaddrinfo(found);
  address.sin_port = htons(static_cast<std::uint16_t>(target.port));

  // The socket is non-blocking only during the connect, so the deadline can apply; the saved flags
  // are restored on each later path.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return FailConnect(WsaErrorFromErrno(errno));
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  int error = r == 0 ? 0 : errno;
  if (r != 0 && error == EINPROGRESS) {
    // On a failed wait, WaitReady has already set the last error, which is WSAETIMEDOUT at the
    // deadline.
    if (!WaitReady(fd, POLLOUT, limit)) {
      ::fcntl(fd, F_SETFL, flags);
      return FALSE;
    }
    socklen_t len = sizeof(error);
    // After a non-blocking connect, the outcome is read from SO_ERROR once the socket is writable;
    // 0 means connected.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  }
  ::fcntl(fd, F_SETFL, flags);
  if (error != 0) return FailConnect(WsaErrorFromErrno(error));
  // An address buffer is filled only when its given length holds a sockaddr_in; a smaller one is
  // left untouched and raises no error.
  if (remote_address_length != nullptr && remote_address != nullptr && *remote_address_length >= sizeof(address)) {
    std::memcpy(remote_address, &address, sizeof(address));
    *remote_address_length = sizeof(address);
  }
  if (local_address_length != nullptr && local_address != nullptr && *local_address_length >= sizeof(sockaddr_in)) {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      std::memcpy(local_address, &local, sizeof(local));
      *local_address_length = sizeof(local);
    }
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

int send(SOCKET s, const char* buffer, int length, int flags) {
  int fd = Fd(s);
  if (fd < 0) return Fail(WSAENOTSOCK);
  if (length < 0 || (buffer == nullptr && length > 0) || flags != 0) return Fail(WSAEINVAL);
  int done = 0;
  while (done < length) {
    // Loops until every byte is sent, so the result is either length or an error. MSG_NOSIGNAL
    // makes a closed peer give EPIPE, reported as WSAECONNRESET, instead of raising SIGPIPE.
    ssize_t n = ::send(fd, buffer + done, static_cast<std::size_t>(length - done), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(WsaErrorFromErrno(errno));
    }
    done += static_cast<int>(n);
  }
  SetLastError(ERROR_SUCCESS);
  return done;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  int fd = Fd(s);
  if (fd < 0) return Fail(WSAENOTSOCK);
  if (length < 0 || (buffer == nullptr && length > 0) || flags != 0) return Fail(WSAEINVAL);
  for (;;) {
    // A single host recv: 0 means the peer closed, and a time-out set through SO_RCVTIMEO shows as
    // EAGAIN and so as WSAETIMEDOUT.
    ssize_t n = ::recv(fd, buffer, static_cast<std::size_t>(length), 0);
    if (n >= 0) {
      SetLastError(ERROR_SUCCESS);
      return static_cast<int>(n);
    }
    if (errno != EINTR) return Fail(WsaErrorFromErrno(errno));
  }
}

int shutdown(SOCKET s, int how) {
  int fd = Fd(s);
  if (fd < 0) return Fail(WSAENOTSOCK);
  int host_how = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : how == SD_BOTH ? SHUT_RDWR : -1;
  if (host_how < 0) return Fail(WSAEINVAL);
  if (::shutdown(fd, host_how) != 0) return Fail(WsaErrorFromErrno(errno));
  SetLastError(ERROR_SUCCESS);
  return 0;
}

int closesocket(SOCKET s) {
  int fd = Fd(s);
  if (fd < 0) return Fail(WSAENOTSOCK);
  // An EINTR from close is reported as success, and close is not retried.
  if (::close(fd) != 0 && errno != EINTR) return Fail(WsaErrorFromErrno(errno));
  SetLastError(ERROR_SUCCESS);
  return 0;
}

}  // namespace platform
