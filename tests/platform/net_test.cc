/*
 * Tests the curl setup that PrepareCurl gives a handle on the staged machine. Hosts mapped in
 * machine.json reach loopback servers under their own names, certificates are verified against the
 * machine's bundle whatever the caller set, and redirects are held to http and https with no fall
 * from https to clear. Fetch and FetchFollowing each run one transfer on a fresh handle and report
 * curl's code, the status and the body. The NetTest fixture starts an HTTPS server with a
 * certificate of the trusted ca_ and maps svc.example.test to it, while stranger_ issues
 * certificates the machine does not trust. MapEndpoint is also tested directly, trust-store making
 * is counted through TrustStoresMade, and one test runs a separate probe process.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "platform/net.h"
#include "tests/support/loopback_server.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"
#include "tests/support/test_ca.h"

namespace {

using testsupport::LoopbackServer;
using testsupport::TempMachine;
using testsupport::TestCa;

// handle points at the live easy handle only during the transfer, so the write callback can
// inspect its connection.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  bool resumed = false;  // the TLS session was one of an earlier connection
  CURL* handle = nullptr;
};

// The body into a Fetched, noting whether its connection resumed a session
// (the connection is the handle's only while the transfer runs).
size_t CollectNotingTls(char* data, size_t size, size_t n, void* out) {
  // The write data here is the whole Fetched, not the body string.
  auto* f = static_cast<Fetched*>(out);
  curl_tlssessioninfo* tls = nullptr;
  // Only an OpenSSL SSL object is inspected. With no TLS object, as on plain http, resumed stays
  // false; the last chunk received decides the value.
  if (curl_easy_getinfo(f->handle, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
      tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals != nullptr) {
    f->resumed = SSL_session_reused(static_cast<SSL*>(tls->internals)) == 1;
  }
  f->body.append(data, size * n);
  return size * n;
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One GET through PrepareCurl. `before` runs on the handle before
// PrepareCurl, as a caller's earlier settings would.
Fetched Fetch(const std::string& url, const std::function<void(CURL*)>& before = nullptr) {
  // If PrepareCurl fails, no transfer runs: code holds its error and status stays 0. The handle is
  // cleaned up either way.
  Fetched f;
  CURL* h = curl_easy_init();
  // Runs before PrepareCurl, so PrepareCurl sees the caller's settings and may override them, as
  // the verification test checks.
  if (before) before(h);
  f.code = platform::PrepareCurl(h);
  if (f.code == CURLE_OK) {
    f.handle = h;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectNotingTls);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &f);
    // Connecting is bounded to 5 s and the whole transfer to 20 s, so a dead peer fails the test
    // instead of hanging it.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
    f.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  }
  curl_easy_cleanup(h);
  return f;
}

// One GET through the form of PrepareCurl that takes the URL, following
// redirects.
Fetched FetchFollowing(const std::string& url) {
  Fetched f;
  CURL* h = curl_easy_init();
  // This form sets the URL itself; following redirects is switched on afterwards, under the limits
  // it sets.
  f.code = platform::PrepareCurl(h, url);
  if (f.code == CURLE_OK) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
    f.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  }
  curl_easy_cleanup(h);
  return f;
}

void ServeHello(LoopbackServer& server, const std::string& text = "hello") {
  // The text is captured by value, because the handler outlives this call.
  server.Get("/x", [text](const httplib::Request&, httplib::Response& res) { res.set_content(text, "text/plain"); });
}

// A machine that trusts `ca` and maps svc.example.test to an HTTPS server
// with a certificate of that authority.
class NetTest : public ::testing::Test {
 protected:
  // The port is known only after Start, so the mapping follows it; the authority is trusted before
  // any test body fetches.
  void SetUp() override {
    ServeHello(server_);
    server_.Start();
    machine_.TrustCertificate(ca_.cert_pem());
    machine_.MapHost("svc.example.test", server_.port());
  }

  // A started HTTPS server for `host`, with a certificate of an authority
  // the machine does not trust, mapped on the machine.
  std::unique_ptr<LoopbackServer> StartStranger(const std::string& host) {
    // The certificate names the requested host, so only its authority differs from the trusted
    // server's.
    auto server = std::make_unique<LoopbackServer>(stranger_.IssueServer({host}));
    ServeHello(*server);
    server->Start();
    machine_.MapHost(host, server->port());
    return server;
  }

  // Members are built in declaration order: ca_ exists before server_ asks it for a certificate,
  // and machine_ is built first and destroyed last.
  TempMachine machine_;
  TestCa ca_;
  TestCa stranger_{"Stranger CA"};
  LoopbackServer server_{ca_.IssueServer({"svc.example.test", "localhost", "127.0.0.1"})};
};

TEST_F(NetTest, MappedHostReachesTheLoopbackServerWithItsOwnName) {
  // The request arrives over TLS with its own name in the Host header.
  auto f = Fetch("https://svc.example.test/x");
  ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "hello");
  ASSERT_EQ(server_.RequestCount(), 1u);
  auto req = server_.Requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/x");
  EXPECT_EQ(req.Header("Host"), "svc.example.test");
  EXPECT_TRUE(req.tls);
}

TEST_F(NetTest, EveryPortAndAnyCaseOfTheHostIsMapped) {
  // The port in the URL does not affect the mapping: 8443 still reaches the server's port, the
  // host matches in any case, and the query passes through.
  auto f = Fetch("https://SVC.Example.Test:8443/x?a=1");
  ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
  EXPECT_EQ(f.body, "hello");
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].target, "/x?a=1");
}

TEST_F(NetTest, VerificationIsOnWhateverTheCallerSetBefore) {
  auto untrusted = StartStranger("svc.example.test");
  // The caller switches verification off, yet the stranger's certificate is refused; the handshake
  // fails before any HTTP request, so the server records none.
  auto f = Fetch("https://svc.example.test/x", [](CURL* h) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  });
  EXPECT_EQ(f.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(f.code);
  EXPECT_EQ(untrusted->RequestCount(), 0u);
}

TEST_F(NetTest, CertificateOfAnUntrustedAuthorityIsRefused) {
  auto untrusted = StartStranger("svc.example.test");
  auto f = Fetch("https://svc.example.test/x");
  EXPECT_EQ(f.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(f.code);
  EXPECT_EQ(untrusted->RequestCount(), 0u);
}

TEST_F(NetTest, CertificateForAnotherHostIsRefused) {
  LoopbackServer other(ca_.IssueServer({"other.example.test", "127.0.0.1"}));
  ServeHello(other);
  other.Start();
  machine_.MapHost("svc.example.test", other.port());
  auto f = Fetch("https://svc.example.test/x");
  EXPECT_EQ(f.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(f.code);
  EXPECT_EQ(other.RequestCount(), 0u);
}

TEST_F(NetTest, MachineWithoutTheAuthorityRefusesTheServer) {
  // Without ca_bundle the machine trusts no authority, so the fixture's own server is refused.
  machine_.Update([](nlohmann::json& j) { j.erase("ca_bundle"); });
  auto f = Fetch("https://svc.example.test/x");
  EXPECT_EQ(f.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(f.code);
}

TEST_F(NetTest, AHandlePreparedBeforeTheMachineChangesKeepsWorking) {
  // Prepared while svc.example.test still maps to the first server. After the remap a fresh handle
  // reaches the second, while this one still reaches the first and reads "hello".
  CURL* early = curl_easy_init();
  ASSERT_EQ(platform::PrepareCurl(early), CURLE_OK);

  LoopbackServer second(ca_.IssueServer({"svc.example.test"}));
  ServeHello(second, "second");
  second.Start();
  machine_.MapHost("svc.example.test", second.port());
  EXPECT_EQ(Fetch("https://svc.example.test/x").body, "second");

  std::string body;
  curl_easy_setopt(early, CURLOPT_URL, "https://svc.example.test/x");
  curl_easy_setopt(early, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(early, CURLOPT_WRITEDATA, &body);
  EXPECT_EQ(curl_easy_perform(early), CURLE_OK);
  EXPECT_EQ(body, "hello");
  curl_easy_cleanup(early);
}

TEST_F(NetTest, MappedHostsBypassTheProxyOfTheEnvironment) {
  // A proxy on a closed loopback port: a request that went there would fail.
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  auto f = Fetch("https://svc.example.test/x");
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
  EXPECT_EQ(f.body, "hello");
}

// The trust store is parsed once and TLS sessions are shared between
// handles; neither makes anything pass that a fresh handle would refuse.
TEST_F(NetTest, LaterConnectionsResumeTheSessionAndVerificationStaysWhole) {
  auto first = Fetch("https://svc.example.test/x");
  ASSERT_EQ(first.code, CURLE_OK) << curl_easy_strerror(first.code);
  // The first connection makes a full handshake; the second, on a new handle, resumes its session.
  EXPECT_FALSE(first.resumed);
  auto second = Fetch("https://svc.example.test/x");
  ASSERT_EQ(second.code, CURLE_OK) << curl_easy_strerror(second.code);
  EXPECT_TRUE(second.resumed) << "a new connection with the session of the first";

  // Under the same settings, beside the resumable session: a server whose
  // certificate names another host, and one of an authority nobody trusts.
  LoopbackServer misnamed(ca_.IssueServer({"other.example.test"}));
  ServeHello(misnamed);
  misnamed.Start();
  LoopbackServer untrusted(stranger_.IssueServer({"bad.example.test"}));
  ServeHello(untrusted);
  untrusted.Start();
  // Mapped by writing host:port entries into hosts directly.
  machine_.Update([&](nlohmann::json& j) {
    j["hosts"]["misnamed.example.test"] = "127.0.0.1:" + std::to_string(misnamed.port());
    j["hosts"]["bad.example.test"] = "127.0.0.1:" + std::to_string(untrusted.port());
  });
  // A successful fetch just before leaves a resumable session beside the refused attempts.
  ASSERT_EQ(Fetch("https://svc.example.test/x").code, CURLE_OK);
  // Two rounds, so nothing kept from a refused attempt can make the second one pass.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Fetch("https://misnamed.example.test/x").code, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(Fetch("https://bad.example.test/x").code, CURLE_PEER_FAILED_VERIFICATION);
  }
  EXPECT_EQ(misnamed.RequestCount(), 0u);
  EXPECT_EQ(untrusted.RequestCount(), 0u);
}

// The trust store is made when the first TLS connection needs it, once per
// configuration: plain HTTP never makes it, and a plain transfer redirected
// to https makes it then and verifies the server as any TLS connection does.
TEST_F(NetTest, TheTrustStoreIsMadeByTheFirstTlsConnectionAndStillVerifies) {
  LoopbackServer plain;
  ServeHello(plain, "clear");
  plain.Get("/to-trusted", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://svc.example.test/x", 302);
  });
  plain.Get("/to-stranger", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://bad.example.test/x", 302);
  });
  plain.Start();
  machine_.MapHost("plain.example.test", plain.port());
  auto untrusted = StartStranger("bad.example.test");
  // Later counts are compared with this one, so stores made by earlier tests do not matter.
  const int before = platform::TrustStoresMade();

  for (int i = 0; i < 2; ++i) {
    auto clear = Fetch("http://plain.example.test/x");
    ASSERT_EQ(clear.code, CURLE_OK) << curl_easy_strerror(clear.code);
    EXPECT_EQ(clear.body, "clear");
  }
  // Two plain transfers have not changed the count.
  EXPECT_EQ(platform::TrustStoresMade(), before) << "plain HTTP made a trust store";

  // The redirect from clear to https makes the store now, and the stranger's certificate is still
  // refused before any request reaches it.
  auto refused = FetchFollowing("http://plain.example.test/to-stranger");
  EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(refused.code);
  EXPECT_EQ(untrusted->RequestCount(), 0u);
  EXPECT_EQ(platform::TrustStoresMade(), before + 1);
  auto trusted = FetchFollowing("http://plain.example.test/to-trusted");
  ASSERT_EQ(trusted.code, CURLE_OK) << curl_easy_strerror(trusted.code);
  EXPECT_EQ(trusted.body, "hello");
  EXPECT_EQ(Fetch("https://svc.example.test/x").code, CURLE_OK);
  // Further TLS connections reuse that store, so the count rose only once.
  EXPECT_EQ(platform::TrustStoresMade(), before + 1) << "made once per configuration";
}

TEST_F(NetTest, TrustStoreHoldsTheMachinesAuthority) {
  // The store's PEM text contains the authority's certificate verbatim.
  std::string pem = platform::TrustStorePem();
  EXPECT_NE(pem.find(ca_.cert_pem()), std::string::npos);
}

TEST(NetPlainTest, PlainHttpOfAMappedHostReachesTheServer) {
  TempMachine machine;
  LoopbackServer server;
  ServeHello(server);
  server.Start();
  machine.MapHost("svc.example.test", server.port());
  // The port 8080 stays in the Host header even though the mapping sends the connection to the
  // server's own port.
  auto f = Fetch("http://svc.example.test:8080/x");
  ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
  EXPECT_EQ(f.body, "hello");
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Host"), "svc.example.test:8080");
  EXPECT_FALSE(server.Requests()[0].tls);
}

TEST(NetBundleTest, EveryFormOfTheBundleIsTrusted) {
  TestCa ca;
  LoopbackServer server(ca.IssueServer({"svc.example.test"}));
  ServeHello(server);
  server.Start();
  TempMachine machine;
  machine.MapHost("svc.example.test", server.port());
  // Writes the authority's certificate into the machine root, where the relative form finds it.
  std::ofstream(machine.root() / "ca.pem") << ca.cert_pem();
  std::string absolute = (machine.root() / "ca.pem").string();

  struct Case {
    const char* what;
    nlohmann::json bundle;
    CURLcode expected;
  };
  // Each case replaces ca_bundle: PEM text, a relative or absolute path, or a list, whose missing
  // entry does not stop the other from loading. A missing file or a number trusts nothing.
  const Case cases[] = {
      {"PEM text", ca.cert_pem(), CURLE_OK},
      {"relative path", "ca.pem", CURLE_OK},
      {"absolute path", absolute, CURLE_OK},
      {"list", nlohmann::json::array({"missing.pem", "ca.pem"}), CURLE_OK},
      {"missing file", "missing.pem", CURLE_PEER_FAILED_VERIFICATION},
      {"not a certificate", 42, CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine.Update([&](nlohmann::json& j) { j["ca_bundle"] = c.bundle; });
    EXPECT_EQ(Fetch("https://svc.example.test/x").code, c.expected);
  }
}

TEST(MapEndpointTest, MapsListedHostsAndLeavesOthersAlone) {
  TempMachine machine;
  machine.Update([](nlohmann::json& j) {
    // With loopback_only off, unmapped hosts come back unchanged instead of being sent to local
    // port 9.
    j["loopback_only"] = false;
    j["hosts"] = {{"svc.example.test", "127.0.0.1:4000"},
                  {"Report.Example.Test", "127.0.0.1"},
                  {"port-zero.test", "127.0.0.1:0"},
                  {"port-high.test", "127.0.0.1:70000"},
                  {"port-text.test", "127.0.0.1:80x"},
                  {"empty-target.test", ""},
                  {"", "127.0.0.1:4001"},
                  {"a,b.test", "127.0.0.1:4002"},
                  {"number.test", 4003}};
  });
  struct Case {
    const char* host;
    int port;
    const char* want_host;
    int want_port;
  };
  // Host match ignores case and a trailing dot, and does not reach parent or child names. An entry
  // with port 0, 70000 or "80x", an empty target or key, a key with a comma, or a target that is a
  // number maps nothing.
  const Case cases[] = {
      {"svc.example.test", 443, "127.0.0.1", 4000},
      {"SVC.EXAMPLE.TEST", 80, "127.0.0.1", 4000},
      {"svc.example.test.", 80, "127.0.0.1", 4000},
      {"report.example.test", 9000, "127.0.0.1", 9000},  // no port: keeps the one asked for
      {"other.example.test", 443, "other.example.test", 443},
      {"example.test", 443, "example.test", 443},
      {"port-zero.test", 443, "port-zero.test", 443},
      {"port-high.test", 443, "port-high.test", 443},
      {"port-text.test", 443, "port-text.test", 443},
      {"empty-target.test", 443, "empty-target.test", 443},
      {"", 443, "", 443},
      {"a,b.test", 443, "a,b.test", 443},
      {"number.test", 443, "number.test", 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto e = platform::MapEndpoint(c.host, c.port);
    EXPECT_EQ(e.host, c.want_host);
    EXPECT_EQ(e.port, c.want_port);
  }
}

// A loopback-only machine (every test machine) sends nothing past loopback:
// an unmapped host is refused on a local port without a name lookup, while
// mapped hosts and loopback addresses reach their servers.
TEST_F(NetTest, OnALoopbackOnlyMachineUnmappedHostsAreRefusedWithoutALookup) {
  // Test machines are loopback-only unless a test turns it off.
  ASSERT_TRUE(machine_.config().value("loopback_only", false));
  auto unmapped = Fetch("https://unmapped.example.test/x");
  EXPECT_EQ(unmapped.code, CURLE_COULDNT_CONNECT) << curl_easy_strerror(unmapped.code);
  auto plain = Fetch("http://unmapped.example.test:8080/x");
  EXPECT_EQ(plain.code, CURLE_COULDNT_CONNECT) << curl_easy_strerror(plain.code);
  EXPECT_EQ(Fetch("https://svc.example.test/x").code, CURLE_OK);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto f = Fetch(std::string("https://") + host + ":" + std::to_string(server_.port()) + "/x");
    EXPECT_EQ(f.code, CURLE_OK) << host << ": " << curl_easy_strerror(f.code);
  }
  EXPECT_EQ(server_.RequestCount(), 3u);

  // Loopback addresses, "::1" among them, keep the port asked for; a mapped host goes to its
  // server's port.
  const struct {
    const char* host;
    const char* want_host;
    int want_port;
  } cases[] = {{"unmapped.example.test", "127.0.0.1", 9},
               {"svc.example.test", "127.0.0.1", server_.port()},
               {"127.0.0.1", "127.0.0.1", 4444},
               {"localhost", "localhost", 4444},
               {"::1", "::1", 4444}};
  for (const auto& c : cases) {
    auto e = platform::MapEndpoint(c.host, 4444);
    EXPECT_EQ(e.host, c.want_host) << c.host;
    EXPECT_EQ(e.port, c.want_port) << c.host;
  }
}

TEST(MapEndpointTest, MappedEndpointReachesTheServerOverAPlainSocket) {
  TempMachine machine;
  LoopbackServer server;
  ServeHello(server);
  server.Start();
  machine.MapHost("collector.example.test", server.port());
  auto e = platform::MapEndpoint("collector.example.test", 9999);
  ASSERT_EQ(e.host, "127.0.0.1");
  ASSERT_EQ(e.port, server.port());

  // A raw socket to the mapped endpoint shows that the result is usable without curl. Connection:
  // close makes the server end the stream, so the read loop stops at end of file.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(e.port));
  ASSERT_EQ(::inet_pton(AF_INET, e.host.c_str(), &addr.sin_addr), 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::string request = "GET /x HTTP/1.1\r\nHost: collector.example.test\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_NE(reply.find("200"), std::string::npos);
  EXPECT_NE(reply.find("hello"), std::string::npos);
}

TEST(PrepareCurlTest, NullHandleIsABadArgument) {
  TempMachine machine;
  // A null handle is refused with CURLE_BAD_FUNCTION_ARGUMENT.
  EXPECT_EQ(platform::PrepareCurl(nullptr), CURLE_BAD_FUNCTION_ARGUMENT);
}

}  // namespace

namespace {

// The form of PrepareCurl that takes the URL limits where redirects go: a
// transfer that starts on https stays on https; one that starts in clear may
// move to https, or stay in clear.
TEST_F(NetTest, ATransferThatStartsOnHttpsNeverContinuesInClear) {
  LoopbackServer plain;
  ServeHello(plain, "clear");
  plain.Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/x", 302); });
  plain.Get("/up", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://svc.example.test/x", 302);
  });
  plain.Start();
  machine_.MapHost("plain.example.test", plain.port());
  server_.Get("/down", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://plain.example.test/x", 307);
  });
  auto fetch = FetchFollowing;
  // The scheme matches in any case: the 307 from https to http fails as an unsupported protocol,
  // and the clear server is never reached.
  for (const char* url : {"https://svc.example.test/down", "HTTPS://svc.example.test/down"}) {
    Fetched down = fetch(url);
    EXPECT_EQ(down.code, CURLE_UNSUPPORTED_PROTOCOL) << url;
    EXPECT_EQ(plain.RequestCount(), 0u) << url;
  }
  // A relative redirect within clear is followed, and so is one from clear up to https.
  Fetched hop = fetch("http://plain.example.test/hop");
  EXPECT_EQ(hop.code, CURLE_OK);
  EXPECT_EQ(hop.body, "clear");
  Fetched up = fetch("http://plain.example.test/up");
  EXPECT_EQ(up.code, CURLE_OK);
  EXPECT_EQ(up.body, "hello");
  // Only http and https are spoken at all.
  EXPECT_EQ(fetch("ftp://plain.example.test/x").code, CURLE_UNSUPPORTED_PROTOCOL);
}

// A process that makes its trust store ahead: a fetch that comes before the
// store is made waits for it and verifies the same way, and a process that
// ends while the store is in the making ends cleanly.
TEST_F(NetTest, AStoreMadeAheadVerifiesTheSameAndAnEarlyEndIsClean) {
  auto untrusted = StartStranger("other.example.test");
  // Runs the probe as its own process with "fetch-ahead" and the arguments. Its output is curl's
  // code, a space, then the body.
  auto run = [](const std::string& args, std::string* out) {
    return testsupport::RunPlatformProbe("fetch-ahead " + args, out);
  };
  std::string trusted;
  EXPECT_EQ(run("https://svc.example.test/x", &trusted), 0);
  EXPECT_EQ(trusted, "0 hello");
  std::string refused;
  EXPECT_EQ(run("https://other.example.test/x", &refused), 0);
  // A refusal prints the verification code with an empty body.
  EXPECT_EQ(refused, std::to_string(CURLE_PEER_FAILED_VERIFICATION) + " ");
  EXPECT_EQ(untrusted->RequestCount(), 0u);
  // With "exit" the process ends while its store may still be in the making. Three runs must each
  // exit 0 and print nothing.
  for (int i = 0; i < 3; ++i) {
    std::string ended;
    EXPECT_EQ(run("https://svc.example.test/x exit", &ended), 0) << ended;
    EXPECT_EQ(ended, "");
  }
}

}  // namespace
