/*
 * Appends events to a JSON-lines journal under the machine root and reads them back, and provides
 * an inotify waiter that wakes on changes under that root.
 */
#include "platform/window_journal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "platform/clock.h"
#include "platform/machine.h"

namespace platform {

std::filesystem::path WindowJournalPath() { return MachineRoot() / "window_journal.jsonl"; }

void AppendWindowJournal(const std::string& event, nlohmann::json fields) {
  try {
    // A non-object argument, such as null or an array, is replaced by an empty object, so only the
    // added keys are written.
    if (!fields.is_object()) fields = nlohmann::json::object();
    fields["event"] = event;
    fields["pid"] = static_cast<long long>(::getpid());
    fields["tick"] = GetTickCount64();
    // Invalid UTF-8 is replaced instead of throwing.
    std::string line = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    int fd = ::open(WindowJournalPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write per line: O_APPEND keeps the lines of several processes whole.
    const char* p = line.data();
    size_t left = line.size();
    // Retries short writes and stops at the first failed write.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::close(fd);
  } catch (const std::exception&) {
  }
}

std::vector<nlohmann::json> ReadWindowJournal() {
  std::vector<nlohmann::json> out;
  std::ifstream in(WindowJournalPath(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Parses without exceptions; a bad line yields a discarded value, which is not an object and
    // is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

std::string HandleText(HWND hwnd) { return fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(hwnd)); }

MachineChangeWatch::MachineChangeWatch() {
  // Non-blocking, so the drain loop in Wait ends when no events are left.
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ >= 0) ::inotify_add_watch(fd_, MachineRoot().c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
}

MachineChangeWatch::~MachineChangeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void MachineChangeWatch::Wait(std::chrono::milliseconds timeout) {
  if (fd_ < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return;
  }
  pollfd p{fd_, POLLIN, 0};
  // The timeout is clamped to 0..2^30 ms to fit poll's int; a negative one returns at once.
  if (::poll(&p, 1, static_cast<int>(std::clamp<long long>(timeout.count(), 0, 1 << 30))) > 0) {
    char buf[4096];
    // The events are discarded because only the fact of a change matters; draining them makes the
    // next Wait block until a new change.
    while (::read(fd_, buf, sizeof(buf)) > 0) {
    }
  }
}

}  // namespace platform
