// Readiness of sockets, as Winsock's select reports it, for the descriptor
// sets that libcurl's curl_multi_fdset fills.
#pragma once

#include <sys/select.h>  // fd_set, FD_SETSIZE, timeval: the types of the call

constexpr int SOCKET_ERROR = -1;

namespace platform {

// Waits until a socket of one of the sets is ready or `timeout` has passed
// (null: no end); each set then holds only its ready sockets. Returns the
// number of ready sockets, 0 at the time-out, or SOCKET_ERROR with the last
// error set. The time-out is real time: it bounds a wait for network I/O,
// whose pace the machine's time scale does not change. An interruption by a
// host signal does not end the wait early.
int select(int nfds, fd_set* read_set, fd_set* write_set, fd_set* except_set, const timeval* timeout);

}  // namespace platform
