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
#include "tests/support/temp_machine.h"

namespace reporttest {

// A child process whose standard output is read line by line.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { Read(); });
  }
  ~Child() {
    Kill(SIGKILL);
    Wait();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  void Kill(int sig) {
    if (pid_ > 0 && !waited_) ::kill(pid_, sig);
  }
  int Wait() {
    if (pid_ > 0 && !waited_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      waited_ = true;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // What the child wrote before it ended is read before Lines() is
      // asked (bounded: a grandchild may keep the pipe open).
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, std::chrono::seconds(10), [this] { return eof_; });
    }
    return exit_code_;
  }
  // Waits (real time, generous) until `pred` holds over the lines read.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred, int seconds = 30) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return pred(lines_) || eof_; }) && pred(lines_);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void Read() {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof(buf));
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    eof_ = true;
    cv_.notify_all();
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  bool waited_ = false;
  int exit_code_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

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

// The test binary as an SDK process running one scenario.
inline std::unique_ptr<Child> StartPeer(const std::map<std::string, std::string>& env) {
  char self[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) self[n] = 0;
  return std::make_unique<Child>(std::vector<std::string>{self}, env);
}

inline int RunPeer(const std::map<std::string, std::string>& env) { return StartPeer(env)->Wait(); }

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
