/*
 * Starts a program with its standard output on a pipe, and runs a reader thread that splits that
 * output into lines_ and wakes waiters through cv_. ReadLine, Lines and WaitFor read lines_ under
 * mu_. Wait reaps the child, then waits until the reader has drained the pipe or it reaches end of
 * file. The destructor kills and reaps a peer still running, then wakes the reader through the
 * wake_ pipe and joins it.
 */
#include "tests/support/spawned_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/support/temp_machine.h"

extern char** environ;

namespace testsupport {

SpawnedPeer::SpawnedPeer(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const Env& env) {
  int fds[2];
  // On any failure here pid_ stays -1, so started() is false and Wait returns -1.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    wake_[0] = wake_[1] = -1;
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets the pipe's write end as stdout. O_CLOEXEC closes the original descriptors in it
  // at exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment: this process's, with `env` set over it.
  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Inherited entries whose names appear in env are skipped, so each name ends up with one
    // value.
    if (eq != nullptr && env.count(std::string(*e, static_cast<std::size_t>(eq - *e))) != 0) continue;
    env_text.emplace_back(*e);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return;
  }
  pid_ = pid;
  out_fd_ = fds[0];
  reader_ = std::thread([this] { Read(); });
}

SpawnedPeer::~SpawnedPeer() {
  if (pid_ > 0 && !status_) {
    Kill(SIGKILL);
    Reap();
  }
  if (reader_.joinable()) {
    char stop = 1;
    while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
  for (int fd : {out_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void SpawnedPeer::Read() {
  std::string partial;
  char chunk[4096];
  for (;;) {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(mu_);
      // idle_ is true only while the reader sits in poll with nothing unhandled, which Wait relies
      // on.
      idle_ = true;
    }
    int r = ::poll(p, 2, -1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle_ = false;
    }
    if (r < 0 && errno == EINTR) continue;
    // A byte on the wake pipe ends the reader even while a child of the peer keeps the output
    // open.
    if (r < 0 || (p[1].revents & POLLIN) != 0) break;
    ssize_t n = ::read(out_fd_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    std::lock_guard<std::mutex> lock(mu_);
    // Only complete lines are moved out. A tail without a newline waits for more data or for end
    // of file.
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!partial.empty()) lines_.push_back(partial);  // a last line without its newline
  eof_ = true;
  cv_.notify_all();
}

std::optional<std::string> SpawnedPeer::ReadLine(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // Lines already queued are still handed out after end of file, until every one has been taken.
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return taken_ < lines_.size() || eof_; });
  if (taken_ >= lines_.size()) return std::nullopt;
  return lines_[taken_++];
}

std::vector<std::string> SpawnedPeer::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

bool SpawnedPeer::WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred, int seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  // The result is true only if pred holds. End of file ends the wait early, but then the result is
  // pred over the final lines.
  return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return pred(lines_) || eof_; }) && pred(lines_);
}

void SpawnedPeer::Kill(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

void SpawnedPeer::Reap() {
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  // A signal death maps to 128 plus the signal number; SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int SpawnedPeer::Wait() {
  if (pid_ <= 0) return -1;
  if (!status_) {
    Reap();
    // Everything the peer wrote is in the pipe now. A child of the peer (a
    // program it started) may hold the pipe open for long: the output is
    // complete once the reader has taken all that is in the pipe.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::unique_lock<std::mutex> lock(mu_);
    while (!eof_ && std::chrono::steady_clock::now() < deadline) {
      int pending = 0;
      // A pipe with no pending bytes while the reader is idle means everything the peer wrote has
      // been turned into lines.
      if (idle_ && ::ioctl(out_fd_, FIONREAD, &pending) == 0 && pending == 0) break;
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
  return *status_;
}

std::unique_ptr<SpawnedPeer> StartPeer(const std::string& name, const SpawnedPeer::Env& env,
                                       const std::vector<std::string>& args) {
  // The peer's path comes from BuiltProgram("tests/" + name).
  return std::make_unique<SpawnedPeer>(BuiltProgram("tests/" + name), args, env);
}

int RunPeer(const std::string& name, const SpawnedPeer::Env& env, const std::vector<std::string>& args) {
  return StartPeer(name, env, args)->Wait();
}

}  // namespace testsupport
