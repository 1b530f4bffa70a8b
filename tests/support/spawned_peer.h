// A real second process for a test: started with posix_spawn (safe in a
// threaded test binary), its standard output read line by line, killed and
// reaped by the test. It inherits the environment, so it runs on the test's
// machine.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class SpawnedPeer {
 public:
  SpawnedPeer(const std::filesystem::path& program, const std::vector<std::string>& args);
  ~SpawnedPeer();  // kills a peer that still runs
  SpawnedPeer(const SpawnedPeer&) = delete;
  SpawnedPeer& operator=(const SpawnedPeer&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of output (without its newline); nothing when the peer
  // closed its output or `timeout_ms` of real time passed.
  std::optional<std::string> ReadLine(int timeout_ms = 30000);

  void Kill(int signal);
  // Waits for the peer to end; its exit code, or 128 + signal number.
  int Wait();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace testsupport
