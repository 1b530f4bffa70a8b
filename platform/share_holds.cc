#include "platform/share_holds.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/machine.h"

namespace platform {

// The lock file of one machine root, open twice in this process.
class ShareLanes {
 public:
  ShareLanes(int hold_fd, int act_fd) : hold_fd_(hold_fd), act_fd_(act_fd) {}
  ~ShareLanes() {
    ::close(hold_fd_);
    ::close(act_fd_);
  }

  // A handle's bytes are one entry's slot: the bytes whose first hold (or
  // last) this is are locked (or let go) in runs, one call per run.
  void Hold(const std::vector<off_t>& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<off_t> first;
    for (off_t b : bytes) {
      if (counts_[b]++ == 0) first.push_back(b);
    }
    InRuns(first, [this](off_t at, off_t len) { Lock(hold_fd_, F_OFD_SETLKW, F_RDLCK, at, len); });
  }
  void Unhold(const std::vector<off_t>& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<off_t> last;
    for (off_t b : bytes) {
      auto it = counts_.find(b);
      if (it == counts_.end()) continue;
      if (--it->second == 0) {
        last.push_back(b);
        counts_.erase(it);
      }
    }
    InRuns(last, [this](off_t at, off_t len) { Lock(hold_fd_, F_OFD_SETLK, F_UNLCK, at, len); });
  }
  // Locks the act byte `b`; false when a hold stands on it. Another
  // process's act on the same byte (a check and an open, a few calls long)
  // is waited out: two processes opening one file at once do not refuse each
  // other. The wait is bounded, should that act never end.
  bool TryAct(off_t b) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      if (Lock(act_fd_, F_OFD_SETLK, F_WRLCK, b)) return true;
      if (errno != EAGAIN && errno != EACCES) return false;
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = b;
      fl.l_len = 1;
      if (::fcntl(act_fd_, F_OFD_GETLK, &fl) != 0) return false;
      if (fl.l_type == F_RDLCK) return false;  // a hold
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (fl.l_type == F_WRLCK) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  void EndAct(off_t b) { Lock(act_fd_, F_OFD_SETLK, F_UNLCK, b); }

 private:
  static bool Lock(int fd, int cmd, short type, off_t at, off_t len = 1) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = len;
    for (;;) {
      if (::fcntl(fd, cmd, &fl) == 0) return true;
      if (errno != EINTR) return false;
    }
  }

  // Calls `lock(start, length)` for each run of consecutive bytes of
  // `bytes` (sorted here).
  template <typename F>
  static void InRuns(std::vector<off_t>& bytes, const F& lock) {
    std::sort(bytes.begin(), bytes.end());
    for (std::size_t i = 0; i < bytes.size();) {
      std::size_t j = i + 1;
      while (j < bytes.size() && bytes[j] == bytes[j - 1] + 1) ++j;
      lock(bytes[i], static_cast<off_t>(j - i));
      i = j;
    }
  }

  int hold_fd_;
  int act_fd_;
  std::mutex mu_;
  std::map<off_t, int> counts_;
};

namespace {

// The lanes of the current machine root; handles keep the lanes they hold
// through, whatever root the process switches to later.
std::shared_ptr<ShareLanes> CurrentLanes() {
  static std::mutex* mu = new std::mutex();
  static auto* by_root = new std::map<std::string, std::shared_ptr<ShareLanes>>();
  std::string file = (MachineRoot() / ".share-holds").string();
  std::lock_guard<std::mutex> lock(*mu);
  auto it = by_root->find(file);
  if (it != by_root->end()) return it->second;
  int hold_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (hold_fd < 0) return nullptr;
  int act_fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (act_fd < 0) {
    ::close(hold_fd);
    return nullptr;
  }
  auto lanes = std::make_shared<ShareLanes>(hold_fd, act_fd);
  (*by_root)[file] = lanes;
  return lanes;
}

off_t ByteOf(const FileId& id, HoldKind kind) {
  std::uint64_t h = static_cast<std::uint64_t>(id.dev) * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(id.ino);
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 31;
  std::uint64_t slot = h & ((std::uint64_t{1} << 40) - 1);
  return static_cast<off_t>(slot * 4 + static_cast<std::uint64_t>(kind));
}

}  // namespace

ShareHold::ShareHold(std::shared_ptr<ShareLanes> lanes, std::vector<off_t> bytes)
    : lanes_(std::move(lanes)), bytes_(std::move(bytes)) {
  lanes_->Hold(bytes_);
}

ShareHold::~ShareHold() { lanes_->Unhold(bytes_); }

std::unique_ptr<ShareHold> TakeShareHold(const FileId& id, DWORD share, bool file) {
  std::vector<off_t> bytes;
  if (!(share & FILE_SHARE_DELETE)) bytes.push_back(ByteOf(id, HoldKind::kDelete));
  if (file && !(share & FILE_SHARE_WRITE)) bytes.push_back(ByteOf(id, HoldKind::kWrite));
  if (bytes.empty()) return nullptr;
  auto lanes = CurrentLanes();
  if (!lanes) return nullptr;
  return std::make_unique<ShareHold>(std::move(lanes), std::move(bytes));
}

ShareAct::~ShareAct() { Release(); }

bool ShareAct::Lock(const FileId& id, HoldKind kind) {
  if (!lanes_) lanes_ = CurrentLanes();
  if (!lanes_) return true;
  off_t b = ByteOf(id, kind);
  for (off_t have : bytes_) {
    if (have == b) return true;
  }
  if (!lanes_->TryAct(b)) return false;
  bytes_.push_back(b);
  return true;
}

void ShareAct::Release() {
  if (!lanes_) return;
  for (off_t b : bytes_) lanes_->EndAct(b);
  bytes_.clear();
}

}  // namespace platform
