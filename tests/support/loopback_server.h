// A loopback HTTP or HTTPS server for tests, over cpp-httplib.
//
//   testsupport::TempMachine machine;
//   testsupport::TestCa ca;
//   testsupport::LoopbackServer server(ca.IssueServer({"svc.example.test"}));
//   server.Get("/x", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("hello", "text/plain");
//   });
//   server.Start();                                  // 127.0.0.1, free port
//   machine.TrustCertificate(ca.cert_pem());
//   machine.MapHost("svc.example.test", server.port());
//   ... the code under test fetches https://svc.example.test/x ...
//   ASSERT_EQ(server.RequestCount(), 1u);
//   EXPECT_EQ(server.Requests()[0].Header("Host"), "svc.example.test");
//
// The server binds 127.0.0.1 only, on a port the kernel picks, and serves on
// its own thread (with cpp-httplib's worker pool) from Start until Stop or
// destruction. Handlers may be added at any time, also while it runs: a
// request goes to the first handler, in the order added, whose method matches
// and whose pattern (an ECMAScript regular expression) matches the whole path
// (without the query); HEAD falls back to the GET handlers; a request no
// handler takes is answered 404. A handler that leaves the status unset lets
// the server answer a Range request with 206 and the requested slice of the
// content it set (416 for a range outside it), as a file server would.
//
// Every request is recorded before its handler runs (method, path, target,
// headers, body, Range), so a test can assert on what the peer sent and wait
// for a request that it expects. A handler that blocks (a stalled peer) should
// watch stopping() so that Stop does not wait for it.
#pragma once

#include <httplib.h>
// httplib brings in <arpa/nameser.h>, whose DELETE macro would rename the
// layer's access right of that name in every header included after this one.
#ifdef DELETE
#undef DELETE
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_ca.h"

namespace testsupport {

struct RecordedRequest {
  std::string method;   // "GET", "POST", ...
  std::string path;     // "/x" (decoded, without the query)
  std::string target;   // "/x?a=1" as sent
  httplib::Params params;  // the query's parameters
  httplib::Headers headers;  // names compare case-insensitively
  std::string body;
  std::string range;       // the raw Range header, empty when none was sent
  httplib::Ranges ranges;  // the parsed Range: {first, last}, -1 for an open end
  bool tls = false;

  // The first value of a header, empty when absent.
  std::string Header(const std::string& name) const;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // A plain HTTP server.
  LoopbackServer();
  // An HTTPS server presenting `certificate` (for instance one issued by a
  // TestCa). Throws std::runtime_error when the PEM texts do not load.
  explicit LoopbackServer(const CertificateAndKey& certificate);
  ~LoopbackServer();  // stops the server
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void On(const std::string& method, const std::string& path_pattern, Handler handler);
  void Get(const std::string& path_pattern, Handler handler) { On("GET", path_pattern, std::move(handler)); }
  void Post(const std::string& path_pattern, Handler handler) { On("POST", path_pattern, std::move(handler)); }
  void Put(const std::string& path_pattern, Handler handler) { On("PUT", path_pattern, std::move(handler)); }

  // Binds 127.0.0.1 on a free port and starts serving; returns the port.
  // Throws std::runtime_error when it cannot bind or is started twice.
  int Start();
  // Stops accepting, closes the listening socket and joins the serving
  // thread. Idle keep-alive connections delay it by at most a second.
  // Safe to call more than once.
  void Stop();

  int port() const { return port_; }
  bool tls() const { return tls_; }
  bool stopping() const { return stopping_.load(); }

  // "http(s)://<host>:<port><path>".
  std::string Url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  // Waits (without polling) until at least `count` requests have arrived;
  // false when the time runs out first.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  void ClearRequests();

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  void Install();
  void Dispatch(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> listen_done_{false};
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace testsupport
