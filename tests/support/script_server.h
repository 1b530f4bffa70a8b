// A loopback HTTP/1.1 server scripted per path for the downloader's tests:
// lengths or none, range support or none, redirects, throttled, stalled or
// dropped bodies, chunked bodies, bare-LF header lines. Logs every request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rilltest {

// Deterministic content: byte i of a pattern body.
char PatternByte(std::int64_t i);
std::string PatternBytes(std::int64_t from, std::int64_t count);

struct Route {
  std::string body;
  // When 0 or more, the body is `pattern_size` bytes of PatternByte.
  std::int64_t pattern_size = -1;
  bool send_length = true;        // Content-Length (else the close ends the body)
  bool chunked = false;           // Transfer-Encoding: chunked, no length
  std::string accept_ranges = "bytes";  // empty: no Accept-Ranges header
  bool honor_range = true;        // false: 200 with the full body
  bool wrong_range_start = false; // 206 that always starts at byte 0
  std::string content_md5;
  int head_status = 200;
  int get_status = 200;
  std::string redirect_to;        // non-empty: 302 to this URL
  std::string redirect_headers;   // raw header lines added to the 302
  bool bare_lf = false;           // header lines end with "\n" only
  std::int64_t rate = 0;          // bytes per second per connection, 0 unlimited
  std::int64_t stall_after = -1;  // stop sending after this many body bytes
  std::int64_t drop_after = -1;   // close the connection after this many
  int drop_times = -1;            // how many GET answers drop (-1: all)
  std::int64_t head_delay_ms = 0; // real delay before answering HEAD
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::string range;
};

class ScriptServer {
 public:
  ScriptServer();
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  void Set(const std::string& path, Route route);
  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  std::vector<LoggedRequest> Log() const;
  // Ends every stall (the stalled connections are then closed).
  void ReleaseStalls();
  // Bytes of body sent so far on all connections.
  std::int64_t BodyBytesSent() const { return body_bytes_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool Respond(int fd, const std::string& method, const std::string& path, const std::string& range);
  bool SendAll(int fd, const char* data, size_t n);
  bool Stopping() const { return stopping_.load(); }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> release_{false};
  std::atomic<std::int64_t> body_bytes_{0};
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> drops_done_;
  std::vector<LoggedRequest> log_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace rilltest
