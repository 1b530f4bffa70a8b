// Helpers of the window tests: a test skin made at test time, child
// processes of vwin, and journal queries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace windowtest {

// A ZIP archive of (name, bytes) entries, made with libarchive.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries);
// A valid PNG of the given size.
std::string MakePng(int width, int height);

// Runs vwin with arguments and returns its exit code; with `output`, what
// it wrote to standard output goes there.
int RunVwin(const std::vector<std::string>& args, std::string* output = nullptr);

// A vwin child process ("vwin host CLASS"); the handle is read from its
// output. Killed (if still running) and reaped on destruction.
class HostProcess {
 public:
  explicit HostProcess(const std::string& window_class);
  ~HostProcess();
  pid_t pid() const { return pid_; }
  const std::string& handle_text() const { return handle_; }
  // Kills the child with SIGKILL and reaps it.
  void Kill();
  // Waits for the child to exit; its exit code, or -1.
  int Wait();

 private:
  pid_t pid_ = -1;
  std::string handle_;
};

// Journal events of one kind, oldest first.
std::vector<nlohmann::json> Events(const std::string& event);
// Waits (bounded by a generous real time) until the journal has an event that
// matches; false when none came.
bool WaitForEvent(const std::function<bool(const nlohmann::json&)>& match,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace windowtest
