// Winsock: TCP sockets of the machine.
//
// A socket connects by name (WSAConnectByNameA), through the machine's
// "hosts" map and its loopback-only rule as net.h resolves them (a mapped
// name goes to its "127.0.0.1:port"; on a loopback-only machine an unmapped
// name is refused on loopback without a lookup), within the time-out given.
// send and recv block; SO_RCVTIMEO and SO_SNDTIMEO bound each call (in
// milliseconds, 0 = no limit) and a call that runs out fails with
// WSAETIMEDOUT. Time-outs are real time: they guard network I/O, whose pace
// the machine's time scale does not change. Failures set the thread's last
// error to a Winsock code (WSAGetLastError, GetLastError).
//
// The constants carry Winsock's values and names, which the host's own
// socket headers define differently: include this header before any of
// those (code above the layer includes none).
#pragma once

#if defined(SOL_SOCKET) || defined(AF_INET) || defined(SO_RCVTIMEO)
#error "platform/sockets.h must come before the host's socket headers"
#endif

#include <cstdint>

#include "platform/win_types.h"

namespace platform {

using SOCKET = std::uintptr_t;
constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
constexpr int SOCKET_ERROR = -1;

constexpr int AF_INET = 2;
constexpr int SOCK_STREAM = 1;
constexpr int IPPROTO_TCP = 6;

constexpr int SOL_SOCKET = 0xFFFF;
constexpr int SO_SNDBUF = 0x1001;
constexpr int SO_RCVBUF = 0x1002;
constexpr int SO_SNDTIMEO = 0x1005;
constexpr int SO_RCVTIMEO = 0x1006;

constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;

struct WSADATA {
  WORD wVersion = 0;
  WORD wHighVersion = 0;
  char szDescription[257] = {};
  char szSystemStatus[129] = {};
};

// Winsock's time-out of WSAConnectByNameA.
struct timeval {
  long tv_sec = 0;
  long tv_usec = 0;
};

constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

// Counted per process: sockets need one WSAStartup that has not been
// cleaned up (else WSANOTINITIALISED). Versions 2.0 to 2.2 are accepted;
// returns 0 or the error (WSAVERNOTSUPPORTED, 10092).
int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();
int WSAGetLastError();

// An IPv4 TCP socket (AF_INET, SOCK_STREAM, IPPROTO_TCP or 0); anything else
// fails with WSAEAFNOSUPPORT or WSAEPROTONOSUPPORT.
SOCKET socket(int af, int type, int protocol);
// SOL_SOCKET: SO_RCVBUF and SO_SNDBUF (an int), SO_RCVTIMEO and SO_SNDTIMEO
// (a DWORD of milliseconds). Others fail with WSAENOPROTOOPT.
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
// Connects to `node_name` at the decimal port `service_name`, waiting at
// most `timeout` (null: no limit; WSAETIMEDOUT when it runs out). The
// address arguments may be null; `reserved` must be. FALSE on failure.
BOOL WSAConnectByNameA(SOCKET s, const char* node_name, const char* service_name, DWORD* local_address_length,
                       void* local_address, DWORD* remote_address_length, void* remote_address,
                       const timeval* timeout, void* reserved);
// The bytes sent (all of them unless the time-out runs out first), or
// SOCKET_ERROR. A peer that has gone never raises a signal.
int send(SOCKET s, const char* buffer, int length, int flags);
// The bytes received (0: the peer closed its side), or SOCKET_ERROR.
int recv(SOCKET s, char* buffer, int length, int flags);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);

}  // namespace platform
