#include "platform/file_ids.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "platform/machine.h"

namespace platform {
namespace {

constexpr ULONGLONG kHostIdMark = 1ULL << 63;
constexpr ULONGLONG kLow48 = (1ULL << 48) - 1;

// The number recorded on the entry at `proc` (an open descriptor's name in
// /proc), if there is one.
std::optional<ULONGLONG> RecordedId(const std::string& proc) {
  unsigned char bytes[8];
  if (::getxattr(proc.c_str(), kFileIdAttribute, bytes, sizeof(bytes)) != static_cast<ssize_t>(sizeof(bytes))) {
    return std::nullopt;
  }
  ULONGLONG id = 0;
  for (int k = 7; k >= 0; --k) id = (id << 8) | bytes[k];
  if (id == 0 || (id & kHostIdMark) != 0) return std::nullopt;
  return id;
}

// The next number of the machine's counter; nothing when it cannot be
// drawn. A counter that is missing starts at the time in nanoseconds, so a
// machine whose counter file was lost still does not draw its old numbers.
std::optional<ULONGLONG> DrawId() {
  const std::string file = (MachineRoot() / kFileIdsFile).string();
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  std::optional<ULONGLONG> drawn;
  if (::flock(fd, LOCK_EX) == 0) {
    unsigned char bytes[8];
    ULONGLONG next = 0;
    if (::pread(fd, bytes, sizeof(bytes), 0) == static_cast<ssize_t>(sizeof(bytes))) {
      for (int k = 7; k >= 0; --k) next = (next << 8) | bytes[k];
    } else {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      next = static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    }
    if (next == 0) next = 1;
    if (next < kHostIdMark - 1) {
      ULONGLONG after = next + 1;
      for (unsigned char& b : bytes) {
        b = static_cast<unsigned char>(after & 0xFF);
        after >>= 8;
      }
      // The number counts as drawn only once the counter has moved past it.
      if (::pwrite(fd, bytes, sizeof(bytes), 0) == static_cast<ssize_t>(sizeof(bytes))) drawn = next;
    }
  }
  ::close(fd);
  return drawn;
}

int RecordId(const std::string& proc, ULONGLONG id) {
  unsigned char bytes[8];
  for (unsigned char& b : bytes) {
    b = static_cast<unsigned char>(id & 0xFF);
    id >>= 8;
  }
  // XATTR_CREATE: of two processes asking at once, the first one's stands.
  return ::setxattr(proc.c_str(), kFileIdAttribute, bytes, sizeof(bytes), XATTR_CREATE) == 0 ? 0 : errno;
}

// The id made from the host's own: the inode number and bits of the birth
// time for the sequence.
ULONGLONG HostId(int fd, const struct stat& st) {
  ULONGLONG birth = static_cast<ULONGLONG>(st.st_ctim.tv_sec) * 1000000000ULL + st.st_ctim.tv_nsec;
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    birth = static_cast<ULONGLONG>(sx.stx_btime.tv_sec) * 1000000000ULL + sx.stx_btime.tv_nsec;
  }
  // A 64-bit mix, so that nearby times give sequences far apart.
  birth += 0x9E3779B97F4A7C15ULL;
  birth = (birth ^ (birth >> 30)) * 0xBF58476D1CE4E5B9ULL;
  birth = (birth ^ (birth >> 27)) * 0x94D049BB133111EBULL;
  birth ^= birth >> 31;
  const ULONGLONG sequence = (birth & 0x7FFF) << 48;
  return kHostIdMark | sequence | (static_cast<ULONGLONG>(st.st_ino) & kLow48);
}

}  // namespace

ULONGLONG FileIdOfOpen(int fd, const struct stat& st, bool link) {
  if (link || S_ISLNK(st.st_mode) || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return HostId(fd, st);
  // Through the descriptor's name in /proc, which leads to the very inode,
  // also for a descriptor opened only to name its entry.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (auto id = RecordedId(proc)) return *id;
  auto drawn = DrawId();
  if (!drawn) return HostId(fd, st);
  int error = RecordId(proc, *drawn);
  if (error == EACCES && (st.st_mode & S_IWUSR) == 0) {
    // A read-only file takes user attributes once it may be written, for
    // that moment.
    if (::chmod(proc.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0) {
      error = RecordId(proc, *drawn);
      ::chmod(proc.c_str(), st.st_mode & 07777);
    }
  }
  if (error == 0) return *drawn;
  if (auto id = RecordedId(proc)) return *id;  // another process recorded one first
  return HostId(fd, st);
}

}  // namespace platform
