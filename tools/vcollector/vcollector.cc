// vcollector: the report service's side of the report upload, on loopback.
// Accepts TCP connections, unwraps each packet's session key with the
// service's private key, decrypts, inflates and decodes the event, answers
// as the service does and prints one JSON line per event:
//   {"app_key":..,"device_id":..,"event":..,"event_time":..,"params":{..},"reply":..,"seq":..}
//
//   vcollector --key PEM [--port P]
//              [--mode ok|refuse|close|garbage|empty|long|trickle|inflating-refusal|nested-refusal]
//              [--refuse-first N] [--refusal-entries N] [--refusal-header-bytes N]
//              [--reply-delay-ms MS] [--hold-first EVENT [--hold-if KEY=VALUE]]
//
// With --port 0 (the default) a free port is chosen; the first line printed
// is {"port":P}. --mode refuse answers result -1, close closes the
// connection before reading, garbage answers random bytes, empty closes
// without an answer, long answers an accepting reply followed by more bytes
// than a frame holds (100000 in all), trickle sends an accepting reply one
// byte every 20 ms and goes on sending until the sender goes,
// inflating-refusal refuses with a body that inflates to 17 MiB, and
// nested-refusal refuses with an envelope nested 100 structs deep;
// --refuse-first N refuses the first N events and then answers as --mode
// says; --refusal-entries N makes every refusal's data map declare N entries
// while it holds its one "detail" entry; --refusal-header-bytes N puts an
// entry of N bytes into every refusal's header map, ahead of its body (past
// 65,535 bytes in all the reply is longer than a frame);
// --reply-delay-ms holds every answer back that long; --hold-first
// EVENT never answers the first event of that name (with --hold-if, the
// first one whose parameter KEY is VALUE), nor the sender's repeats of it in
// a row (its log id with a "report_count" below 3), so its sender waits on
// the reply until it gives the event up; each held line, with "reply"
// "held", is printed at once. A later attempt of it is answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/vcollector/collector_codec.h"

