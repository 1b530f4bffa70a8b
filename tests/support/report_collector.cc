/*
 * Runs the vcollector tool as a child process, keyed with the test private key, and reads back
 * what it prints. The constructor waits for the first line, a JSON object holding the listening
 * port. Events and WaitForEvents then scan all the lines printed so far.
 */
#include "tests/support/report_collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/report_test_keys.h"

namespace testsupport {

Collector::Collector(std::vector<std::string> extra) {
  std::vector<std::string> args = {"--key", reporttest::PrivateKeyPath()};
  args.insert(args.end(), extra.begin(), extra.end());
  process_ = std::make_unique<SpawnedPeer>(BuiltProgram("tools/vcollector"), args);
  // If no line ever arrives or the first line lacks "port", port_ stays 0.
  process_->WaitFor([](const auto& lines) { return !lines.empty(); });
  auto lines = process_->Lines();
  if (!lines.empty()) port_ = nlohmann::json::parse(lines[0]).value("port", 0);
}

std::vector<nlohmann::json> Collector::Events() {
  std::vector<nlohmann::json> out;
  for (const auto& l : process_->Lines()) {
    // With exceptions off, a line that is not JSON parses as discarded and is dropped by the
    // is_object check.
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_object() && j.contains("event")) out.push_back(j);
  }
  return out;
}

bool Collector::WaitForEvents(std::size_t n, int seconds) {
  return process_->WaitFor(
      [n](const std::vector<std::string>& lines) {
        std::size_t count = 0;
        // Lines are counted by their text without parsing, so this count can differ from the
        // number Events returns.
        for (const auto& l : lines) count += l.find("\"event\"") != std::string::npos;
        return count >= n;
      },
      seconds);
}

void RouteReportHost(TempMachine& machine, int port) {
  // Rewrites the machine's "hosts" map so the report host resolves to the collector on 127.0.0.1.
  machine.Update(
      [port](nlohmann::json& j) { j["hosts"]["report.lumvar.morvane.com"] = "127.0.0.1:" + std::to_string(port); });
}

int ClosedPort() {
  // Binding to port 0 makes the kernel pick an unused loopback port; closing the socket then
  // leaves it with no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace testsupport
