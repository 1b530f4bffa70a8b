#include "tests/support/loopback_server.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace testsupport {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::unique_ptr<httplib::Server> MakeTlsServer(const CertificateAndKey& c) {
  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new_mem_buf(c.cert_pem.data(), static_cast<int>(c.cert_pem.size())));
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new_mem_buf(c.key_pem.data(), static_cast<int>(c.key_pem.size())));
  // A null BIO or an unparsable PEM leaves cert or key null, so no server is made and the throw
  // below is reached.
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr;
  std::unique_ptr<httplib::Server> server;
  if (cert != nullptr && key != nullptr) server = std::make_unique<httplib::SSLServer>(cert, key);
  // The server's TLS context holds its own references.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!server || !server->is_valid()) throw std::runtime_error("loopback server: certificate or key does not load");
  return server;
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) { Install(); }

LoopbackServer::LoopbackServer(const CertificateAndKey& certificate) : server_(MakeTlsServer(certificate)), tls_(true) {
  Install();
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Install() {
  // Every method is registered with the catch-all pattern, so matching and the 404 happen in
  // Dispatch, against routes_.
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  server_->Put(".*", dispatch);
  server_->Patch(".*", dispatch);
  server_->Delete(".*", dispatch);
  server_->Options(".*", dispatch);
  // Idle keep-alive connections hold a worker until this runs out, and Stop
  // waits for the workers.
  server_->set_keep_alive_timeout(1);
}

void LoopbackServer::On(const std::string& method, const std::string& path_pattern, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_.push_back(Route{method, std::regex(path_pattern), std::move(handler)});
}

void LoopbackServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  rec.params = req.params;
  rec.headers = req.headers;
  rec.body = req.body;
  rec.range = req.get_header_value("Range");
  rec.ranges = req.ranges;
  rec.tls = tls_;
  // The record is kept even when no route matches, so a test can see requests it set no handler
  // for.
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(rec));
    auto find = [&](const std::string& method) -> bool {
      for (const auto& r : routes_) {
        // regex_match needs the whole path to match: "/x" matches "/x" but not "/x/y".
        if (r.method == method && std::regex_match(req.path, r.pattern)) {
          handler = r.handler;
          return true;
        }
      }
      return false;
    };
    // Tries HEAD routes first, and GET routes only when none matches.
    if (!find(req.method) && req.method == "HEAD") find("GET");
  }
  // Notified after the record is stored, so WaitForRequests sees the new count.
  cv_.notify_all();
  if (handler) {
    // Runs outside mu_, so a slow or blocking handler does not hold up On, Requests or other
    // requests' recording.
    handler(req, res);
  } else {
    res.status = 404;
    res.set_content("no handler", "text/plain");
  }
}

int LoopbackServer::Start() {
  // stopping_ is set by Stop and never cleared, so a stopped server cannot be started again.
  if (thread_.joinable() || stopping_) throw std::runtime_error("loopback server: started twice");
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("loopback server: cannot bind 127.0.0.1");
  port_ = port;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    // Set when listening returns, so Stop's wait below also ends if the loop returned before
    // running.
    listen_done_ = true;
  });
  return port_;
}

void LoopbackServer::Stop() {
  // Set before the join so handlers watching stopping() can return; without a started thread, or
  // on a second call after the join, nothing more is done.
  stopping_ = true;
  if (!thread_.joinable()) return;
  // The server only honours stop() once its loop has begun; that happens
  // right after the thread starts.
  while (!server_->is_running() && !listen_done_) std::this_thread::yield();
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::Url(const std::string& path, const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> LoopbackServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, so the caller reads it without the lock while workers keep appending.
  return requests_;
}

std::size_t LoopbackServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

bool LoopbackServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is checked first, so this returns true at once if `count` requests are already
  // recorded.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void LoopbackServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  // Afterwards counts for WaitForRequests start again from zero.
  requests_.clear();
}

}  // namespace testsupport