namespace {

std::mutex g_out;
std::atomic<long> g_refuse_left{0};
int g_reply_delay_ms = 0;  // real milliseconds before each reply
std::optional<std::int32_t> g_refusal_entries;  // the count a refusal's data map declares
std::size_t g_refusal_header_bytes = 0;         // filler in a refusal's header map
std::string g_hold_event;   // the first event of this name gets no reply
std::string g_hold_key;     // ... the first one with this parameter value, when given
std::string g_hold_value;
std::mutex g_hold_mutex;
bool g_held = false;        // under g_hold_mutex: the held event is chosen
std::string g_held_log_id;  // under g_hold_mutex

// Whether the event is the held one, or one of its sender's repeats in a row.
bool HoldsBack(const vcollector::DecodedEvent& ev) {
  if (g_hold_event.empty() || ev.event_code != g_hold_event) return false;
  auto param = [&](const std::string& key) {
    auto it = ev.params.find(key);
    return it == ev.params.end() ? std::string() : it->second;
  };
  if (!g_hold_key.empty() && param(g_hold_key) != g_hold_value) return false;
  std::lock_guard<std::mutex> lock(g_hold_mutex);
  if (!g_held) {
    g_held = true;
    g_held_log_id = param("log_id");
    return true;
  }
  return param("log_id") == g_held_log_id && std::atoi(param("report_count").c_str()) < 3;
}

void Print(const nlohmann::json& j) {
  std::lock_guard<std::mutex> lock(g_out);
  std::string line = j.dump();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool ReadFrame(int fd, std::string* frame) {
  char buf[4096];
  for (;;) {
    if (frame->size() >= 2) {
      std::size_t declared = (std::size_t(std::uint8_t((*frame)[0])) << 8) | std::uint8_t((*frame)[1]);
      if (frame->size() >= declared) return true;
    }
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return !frame->empty();
    frame->append(buf, static_cast<std::size_t>(n));
    if (frame->size() > 70000) return true;
  }
}

void SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void Serve(int fd, const std::string& pem, const std::string& mode) {
  if (mode == "close") {
    ::close(fd);
    Print({{"connection", "closed early"}});
    return;
  }
  std::string frame, why;
  ReadFrame(fd, &frame);
  auto ev = vcollector::DecodeRequestFrame(frame, pem, &why);
  if (!ev) {
    Print({{"error", why}, {"bytes", frame.size()}});
    ::close(fd);
    return;
  }
  if (HoldsBack(*ev)) {
    Print({{"event", ev->event_code}, {"params", ev->params}, {"device_id", ev->params["A3"]},
           {"seq", ev->params["seq"]}, {"app_key", ev->app_key}, {"event_time", ev->event_time}, {"reply", "held"}});
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the connection stays open, unanswered
  }
  std::string reply = mode;
  if (g_refuse_left.fetch_sub(1) > 0) reply = "refuse";
  if (g_reply_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_reply_delay_ms));
  nlohmann::json line = {{"event", ev->event_code},     {"params", ev->params},
                         {"device_id", ev->params["A3"]}, {"seq", ev->params["seq"]},
                         {"app_key", ev->app_key},      {"event_time", ev->event_time},
                         {"reply", reply}};
  // Printed before the reply goes out: a sender makes its next attempt only
  // once it has read this reply, so the lines of one sender's attempts come
  // in the order of the attempts, and a reader that has seen the sender's
  // success has also seen the line.
  Print(line);
  if (reply == "refuse") {
    SendAll(fd, vcollector::BuildReplyFrame(-1, ev->session_key, vcollector::ReplyLoad::kNone, g_refusal_entries,
                                            g_refusal_header_bytes));
  } else if (reply == "garbage") {
    std::mt19937 gen(std::random_device{}());
    std::string junk(200, '\0');
    for (auto& c : junk) c = static_cast<char>(gen());
    SendAll(fd, junk);
  } else if (reply == "long") {
    std::string bytes = vcollector::BuildReplyFrame(0, ev->session_key);
    bytes.resize(100000, '#');
    SendAll(fd, bytes);
  } else if (reply == "trickle") {
    const std::string bytes = vcollector::BuildReplyFrame(0, ev->session_key);
    for (std::size_t i = 0;; i = (i + 1) % bytes.size()) {
      if (::send(fd, bytes.data() + i, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
    return;
  } else if (reply == "inflating-refusal") {
    SendAll(fd, vcollector::BuildReplyFrame(-1, ev->session_key, vcollector::ReplyLoad::kInflates));
  } else if (reply == "nested-refusal") {
    SendAll(fd, vcollector::BuildReplyFrame(-1, ev->session_key, vcollector::ReplyLoad::kNested));
  } else if (reply != "empty") {
    SendAll(fd, vcollector::BuildReplyFrame(0, ev->session_key));
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string key_path, mode = "ok";
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--key") key_path = next();
    else if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--mode") mode = next();
    else if (a == "--refuse-first") g_refuse_left = std::atol(next().c_str());
    else if (a == "--reply-delay-ms") g_reply_delay_ms = std::atoi(next().c_str());
    else if (a == "--refusal-entries") g_refusal_entries = static_cast<std::int32_t>(std::atol(next().c_str()));
    else if (a == "--refusal-header-bytes") g_refusal_header_bytes = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--hold-first") g_hold_event = next();
    else if (a == "--hold-if") {
      const std::string condition = next();
      const std::size_t eq = condition.find('=');
      g_hold_key = condition.substr(0, eq);
      g_hold_value = eq == std::string::npos ? std::string() : condition.substr(eq + 1);
    }
    else {
      std::fprintf(stderr,
                   "usage: vcollector --key PEM [--port P] [--mode "
                   "ok|refuse|close|garbage|empty|long|trickle|inflating-refusal|nested-refusal] "
                   "[--refuse-first N] [--refusal-entries N] [--refusal-header-bytes N] [--reply-delay-ms MS] "
                   "[--hold-first EVENT [--hold-if KEY=VALUE]]\n");
      return 2;
    }
  }
  std::ifstream in(key_path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string pem = ss.str();
  if (pem.find("PRIVATE KEY") == std::string::npos) {
    std::fprintf(stderr, "vcollector: no private key in '%s'\n", key_path.c_str());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 64) != 0) {
    std::perror("vcollector");
    return 1;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  Print({{"port", ntohs(addr.sin_port)}});
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(Serve, fd, pem, mode).detach();
  }
}
