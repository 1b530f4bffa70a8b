#include "tools/vgateway/gateway.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/md5.h"
#include "common/net/service_hosts.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kLoggedPartBytes = 65536;
// How long a connection may stay silent before or within a request.
constexpr time_t kRequestReadSeconds = 5;
constexpr std::size_t kServerThreads = 64;
constexpr int kListenBacklog = 511;

// The server's threads, started as connections need them: a thread only
// when every one started so far is busy, up to `limit`; an idle one waits
// for the next task. (Most runs make a handful of connections; a thread
// costs its start-up, and more under a sanitizer.)
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(std::size_t limit) : limit_(limit) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(fn));
    if (idle_ < tasks_.size() && threads_.size() < limit_) {
      threads_.emplace_back([this] { Work(); });
    } else {
      wake_.notify_one();
    }
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      wake_.notify_all();
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      // Tasks queued before the stop still run, as with the library's pool.
      if (tasks_.empty()) return;
      auto fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const std::size_t limit_;
  std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;  // only added to before shutdown
  std::size_t idle_ = 0;              // threads waiting for a task
  bool stopping_ = false;
};

std::string ReadAll(const fs::path& p, bool* ok = nullptr) {
  std::ifstream in(p, std::ios::binary);
  if (ok != nullptr) *ok = static_cast<bool>(in);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A request path as a relative path under a folder; empty when it would
// leave the folder.
fs::path Inside(const std::string& path) {
  fs::path rel;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\\') != std::string::npos) return {};
    rel /= part;
  }
  return rel;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Gateway::Gateway(GatewayOptions options) : options_(std::move(options)) {
  if (options_.state.empty()) options_.state = options_.root;
  if (options_.log.empty()) options_.log = options_.state / "requests.jsonl";
  if (options_.fragment.empty()) options_.fragment = options_.state / "machine_fragment.json";
}

Gateway::~Gateway() { Stop(); }

int Gateway::Start() {
  fs::create_directories(options_.state);
  certificates_ = MakeGatewayCertificates({kServiceHostProduction, kServiceHostTest, kLogUploadHostProduction,
                                           kLogUploadHostTest, kFeedbackHost, kFeedbackStaticHost, "localhost",
                                           "127.0.0.1"});
  auto ca_path = fs::absolute(options_.state / "gateway_ca.pem");
  auto cert_path = options_.state / "gateway_server.crt";
  auto key_path = options_.state / "gateway_server.key";
  std::ofstream(ca_path, std::ios::binary | std::ios::trunc) << certificates_.ca_pem;
  std::ofstream(cert_path, std::ios::binary | std::ios::trunc) << certificates_.cert_pem;
  std::ofstream(key_path, std::ios::binary | std::ios::trunc) << certificates_.key_pem;
  server_ = std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str());
  if (!server_->is_valid()) throw std::runtime_error("the server certificate does not load");
  log_.open(options_.log, std::ios::binary | std::ios::app);
  if (!log_) throw std::runtime_error("cannot open the request log " + options_.log.string());
  // A new connection waits for its first request as long as any read of a
  // request may take: the library counts that wait as keep-alive time, and
  // at one second a client held back between its TLS handshake and its
  // request (a loaded machine, a sanitizer build) found its connection
  // closed under it, mid-upload, with nothing logged.
  server_->set_read_timeout(kRequestReadSeconds);
  server_->set_keep_alive_timeout(kRequestReadSeconds);
  // A reply leaves in more than one write (its header, then its body):
  // with Nagle's algorithm on, the second waits for the client's delayed
  // acknowledgement of the first, about 40 ms a reply.
  server_->set_tcp_nodelay(true);
  // One thread per connection, and a connection holds its thread while it
  // is kept alive: a downloader's slices (a connection each, one per
  // processor) beside the installer's other requests must not queue for
  // threads held by idle connections.
  server_->new_task_queue = [] { return new GrowingPool(kServerThreads); };
  // The listening socket, noted as it is made, so that its queue of
  // connections not yet accepted can be lengthened once it listens.
  server_->set_socket_options([this](socket_t fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    listen_fd_ = fd;
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
  // The library listens with a queue of 5: the ninth of nine connections
  // opened at once (a download's slices) found it full, was dropped and
  // came back with the SYN retry a second later. A file server queues more.
  if (listen_fd_ >= 0) ::listen(listen_fd_, kListenBacklog);
  std::string target = "127.0.0.1:" + std::to_string(port_);
  json hosts = json::object();
  for (const char* host : {kServiceHostProduction, kServiceHostTest, kLogUploadHostProduction, kLogUploadHostTest,
                           kFeedbackHost, kFeedbackStaticHost}) {
    hosts[host] = target;
  }
  json fragment = {{"hosts", hosts}, {"ca_bundle", ca_path.string()}};
  std::ofstream(options_.fragment, std::ios::binary | std::ios::trunc) << fragment.dump(2) << "\n";
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listen_ended_ = true;
  });
  // The server stops only once it runs (a stop asked for earlier is lost and
  // the listening thread would never end): the port is told once it runs.
  while (!server_->is_running() && !listen_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void Gateway::Stop() {
  stopping_ = true;
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::map<std::string, std::string> Gateway::KeepUploads(const httplib::Request& req) {
  std::map<std::string, std::string> saved;
  if (!req.is_multipart_form_data()) return saved;
  const fs::path uploads = options_.state / "uploads";
  for (const auto& [name, file] : req.files) {
    if (file.filename.empty()) continue;
    fs::path rel = Inside(req.get_param_value("remote_path"));
    if (rel.empty()) rel = Inside(req.path) / Inside(file.filename);
    if (rel.empty() || rel.filename().empty()) continue;
    std::lock_guard<std::mutex> lock(mu_);
    fs::path target = uploads / rel;
    for (int n = 1; fs::exists(target); ++n) target = uploads / fs::path(rel.string() + "." + std::to_string(n));
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
    if (out) saved[name] = fs::relative(target, uploads).generic_string();
  }
  return saved;
}

void Gateway::Log(const httplib::Request& req, const std::map<std::string, std::string>& saved) {
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    if (headers.contains(name)) {
      headers[name] = headers[name].get<std::string>() + ", " + value;
    } else {
      headers[name] = value;
    }
  }
  json line = {{"method", req.method}, {"path", req.path}, {"target", req.target}, {"headers", headers}};
  // When it arrived (seconds since 1970), for benches that time a client.
  line["time"] = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!req.is_multipart_form_data() || req.body.size() <= kLoggedPartBytes) line["body"] = req.body;
  if (req.is_multipart_form_data()) {
    // The parts of a multipart form, in the order they were sent.
    std::vector<std::pair<std::size_t, json>> parts;
    for (const auto& [name, file] : req.files) {
      std::size_t at = req.body.find("name=\"" + file.name + "\"");
      // A large part's bytes stay out of the log (the kept file has them).
      json part = {{"name", file.name},
                   {"filename", file.filename},
                   {"content_type", file.content_type},
                   {"size", file.content.size()}};
      if (file.content.size() <= kLoggedPartBytes) part["content"] = file.content;
      if (auto it = saved.find(name); it != saved.end()) part["saved"] = it->second;
      parts.emplace_back(at, std::move(part));
    }
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json list = json::array();
    for (auto& p : parts) list.push_back(std::move(p.second));
    line["parts"] = std::move(list);
  }
  std::lock_guard<std::mutex> lock(mu_);
  log_ << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  log_.flush();
}

void Gateway::Handle(const httplib::Request& req, httplib::Response& res) {
  Log(req, KeepUploads(req));
  fs::path rel = Inside(req.path);
  if (rel.empty()) {
    res.status = 404;
    return;
  }
  auto first = *rel.begin();
  if (first == "files" && (req.method == "GET" || req.method == "HEAD")) {
    fs::path file = options_.root / rel;
    if (fs::is_regular_file(file)) {
      ServeFile(req, file, res);
      return;
    }
  }
  fs::path base = options_.root / "api" / rel;
  if (fs::exists(fs::path(base.string() + ".json")) || fs::exists(fs::path(base.string() + ".meta.json"))) {
    ServeCanned(req, base, res);
    return;
  }
  res.status = 404;
}

namespace {

// The 16 bytes of a host file's MD5, read in blocks; nothing when it cannot
// be read.
std::optional<std::string> FileMd5Bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  MD5_CTX ctx;
  MD5Init(&ctx);
  std::vector<char> block(256 * 1024);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = static_cast<std::uint32_t>(in.gcount());
    if (got > 0) MD5Update(&ctx, block.data(), got);
  }
  if (in.bad()) return std::nullopt;
  unsigned char digest[16];
  MD5Final(digest, &ctx);
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

// Whether every range a request asks for lies within a file of `size`
// bytes, counted as httplib counts them (a suffix range from the end, an
// open one to the end).
bool RangesInside(const httplib::Request& req, std::uint64_t size) {
  const auto end = static_cast<std::int64_t>(size);
  for (auto [first, last] : req.ranges) {
    if (first == -1 && last == -1) continue;
    if (first == -1) {
      first = std::max<std::int64_t>(0, end - last);
      last = end - 1;
    } else if (last == -1) {
      last = end - 1;
    }
    if (first < 0 || first >= end || last < first || last >= end) return false;
  }
  return true;
}

}  // namespace

