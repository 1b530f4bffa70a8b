/*
 * Checks the machine's select on a host socket pair. With no data and a zero time-out nothing is
 * ready. After one byte is written, only the reading end remains in the rewritten read set. A
 * negative count fails with ERROR_INVALID_PARAMETER.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/socket_select.h"
#include "platform/win_error.h"

namespace {

TEST(SocketSelectTest, ReportsReadySocketsAndTimesOut) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  fd_set read_set;
  FD_ZERO(&read_set);
  FD_SET(pair[0], &read_set);
  timeval none{0, 0};
  EXPECT_EQ(platform::select(pair[0] + 1, &read_set, nullptr, nullptr, &none), 0);
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  FD_ZERO(&read_set);
  FD_SET(pair[0], &read_set);
  FD_SET(pair[1], &read_set);
  timeval wait{5, 0};
  EXPECT_EQ(platform::select(std::max(pair[0], pair[1]) + 1, &read_set, nullptr, nullptr, &wait), 1);
  EXPECT_TRUE(FD_ISSET(pair[0], &read_set));
  EXPECT_FALSE(FD_ISSET(pair[1], &read_set));
  EXPECT_EQ(platform::select(-1, nullptr, nullptr, nullptr, &none), SOCKET_ERROR);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
