// The process's endpoint for messages from other processes: an abstract
// Unix datagram socket whose name each window row carries. A receiver thread
// hands every packet to the queue of the thread that owns the window.
#include "platform/message_queue.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/window_table.h"

namespace platform::window_detail {
namespace {

struct Endpoint {
  std::once_flag once;
  int fd = -1;
  std::string name;
};

Endpoint& GetEndpoint() {
  static Endpoint* ep = new Endpoint();
  return *ep;
}

socklen_t AbstractAddress(const std::string& name, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  size_t len = std::min(name.size(), sizeof(addr->sun_path) - 1);
  std::memcpy(addr->sun_path + 1, name.data(), len);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

void ReceiveLoop(int fd) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto j = nlohmann::json::parse(std::string_view(buf.data(), static_cast<size_t>(n)), nullptr, false);
    if (!j.is_object()) continue;
    try {
      MSG msg;
      msg.hwnd = ToHwnd(j.at("h").get<std::int64_t>());
      msg.message = j.at("m").get<UINT>();
      msg.wParam = static_cast<WPARAM>(j.at("w").get<std::uint64_t>());
      msg.lParam = static_cast<LPARAM>(j.at("l").get<std::int64_t>());
      if (j.contains("d")) msg.data = std::make_shared<const std::string>(j["d"].get<std::string>());
      std::shared_ptr<LocalWindow> target;
      {
        auto& l = Locals();
        std::lock_guard<std::mutex> lock(l.mu);
        auto it = l.windows.find(Key(msg.hwnd));
        if (it != l.windows.end()) target = it->second;
      }
      if (target) Enqueue(target->queue, std::move(msg));
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

// The endpoint name, made and served on first use; empty when it cannot be.
std::string EnsureEndpoint() {
  auto& ep = GetEndpoint();
  std::call_once(ep.once, [&] {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    std::random_device rd;
    std::string name = fmt::format("platform-windows-{}-{:08x}", ::getpid(), rd());
    sockaddr_un addr;
    socklen_t len = AbstractAddress(name, &addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ::close(fd);
      return;
    }
    ep.fd = fd;
    ep.name = name;
    // The receiver lives as long as the process: it only uses the leaked
    // endpoint and window registry.
    std::thread(ReceiveLoop, fd).detach();
  });
  return ep.name;
}

bool SendToEndpoint(const std::string& name, const nlohmann::json& packet) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  socklen_t len = AbstractAddress(name, &addr);
  std::string bytes = packet.dump();
  ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), len);
  ::close(fd);
  return n == static_cast<ssize_t>(bytes.size());
}

}  // namespace platform::window_detail