void Gateway::ServeFile(const httplib::Request& req, const fs::path& file, httplib::Response& res) {
  res.set_header("Accept-Ranges", "bytes");
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) {
    res.status = 500;
    return;
  }
  if (options_.content_md5) {
    auto digest = FileMd5Bytes(file);
    if (!digest) {
      res.status = 500;
      return;
    }
    res.set_header("Content-MD5", Base64Encode(*digest));
  }
  json meta = json::object();
  bool has_meta = false;
  std::string meta_text = ReadAll(fs::path(file.string() + ".meta.json"), &has_meta);
  if (has_meta) {
    meta = json::parse(meta_text, nullptr, false);
    if (meta.is_discarded() || !meta.is_object()) {
      res.status = 500;
      res.set_content("bad meta file", "text/plain");
      return;
    }
  }
  if (has_meta && req.method == "GET" && meta.contains("first_requests")) {
    std::size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = served_[file.string()]++;
    }
    if (n >= meta.value("first_requests", std::size_t{0})) has_meta = false;
  }
  const std::uint64_t rate = has_meta ? meta.value("rate_bytes_per_s", std::uint64_t{0}) : 0;
  const std::int64_t stall_after = has_meta ? meta.value("stall_after_bytes", std::int64_t{-1}) : -1;
  const std::int64_t stall_ms = meta.value("stall_ms", std::int64_t{-1});
  const std::int64_t drop_after = has_meta ? meta.value("drop_after_bytes", std::int64_t{-1}) : -1;
  if (size == 0 || !RangesInside(req, size)) {
    // httplib answers a range outside the content (416) or past its end
    // only for a body it holds; a provider would be asked for bytes that
    // are not there, and one of no bytes would never end the reply.
    res.set_content(size == 0 ? std::string() : ReadAll(file), "application/octet-stream");
    return;
  }
  // The file is read only where the request asks, as a file server does: a
  // range of a large archive costs that range, not the whole file, paced or
  // not. httplib hands the provider the range to send (the status stays
  // unset, so a Range request gets 206 and its slice).
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  // A staged body (paced, stalled or dropped) goes in small chunks, so that
  // its pace and cuts are exact; a plain one in large blocks.
  const bool staged = rate > 0 || stall_after >= 0 || drop_after >= 0;
  const std::size_t block = staged ? 16 * 1024 : 256 * 1024;
  res.set_content_provider(
      static_cast<std::size_t>(size), "application/octet-stream",
      [this, in, block, rate, stall_after, stall_ms, drop_after](std::size_t offset, std::size_t length,
                                                                 httplib::DataSink& sink) {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        std::size_t sent = 0;
        std::int64_t stall_at = stall_after;
        std::vector<char> buffer(block);
        in->clear();
        in->seekg(static_cast<std::streamoff>(offset));
        auto wait_until = [&](Clock::time_point until) {
          while (Clock::now() < until) {
            if (stopping_ || !sink.is_writable()) return false;
            std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
          }
          return true;
        };
        while (sent < length) {
          if (stopping_) return false;
          std::size_t chunk = std::min<std::size_t>(length - sent, buffer.size());
          if (rate > 0) chunk = std::min<std::size_t>(chunk, std::max<std::uint64_t>(1, rate / 50));
          if (stall_at >= 0 && sent + chunk > static_cast<std::size_t>(stall_at)) {
            chunk = static_cast<std::size_t>(stall_at) - sent;
          }
          if (drop_after >= 0 && sent + chunk > static_cast<std::size_t>(drop_after)) {
            chunk = static_cast<std::size_t>(drop_after) - sent;
          }
          if (chunk > 0) {
            in->read(buffer.data(), static_cast<std::streamsize>(chunk));
            if (static_cast<std::size_t>(in->gcount()) != chunk || !sink.write(buffer.data(), chunk)) return false;
            sent += chunk;
          }
          if (drop_after >= 0 && sent >= static_cast<std::size_t>(drop_after)) return false;  // closes the connection
          if (stall_at >= 0 && sent >= static_cast<std::size_t>(stall_at)) {
            Clock::time_point until = stall_ms >= 0 ? Clock::now() + std::chrono::milliseconds(stall_ms)
                                                    : Clock::time_point::max();
            if (!wait_until(until)) return false;
            if (stall_ms < 0) return false;
            stall_at = -1;  // the stall is over: the rest follows (at the rate, if any)
          }
          if (rate > 0) {
            auto due = start + std::chrono::microseconds(static_cast<std::int64_t>(sent * 1000000.0 / rate));
            if (!wait_until(due)) return false;
          }
        }
        return true;
      });
}

