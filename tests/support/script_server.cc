/*
 * Runs a loopback HTTP/1.1 server whose answer for each path comes from a Route given to Set. The
 * constructor binds a port and starts an accept thread. Each accepted connection gets its own
 * thread running Serve, which reads request heads, logs the method, target and Range, and passes
 * them to Respond. Respond writes headers and a body taken from the route's string or from the
 * repeating pattern table. Routes, drop counts, the log, open sockets and threads are guarded by
 * mu_, while stopping_, release_ and body_bytes_ are atomics read without it.
 */
#include "tests/support/script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <sstream>

namespace rilltest {

namespace {

// The pattern repeats every 65521 bytes (a prime, so no slice size lines up
// with it); a table makes filling large bodies cheap.
constexpr std::int64_t kPeriod = 65521;

// The table is built on the first call and every later call returns the same one. Each byte is the
// low 8 bits of a 32-bit state after one shift-and-xor round, so the content is identical on every
// run and in every process.
const std::string& PatternTable() {
  static const std::string table = [] {
    std::string t(static_cast<size_t>(kPeriod), '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : t) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x & 0xff);
    }
    return t;
  }();
  return table;
}

void FillPattern(std::int64_t from, char* out, std::int64_t count) {
  const std::string& t = PatternTable();
  while (count > 0) {
    // The copy wraps at the period. For example, from=65520 with count=3 copies 1 byte at offset
    // 65520, then 2 bytes from offset 0.
    std::int64_t at = from % kPeriod;
    std::int64_t n = std::min(count, kPeriod - at);
    std::memcpy(out, t.data() + at, static_cast<size_t>(n));
    out += n;
    from += n;
    count -= n;
  }
}

}  // namespace

// Matches FillPattern byte for byte, so a test can check any slice of a pattern body against it.
char PatternByte(std::int64_t i) { return PatternTable()[static_cast<size_t>(i % kPeriod)]; }

std::string PatternBytes(std::int64_t from, std::int64_t count) {
  std::string s(static_cast<size_t>(count), '\0');
  FillPattern(from, s.data(), count);
  return s;
}

namespace {

// Codes not listed here still get a status line, with the reason text "Status".
const char* StatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// Port 0 lets the kernel pick a free port, and getsockname reads the chosen one into port_ for
// Url. The accept thread starts last, after listen_fd_ and port_ are set.
ScriptServer::ScriptServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::listen(listen_fd_, 64);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. stopping_ ends every poll loop, release_ frees stalled bodies, and shutting
// down the listening socket wakes the accept poll. The accept thread is joined before the
// connections are shut down, so no new Serve thread can appear after the swap below.
ScriptServer::~ScriptServer() {
  stopping_ = true;
  release_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out under the lock and joined outside it. Each Serve takes mu_ before
    // it exits, so joining while holding mu_ would never finish.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void ScriptServer::Set(const std::string& path, Route route) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[path] = std::move(route);
  // Replacing a route resets its drop count, so drop_times counts from this call.
  drops_done_[path] = 0;
}

std::string ScriptServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<LoggedRequest> ScriptServer::Log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

void ScriptServer::ReleaseStalls() { release_ = true; }

void ScriptServer::AcceptLoop() {
  while (!Stopping()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long a stop request waits to be seen.
    int r = ::poll(&p, 1, 50);
    if (r <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard<std::mutex> lock(mu_);
    // This is checked again under the lock, so a connection accepted while stopping is closed
    // instead of getting a thread.
    if (Stopping()) {
      ::close(fd);
      break;
    }
    conn_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

bool ScriptServer::SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a peer that already closed into an error return instead of SIGPIPE. A
    // zero or negative result ends the send with false.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void ScriptServer::Serve(int fd) {
  std::string buffer;
  char chunk[8192];
  bool keep = true;
  while (keep && !Stopping()) {
    size_t end;
    // Bytes read past the blank line stay in buffer as the start of the next request on the same
    // connection.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (Stopping()) break;
      if (r <= 0) continue;
      ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) {
        keep = false;
        break;
      }
      buffer.append(chunk, static_cast<size_t>(n));
    }
    // end is still npos when the inner loop left because of Stopping.
    if (!keep || Stopping() || end == std::string::npos) break;
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    std::istringstream in(head);
    std::string method, target, version;
    in >> method >> target >> version;
    std::string range;
    std::string line;
    // Consumes the rest of the request line, so only header lines follow.
    std::getline(in, line);
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Header names are compared lowercased. Only Range is kept, with leading spaces removed.
      if (name == "range") {
        range = line.substr(colon + 1);
        while (!range.empty() && range.front() == ' ') range.erase(0, 1);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      log_.push_back({method, target, range});
    }
    // Respond returns false when the connection must close: a send failed, the body is
    // close-delimited, or the route dropped or stalled it.
    keep = Respond(fd, method, target, range);
  }
  ::shutdown(fd, SHUT_RDWR);
  // The fd is removed from conn_fds_ under the lock before it is closed, so the destructor only
  // shuts down descriptors that are still open.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = conn_fds_.begin(); it != conn_fds_.end(); ++it) {
    if (*it == fd) {
      conn_fds_.erase(it);
      break;
    }
  }
  ::close(fd);
}

bool ScriptServer::Respond(int fd, const std::string& method, const std::string& path, const std::string& range) {
  Route route;
  bool found = false;
  bool drop_now = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = routes_.find(path);
    if (it != routes_.end()) {
      // The route is copied, so a Set during this response does not change it.
      route = it->second;
      found = true;
      // Only GET answers can drop. With drop_times=2, the first two GETs drop and the third is
      // served whole; with -1, every GET drops.
      if (method == "GET" && route.drop_after >= 0 &&
          (route.drop_times < 0 || drops_done_[path] < route.drop_times)) {
        drop_now = true;
        ++drops_done_[path];
      }
    }
  }
  // bare_lf changes only header line ends. Chunk framing below always uses CRLF.
  const char* eol = (found && route.bare_lf) ? "\n" : "\r\n";
  auto status_line = [&](int code) { return "HTTP/1.1 " + std::to_string(code) + " " + StatusText(code) + eol; };
  if (!found) {
    std::string r = status_line(404) + "Content-Length: 0" + eol + eol;
    return SendAll(fd, r.data(), r.size());
  }
  // A redirect is checked before statuses and bodies, so those fields are ignored when redirect_to
  // is set.
  if (!route.redirect_to.empty()) {
    std::string r = status_line(302) + "Location: " + route.redirect_to + eol + route.redirect_headers +
                    "Content-Length: 0" + eol + eol;
    return SendAll(fd, r.data(), r.size());
  }
  const bool is_head = method == "HEAD";
  // The delay sleeps in 5 ms steps so the destructor is not held back by it.
  if (is_head && route.head_delay_ms > 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(route.head_delay_ms);
    while (!Stopping() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  int status = is_head ? route.head_status : route.get_status;
  const std::int64_t size =
      route.pattern_size >= 0 ? route.pattern_size : static_cast<std::int64_t>(route.body.size());
  // Any status other than 200 is sent with an empty body. 206 arises only from a served range
  // below.
  if (status != 200) {
    std::string r = status_line(status) + "Content-Length: 0" + eol + eol;
    return SendAll(fd, r.data(), r.size());
  }

  std::int64_t from = 0;
  std::int64_t to = size - 1;
  bool partial = false;
  // With "bytes=100-199" and size 1000, the result is from=100, to=199 and a 206. With
  // "bytes=100-", to becomes 999. An end past the body is cut to size-1.
  if (!is_head && !range.empty() && range.rfind("bytes=", 0) == 0 && (route.honor_range || route.wrong_range_start)) {
    std::string desc = range.substr(6);
    auto dash = desc.find('-');
    if (dash != std::string::npos) {
      from = std::stoll(desc.substr(0, dash));
      std::string end_text = desc.substr(dash + 1);
      to = end_text.empty() ? size - 1 : std::min<std::int64_t>(std::stoll(end_text), size - 1);
      partial = true;
      // With the range 100-199, the response claims "bytes 0-99/1000" and sends the first 100
      // bytes.
      if (route.wrong_range_start) {
        to = to - from;
        from = 0;
      }
    }
  }
  std::string h = status_line(partial ? 206 : 200);
  if (!route.accept_ranges.empty()) h += "Accept-Ranges: " + route.accept_ranges + eol;
  if (!route.content_md5.empty()) h += "Content-MD5: " + route.content_md5 + eol;
  std::int64_t count = to - from + 1;
  // A start beyond the end makes count negative, so it is held at 0.
  if (count < 0) count = 0;
  if (partial) {
    h += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size) + eol;
  }
  bool keep_alive = true;
  // The framing is chosen in this order: chunked, then Content-Length, then close. Without either
  // of the first two, the close marks the end of the body, so the connection cannot be reused.
  if (route.chunked) {
    h += std::string("Transfer-Encoding: chunked") + eol;
  } else if (route.send_length) {
    h += "Content-Length: " + std::to_string(count) + eol;
  } else {
    h += std::string("Connection: close") + eol;
    keep_alive = false;
  }
  h += eol;
  if (!SendAll(fd, h.data(), h.size())) return false;
  if (is_head) return keep_alive;

  // Each 20 ms tick sends rate/50 bytes, so 50 ticks make rate bytes per second. For example,
  // 100000 gives 2000-byte pieces. Any rate below 50 gives 1 byte per tick, which is 50 bytes per
  // second.
  const std::int64_t step = route.rate > 0 ? std::max<std::int64_t>(1, route.rate / 50) : 65536;
  std::int64_t sent = 0;
  std::string piece;
  auto next_tick = std::chrono::steady_clock::now();
  while (sent < count) {
    if (Stopping()) return false;
    if (drop_now && sent >= route.drop_after) return false;
    // release_ is never cleared, so after ReleaseStalls any later stall closes at once without
    // waiting.
    if (route.stall_after >= 0 && sent >= route.stall_after) {
      while (!Stopping() && !release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return false;
    }
    std::int64_t n = std::min(step, count - sent);
    if (drop_now) n = std::min(n, route.drop_after - sent);
    if (route.stall_after >= 0) n = std::min(n, route.stall_after - sent);
    // The offset is from+sent, so a range body equals PatternBytes(from, count).
    if (route.pattern_size >= 0) {
      piece.resize(static_cast<size_t>(n));
      FillPattern(from + sent, piece.data(), n);
    } else {
      piece = route.body.substr(static_cast<size_t>(from + sent), static_cast<size_t>(n));
    }
    if (route.chunked) {
      char len_line[32];
      // Chunk sizes are written in hexadecimal, as chunked encoding requires.
      std::snprintf(len_line, sizeof(len_line), "%llx\r\n", static_cast<unsigned long long>(n));
      if (!SendAll(fd, len_line, std::strlen(len_line))) return false;
    }
    if (!SendAll(fd, piece.data(), piece.size())) return false;
    if (route.chunked && !SendAll(fd, "\r\n", 2)) return false;
    sent += n;
    body_bytes_ += n;
    if (route.rate > 0) {
      // next_tick advances by a fixed 20 ms from the start, so time spent sending counts against
      // the tick instead of adding to it.
      next_tick += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next_tick);
    }
  }
  // The zero-size chunk ends a chunked body.
  if (route.chunked && !SendAll(fd, "0\r\n\r\n", 5)) return false;
  return keep_alive;
}

}  // namespace rilltest
