// Start-up clears the proxy variables a parent's environment hands down, in
// every spelling libcurl reads, so the installer's requests never go through
// them: the test binary started again with such a variable makes a request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/net/http_request.h"
#include "tests/support/child_process.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/temp_machine.h"

namespace {

TEST(ProxyPeer, Run) {
  const char* url = std::getenv("PROXY_PEER_URL");
  if (url == nullptr) GTEST_SKIP() << "runs only as a peer process";
  HttpResponse r = CurlPost(url, "{\"secret\":1}");
  std::printf("error %d\n", r.error_code);
  std::fflush(stdout);
}

TEST(ProxyTest, AParentsProxyVariablesDoNotReachTheRequests) {
  struct Case {
    const char* variable;
    const char* url;
  };
  // An address of loopback that nothing serves: direct, the request is
  // refused at once; through a proxy it would reach the proxy.
  const Case cases[] = {
      {"HTTPS_PROXY", "https://127.0.0.2:1/x"},
      {"https_proxy", "https://127.0.0.2:1/x"},
      {"http_proxy", "http://127.0.0.2:1/x"},
  };
  char self[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  for (const auto& c : cases) {
    testsupport::TempMachine machine;
    testsupport::TcpPeer proxy(testsupport::TcpPeer::Mode::kClose);
    testsupport::Child peer({self, "--gtest_filter=ProxyPeer.Run"},
                            {{"PROXY_PEER_URL", c.url},
                             {c.variable, "http://127.0.0.1:" + std::to_string(proxy.port())}});
    ASSERT_EQ(peer.Wait(), 0) << c.variable;
    EXPECT_EQ(proxy.Accepted(), 0u) << c.variable << " reached the proxy: " << proxy.Received();
    const auto lines = peer.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "error 7"), lines.end())  // CURLE_COULDNT_CONNECT
        << c.variable << ": " << testing::PrintToString(lines);
  }
}

}  // namespace