void Gateway::ServeCanned(const httplib::Request& req, const fs::path& base, httplib::Response& res) {
  bool has_body = false;
  std::string body = ReadAll(fs::path(base.string() + ".json"), &has_body);
  json meta = json::object();
  bool has_meta = false;
  std::string meta_text = ReadAll(fs::path(base.string() + ".meta.json"), &has_meta);
  if (has_meta) {
    meta = json::parse(meta_text, nullptr, false);
    if (meta.is_discarded() || !meta.is_object()) {
      res.status = 500;
      res.set_content("bad meta file", "text/plain");
      return;
    }
  }
  std::string agent = meta.value("require_user_agent", options_.require_user_agent);
  if (!agent.empty() && req.get_header_value("User-Agent") != agent) {
    res.status = 403;
    res.set_content("{\"msg\":\"refused\"}", "application/json");
    return;
  }
  json reply = meta;
  if (meta.contains("replies") && meta["replies"].is_array() && !meta["replies"].empty()) {
    std::size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = served_[base.string()]++;
    }
    const json& list = meta["replies"];
    reply = list[std::min(n, list.size() - 1)];
    if (!reply.is_object()) reply = json::object();
  }
  if (auto d = reply.value("delay_ms", std::int64_t{0}); d > 0) {
    // A reply held back long (a service that takes the request and never
    // answers) is given up when the gateway stops.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(d);
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(),
                                                        std::chrono::milliseconds(20)));
    }
    if (stopping_) return;
  }
  if (reply.contains("body")) {
    body = reply["body"].is_string() ? reply["body"].get<std::string>() : reply["body"].dump();
    has_body = true;
  }
  std::string content_type = "application/json";
  if (auto it = reply.find("headers"); it != reply.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) continue;
      if (EqualsNoCase(name, "Content-Type")) {
        content_type = value.get<std::string>();
      } else {
        res.set_header(name.c_str(), value.get<std::string>());
      }
    }
  }
  if (auto r = reply.value("redirect", std::string()); !r.empty()) {
    res.set_redirect(r, reply.value("status", 302));
    if (has_body) res.set_content(body, content_type);
    return;
  }
  res.status = reply.value("status", 200);
  if (has_body) res.set_content(body, content_type);
}
