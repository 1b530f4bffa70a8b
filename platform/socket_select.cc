#include "platform/socket_select.h"

#include <cerrno>

#include "platform/win_error.h"

namespace platform {

int select(int nfds, fd_set* read_set, fd_set* write_set, fd_set* except_set, const timeval* timeout) {
  if (nfds < 0 || nfds > FD_SETSIZE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return SOCKET_ERROR;
  }
  // The host updates the time-out to what is left, so a retry after an
  // interruption waits only for the rest. The sets are restored before it.
  timeval left{};
  if (timeout != nullptr) left = *timeout;
  fd_set r{}, w{}, e{};
  if (read_set != nullptr) r = *read_set;
  if (write_set != nullptr) w = *write_set;
  if (except_set != nullptr) e = *except_set;
  for (;;) {
    int n = ::select(nfds, read_set, write_set, except_set, timeout != nullptr ? &left : nullptr);
    if (n >= 0) return n;
    if (errno != EINTR) {
      SetLastError(Win32ErrorFromErrno(errno));
      return SOCKET_ERROR;
    }
    if (read_set != nullptr) *read_set = r;
    if (write_set != nullptr) *write_set = w;
    if (except_set != nullptr) *except_set = e;
  }
}

}  // namespace platform
