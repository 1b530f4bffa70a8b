// A real second process for a test: started with posix_spawn (safe in a
// threaded test binary, where fork followed by setenv is not), its standard
// output read line by line by a thread of its own, killed and reaped by the
// test. It inherits the environment, with `env` set over it, so it runs on
// the test's machine.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class SpawnedPeer {
 public:
  using Env = std::map<std::string, std::string>;

  SpawnedPeer(const std::filesystem::path& program, const std::vector<std::string>& args, const Env& env = {});
  ~SpawnedPeer();  // kills a peer that still runs
  SpawnedPeer(const SpawnedPeer&) = delete;
  SpawnedPeer& operator=(const SpawnedPeer&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of output not yet taken (without its newline); nothing
  // when the peer closed its output or `timeout_ms` of real time passed.
  std::optional<std::string> ReadLine(int timeout_ms = 30000);
  // Every line the peer has written so far.
  std::vector<std::string> Lines();
  // Waits (real time, generous) until `pred` holds over the lines written.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred, int seconds = 30);

  void Kill(int signal);
  // Waits for the peer to end and until all it wrote has been read (a child
  // of the peer that keeps the output open is not waited for; a last line
  // without its newline then shows only once the output closes); its exit
  // code, or 128 + signal number.
  int Wait();

 private:
  void Read();
  void Reap();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int wake_[2] = {-1, -1};  // the destructor ends the reader through it
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::size_t taken_ = 0;  // lines handed out by ReadLine
  bool eof_ = false;
  bool idle_ = false;  // the reader has handled all it read and waits for more
};

// Starts build/tests/<name>, one of the peers of tests/support/peers.
std::unique_ptr<SpawnedPeer> StartPeer(const std::string& name, const SpawnedPeer::Env& env,
                                       const std::vector<std::string>& args = {});
// Runs it to its end; its exit code.
int RunPeer(const std::string& name, const SpawnedPeer::Env& env, const std::vector<std::string>& args = {});

}  // namespace testsupport
