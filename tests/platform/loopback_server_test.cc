// The loopback peers the network tests stand on: the server records what it
// is sent and serves ranges, and the test authority's certificates verify
// for every name they were issued for.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/net.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_machine.h"
#include "tests/support/test_ca.h"

namespace {

using testsupport::LoopbackServer;

// curl write callback: appends size*n bytes to the std::string given as write data and returns
// that count; curl ends the transfer with a write error if a callback returns less.
size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// code is curl's result of the transfer; status is the HTTP response code, left at 0 when no
// response arrived; body is the collected content.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// One transfer on a fresh easy handle, with the machine's settings from PrepareCurl applied before
// the test's own options. Every request carries an X-Test header so the server's record of headers
// can be checked. POST sends the body with an explicit size, and HEAD asks for no body. The handle
// and the header list are freed before returning, so the Reply holds only its own copies.
Reply Send(const std::string& url, const std::string& method = "GET", const std::string& body = "",
           const std::string& range = "") {
  Reply r;
  CURL* h = curl_easy_init();
  platform::PrepareCurl(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  // Bounds a stalled server, so a test fails instead of hanging.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
  curl_slist* headers = curl_slist_append(nullptr, "X-Test: yes");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  }
  // An empty range sends no Range header at all; the first range case relies on this for its 200
  // and its empty recorded range.
  if (!range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  r.code = curl_easy_perform(h);
  // Read even after a failed transfer; it then stays 0.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return r;
}

// The machine comes from MachineTest. SetUp registers both handlers before Start; /file serves the
// ten bytes that the range cases cut from.
class LoopbackServerTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    server_.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0123456789", "application/octet-stream");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("got " + req.body, "text/plain");
    });
    server_.Start();
  }
  LoopbackServer server_;
};

TEST_F(LoopbackServerTest, RecordsWhatEachRequestCarried) {
  // The query string stays in target but not in path, and its parameters are split out into
  // params.
  auto r = Send(server_.Url("/echo?a=1&b=two"), "POST", "payload");
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, "got payload");
  ASSERT_EQ(server_.RequestCount(), 1u);
  auto req = server_.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/echo");
  EXPECT_EQ(req.target, "/echo?a=1&b=two");
  EXPECT_EQ(req.params.find("b")->second, "two");
  EXPECT_EQ(req.body, "payload");
  // Header lookup ignores case: "x-test" finds the X-Test header that Send adds, and an absent
  // header reads as empty.
  EXPECT_EQ(req.Header("x-test"), "yes");
  EXPECT_EQ(req.Header("Range"), "");
  EXPECT_TRUE(req.ranges.empty());
  server_.ClearRequests();
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(LoopbackServerTest, ServesRangesOfTheContent) {
  struct Case {
    const char* range;
    long status;
    const char* body;
  };
  // Over the content "0123456789": "2-4" is inclusive and gives bytes 2 to 4, "234"; "7-" runs to
  // the end, "789"; "50-60" starts past the last byte (9), so the server answers 416.
  const Case cases[] = {
      {"", 200, "0123456789"},
      {"2-4", 206, "234"},
      {"7-", 206, "789"},
      {"50-60", 416, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    server_.ClearRequests();
    auto r = Send(server_.Url("/file"), "GET", "", c.range);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.status);
    // The body of a 416 is not compared.
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body);
    }
    ASSERT_EQ(server_.RequestCount(), 1u);
    auto req = server_.Requests()[0];
    // The record keeps the header as curl sent it, with its "bytes=" prefix, and is empty when no
    // range was sent.
    EXPECT_EQ(req.range, *c.range ? std::string("bytes=") + c.range : std::string());
  }
  server_.ClearRequests();
  // The parsed form holds inclusive pairs: "2-4" becomes (2, 4).
  Send(server_.Url("/file"), "GET", "", "2-4");
  auto req = server_.Requests().at(0);
  ASSERT_EQ(req.ranges.size(), 1u);
  EXPECT_EQ(req.ranges[0].first, 2);
  EXPECT_EQ(req.ranges[0].second, 4);
}

TEST_F(LoopbackServerTest, UnhandledPathsAre404AndHandlersMayComeLater) {
  EXPECT_EQ(Send(server_.Url("/late")).status, 404);
  // The pattern is a regular expression, so "." matches the "t" of /late. It is registered after
  // Start, and the next request already reaches it.
  server_.Get("/la.e", [](const httplib::Request&, httplib::Response& res) { res.set_content("now", "text/plain"); });
  auto r = Send(server_.Url("/late"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "now");
  EXPECT_EQ(Send(server_.Url("/late/more")).status, 404);  // the pattern matches the whole path
  EXPECT_EQ(Send(server_.Url("/file"), "HEAD").status, 200);
  // Four requests are recorded, among them the first 404 and the 404 for /late/more, so unmatched
  // requests are counted too.
  EXPECT_EQ(server_.RequestCount(), 4u);
  EXPECT_EQ(server_.Requests()[3].method, "HEAD");
}

TEST_F(LoopbackServerTest, WaitsForARequestFromAnotherThread) {
  // No client has sent anything, so waiting 1 ms for one request returns false.
  EXPECT_FALSE(server_.WaitForRequests(1, std::chrono::milliseconds(1)));
  // The request comes from another thread while this one waits. The join follows the wait, so the
  // thread has ended before the server is destroyed.
  std::thread client([&] { Send(server_.Url("/file")); });
  EXPECT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(20)));
  client.join();
}

TEST(LoopbackServerStopTest, StopReleasesAHandlerThatWatchesForIt) {
  testsupport::TempMachine machine;
  LoopbackServer server;
  // The handler loops until the server reports it is stopping, so the request stays open until
  // Stop; only then is 503 set.
  server.Get("/stall", [&server](const httplib::Request&, httplib::Response& res) {
    while (!server.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    res.status = 503;
  });
  server.Start();
  std::thread client([&] { Send(server.Url("/stall")); });
  // Waiting for the recorded request makes sure the handler is running before Stop is called.
  ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(20)));
  server.Stop();
  client.join();
  server.Stop();  // again: nothing happens
  // After Stop nothing accepts on the port, so curl reports that it could not connect.
  EXPECT_EQ(Send(server.Url("/stall")).code, CURLE_COULDNT_CONNECT);
}

TEST(TestCaTest, ServerCertificateVerifiesForEachOfItsNames) {
  testsupport::TempMachine machine;
  testsupport::TestCa ca;
  // One certificate names a DNS name, localhost and an IP literal; each is fetched below by that
  // name.
  LoopbackServer server(ca.IssueServer({"svc.example.test", "localhost", "127.0.0.1"}));
  server.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.Start();
  // The machine trusts the test authority, and the mapped name leads to the server's port.
  machine.TrustCertificate(ca.cert_pem());
  machine.MapHost("svc.example.test", server.port());
  for (const std::string host : {"svc.example.test", "localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto r = Send(server.Url("/x", host));
    EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.body, "ok");
  }
  // Issuing with no names throws, and so does building a server from text that is not PEM.
  EXPECT_THROW(ca.IssueServer({}), std::runtime_error);
  EXPECT_THROW(LoopbackServer(testsupport::CertificateAndKey{"not pem", "not pem"}), std::runtime_error);
}

}  // namespace
