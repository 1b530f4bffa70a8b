// Test peers of the report SDK: the collector (tools/vcollector) as a child
// process, and the test binary itself started again as an SDK process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "report/request_storage.h"
#include "report_test_keys.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace reporttest {

using testsupport::Child;
using testsupport::RunPeer;
using testsupport::StartPeer;


// The collector on a free loopback port.
class Collector {
 public:
  explicit Collector(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {testsupport::BuiltProgram("tools/vcollector").string(), "--key",
                                     PrivateKeyPath()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{});
    child_->WaitFor([](const auto& lines) { return !lines.empty(); });
    auto lines = child_->Lines();
    if (!lines.empty()) port_ = nlohmann::json::parse(lines[0]).value("port", 0);
  }
  int port() const { return port_; }
  // Decoded events (lines with an "event").
  std::vector<nlohmann::json> Events() {
    std::vector<nlohmann::json> out;
    for (const auto& l : child_->Lines()) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.contains("event")) out.push_back(j);
    }
    return out;
  }
  bool WaitForEvents(std::size_t n, int seconds = 30) {
    return child_->WaitFor(
        [n](const std::vector<std::string>& lines) {
          std::size_t count = 0;
          for (const auto& l : lines) count += l.find("\"event\"") != std::string::npos;
          return count >= n;
        },
        seconds);
  }
  std::vector<std::string> Lines() { return child_->Lines(); }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// Points the report host at a port of loopback.
inline void RouteReportHost(testsupport::TempMachine& machine, int port) {
  machine.Update([port](nlohmann::json& j) { j["hosts"]["report.lumvar.morvane.com"] = "127.0.0.1:" + std::to_string(port); });
}

// A port nothing listens on.
inline int ClosedPort() {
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


// Rows of the store of an app key (in the SDK's default folder or `db_path`)
// on the current machine.
struct Row {
  std::int64_t id;
  std::string event_code;
  int report_count;
  int running;
  std::string content;
};
inline std::vector<Row> StoredRows(const std::string& app_key, const std::string& db_path = "") {
  std::vector<Row> rows;
  auto path = platform::HostPath(RequestStorage::DatabasePath(db_path, app_key));
  if (!path || !std::filesystem::exists(*path)) return rows;
  SQLite::Database db(path->string(), SQLite::OPEN_READWRITE);
  SQLite::Statement q(db, "SELECT id, event_code, report_count, running, event_content FROM lumvar_events ORDER BY id");
  while (q.executeStep()) {
    rows.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getInt(),
                    q.getColumn(3).getInt(), q.getColumn(4).getString()});
  }
  return rows;
}

}  // namespace reporttest
