#include "platform/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

bool HasForbiddenChar(std::wstring_view part) {
  for (wchar_t c : part) {
    if (c < 32 || c == L'<' || c == L'>' || c == L'"' || c == L'|' || c == L'?' || c == L'*' || c == L':') {
      return true;
    }
  }
  return false;
}

void Fail(DWORD* error, DWORD code) {
  if (error) *error = code;
  SetLastError(code);
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The key under which a name is found without regard to case: two names
// are the same entry exactly when their keys are equal (the upper case of
// each character, as EqualsNoCase compares; ASCII names are upper-cased as
// bytes, which gives the same key).
std::string FoldedKey(std::string_view utf8) {
  if (IsAscii(utf8)) {
    std::string key(utf8);
    for (char& c : key) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
  }
  return WideToUtf8(ToUpperWide(Utf8ToWide(utf8)));
}

// Which of a folder's entries answers a name when more than one differ from
// it only in case (only possible when something outside the layer made
// them): the name as written, else the smallest name in byte order, so the
// answer does not depend on the order in which a folder lists its entries.
bool Prefer(std::string_view candidate, std::string_view current, std::string_view as_written) {
  if (current == as_written) return false;
  return candidate == as_written || candidate < current;
}

// Folders with at least this many entries get an index.
constexpr size_t kIndexFrom = 64;

// Whether every entry change of a folder on the file system of `dir_fd`
// moves the folder's change time once that time has been looked at (by a
// `stat`) since its last change: the fine-grained change times Linux gives
// ext4, XFS, Btrfs and tmpfs from 6.13 on. Elsewhere two changes within one
// tick of the kernel's coarse clock (or of the file system's own
// granularity) may leave one change time.
bool FineChangeTimes(int dir_fd) {
  static const bool kernel = [] {
    struct utsname names {};
    if (::uname(&names) != 0) return false;
    int major = 0;
    int minor = 0;
    if (std::sscanf(names.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 6 || (major == 6 && minor >= 13);
  }();
  if (!kernel) return false;
  struct statfs about {};
  if (::fstatfs(dir_fd, &about) != 0) return false;
  switch (static_cast<uint32_t>(about.f_type)) {
    case 0xEF53u:      // ext2, ext3 and ext4 (one driver)
    case 0x58465342u:  // XFS
    case 0x9123683Eu:  // Btrfs
    case 0x01021994u:  // tmpfs
      return true;
    default:
      return false;
  }
}

// What the folder's name index is tied to when no inotify watch keeps it:
// the folder's identity and its change and modification times.
struct FolderStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec ctime {};
  struct timespec mtime {};
};

FolderStamp StampOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_ctim, st.st_mtim}; }

bool SameStamp(const struct stat& st, const FolderStamp& stamp) {
  return st.st_dev == stamp.dev && st.st_ino == stamp.ino && st.st_ctim.tv_sec == stamp.ctime.tv_sec &&
         st.st_ctim.tv_nsec == stamp.ctime.tv_nsec && st.st_mtim.tv_sec == stamp.mtime.tv_sec &&
         st.st_mtim.tv_nsec == stamp.mtime.tv_nsec;
}

// Whether a change made after a `stat` that saw `stamp`, taken when the
// coarse clock showed `clock`, must give the folder another change time on a
// file system without fine-grained ones: the clock had passed the change
// time by more than any granularity of a local file system (FAT's 2 s).
bool Settled(const FolderStamp& stamp, const struct timespec& clock) { return clock.tv_sec > stamp.ctime.tv_sec + 2; }

struct timespec CoarseClock(clockid_t which) {
  struct timespec now {};
  ::clock_gettime(which, &now);
  return now;
}

// PLATFORM_NO_INOTIFY=1: the process's lookups get no inotify instance.
bool InotifyRefused() {
  const char* refused = std::getenv("PLATFORM_NO_INOTIFY");
  return refused != nullptr && refused[0] == '1' && refused[1] == '\0';
}

// Case-folded indexes of large folders, so that looking a name up in a
// folder of 20,000 entries costs what it costs in a folder of 20 (every new
// file's name is looked up in its folder first; reading the whole folder
// each time made unpacking quadratic per folder).
//
// An index stays right while other processes change the folder: each indexed
// folder is watched with inotify, whose events the kernel queues before the
// call that changed the folder returns, and every lookup first applies the
// queued events. The index is tied to the folder's device and inode, checked
// on every lookup, so a folder replaced under the same path is read afresh;
// a lost event (the queue overflowed) drops every index.
//
// Without inotify (no instance left, no watch left, or refused) an index is
// tied to the folder's stamp (identity, change and modification times) and
// trusted only while a change after the stamp's `stat` must move it: at
// once on a file system with fine-grained change times, else once the
// clock had passed the stamp by more than the file system's granularity
// (a folder changed twice within one tick keeps one change time). A lookup
// whose `stat` of the folder differs from the stamp reads the folder again.
// This process's own changes (FolderEntryChange) are applied to the index,
// from any number of its threads at once: the changes under way in a folder
// make a busy spell, from the first one's start to the last one's end. An
// index current when the spell began (or read during it) is trusted
// through the spell without its stamp, since the stamp moves with every
// change of the spell (each own change is applied as it ends), and is
// stamped again when the spell ends. Something else changing the folder
// within a spell could hide behind it, so an index patched that way is
// read again after a quarter of its size in changes or a second, whichever
// comes first; a change before a spell or after it moves the stamp and
// counts at the next lookup. Where neither holds (no fine change times), a
// lookup in a folder changed within the last seconds reads it, as before
// the index; that is noted once on stderr.
class FolderIndexes {
 public:
  static FolderIndexes& Get() {
    // Never destroyed: threads that end during the process's exit still look names up.
    static FolderIndexes* indexes = [] {
      auto* made = new FolderIndexes();
      ::pthread_atfork([] { Get().mutex_.lock(); }, [] { Get().mutex_.unlock(); },
                       [] {
                         // A child shares the parent's event queue; events read here
                         // would be lost to the parent. It starts with no index.
                         FolderIndexes& self = Get();
                         self.ResetLocked();
                         self.stamped_.clear();
                         self.busy_.clear();
                         self.mutex_.unlock();
                       });
      return made;
    }();
    return *indexes;
  }

  // The outcome of looking `utf8` up in `dir` through its index. kStale:
  // the folder's index is to be read again (Build).
  enum class Answer { kNoIndex, kFound, kMissing, kStale };

  Answer Find(const fs::path& dir, const struct stat& dir_stat, std::string_view utf8, std::string* found) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) {
      ApplyEventsLocked();
      auto path_it = wd_by_path_.find(dir.native());
      if (path_it != wd_by_path_.end()) {
        auto it = by_wd_.find(path_it->second);
        if (it == by_wd_.end() || it->second.dev != dir_stat.st_dev || it->second.ino != dir_stat.st_ino) {
          wd_by_path_.erase(path_it);
          return Answer::kNoIndex;
        }
        return LookupLocked(it->second, utf8, found);
      }
    }
    auto it = stamped_.find(dir.native());
    if (it == stamped_.end()) return Answer::kNoIndex;
    Index& index = it->second;
    if (busy_.count(dir.native()) != 0) {  // within a busy spell of this process's own changes
      if (!index.current_in_spell || dir_stat.st_dev != index.dev || dir_stat.st_ino != index.ino ||
          ConfirmDue(index)) {
        return Answer::kStale;
      }
      return LookupLocked(index, utf8, found);
    }
    if (!index.trusted || ConfirmDue(index)) return Answer::kStale;
    if (!SameStamp(dir_stat, index.stamp)) {
      // The caller's `stat` may have been taken within a spell that has
      // ended since; with no change of this process under way, the folder
      // as it is now tells.
      struct stat now {};
      if (::stat(dir.c_str(), &now) != 0 || !SameStamp(now, index.stamp)) return Answer::kStale;
    }
    return LookupLocked(index, utf8, found);
  }

  // Indexes `dir` (whose scan just counted many entries, or whose index is
  // stale); from now on its lookups go through the index. With `found`,
  // answers the lookup of `utf8` from what was read.
  Answer Build(const fs::path& dir, std::string_view utf8 = {}, std::string* found = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool refused = InotifyRefused();
    if (refused || (fd_ < 0 && !OpenLocked())) return BuildStampedLocked(dir, utf8, found);
    ApplyEventsLocked();
    if (fd_ < 0) return BuildStampedLocked(dir, utf8, found);  // the queue failed and was dropped
    // The folder is opened first and the watch set through the open
    // descriptor, so the watch and the listing are of one inode; the watch
    // comes before the listing, so a change made during the listing has its
    // event, applied after it.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return Answer::kNoIndex;
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0) {
      ::close(dir_fd);
      return Answer::kNoIndex;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(dir_fd);
    const int wd = ::inotify_add_watch(fd_, self.c_str(),
                                       IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                           IN_UNMOUNT | IN_ONLYDIR);
    if (wd < 0) {
      ::close(dir_fd);
      return BuildStampedLocked(dir, utf8, found);
    }
    stamped_.erase(dir.native());
    wd_by_path_[dir.native()] = wd;
    if (auto known = by_wd_.find(wd); known != by_wd_.end()) {  // the same folder under another path
      ::close(dir_fd);
      return found != nullptr ? LookupLocked(known->second, utf8, found) : Answer::kNoIndex;
    }
    DIR* listing = ::fdopendir(dir_fd);
    if (listing == nullptr) {
      ::close(dir_fd);
      ::inotify_rm_watch(fd_, wd);
      wd_by_path_.erase(dir.native());
      return Answer::kNoIndex;
    }
    folder_reads_.fetch_add(1, std::memory_order_relaxed);
    Index& index = by_wd_[wd];
    index.dev = st.st_dev;
    index.ino = st.st_ino;
    index.last_use = ++uses_;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      Add(index, name);
    }
    ::closedir(listing);
    ApplyEventsLocked();
    EvictLocked();
    if (found == nullptr) return Answer::kNoIndex;
    auto path_it = wd_by_path_.find(dir.native());  // dropped if the queue failed meanwhile
    if (path_it == wd_by_path_.end()) return Answer::kNoIndex;
    auto it = by_wd_.find(path_it->second);
    return it == by_wd_.end() ? Answer::kNoIndex : LookupLocked(it->second, utf8, found);
  }

  // FolderEntryChange's steps: before this process changes an entry of
  // `dir`, after it did (`added`: the entry `name` is there now, else it is
  // gone), and instead of that when the change failed or went unreported.
  // Every BeginChange is followed by one EndChange.
  void BeginChange(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_[dir]++ != 0) return;  // the spell goes on
    // A spell begins: it trusts the index only if it is current now.
    auto it = stamped_.find(dir);
    if (it == stamped_.end()) return;
    Index& index = it->second;
    struct stat st {};
    index.current_in_spell = index.trusted && !ConfirmDue(index) && ::stat(dir.c_str(), &st) == 0 &&
                             SameStamp(st, index.stamp);
  }

  void EndChange(const std::string& dir, std::string_view name, bool added, bool done) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto spell = busy_.find(dir);
    if (spell == busy_.end()) return;  // begun before a fork, in the parent
    const bool spell_ends = --spell->second == 0;
    if (spell_ends) busy_.erase(spell);
    auto it = stamped_.find(dir);
    if (it == stamped_.end()) return;
    Index& index = it->second;
    if (!done) {
      index.current_in_spell = false;  // whether the folder changed is not known
    } else if (index.current_in_spell) {
      // Whether the index was read before the change or after it, the entry
      // now is as the change left it.
      if (added) {
        Add(index, name);
      } else {
        Remove(index, name);
      }
      ++index.own_changes;
    }
    if (!spell_ends) return;
    // Every change of the spell is in the index: it is tied to the folder's
    // stamp from now on.
    struct stat st {};
    const timespec clock = CoarseClock(CLOCK_REALTIME_COARSE);
    if (index.current_in_spell && ::stat(dir.c_str(), &st) == 0 && st.st_dev == index.dev &&
        st.st_ino == index.ino) {
      index.stamp = StampOf(st);
      index.trusted = index.fine || Settled(index.stamp, clock);
    } else {
      index.trusted = false;
    }
    index.current_in_spell = false;
  }

  uint64_t FolderReads() const { return folder_reads_.load(std::memory_order_relaxed); }
  void CountRead() { folder_reads_.fetch_add(1, std::memory_order_relaxed); }

 private:
  struct Index {
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t last_use = 0;
    std::unordered_map<std::string, std::vector<std::string>> names;  // folded key -> entries
    // Indexes kept by the folder's stamp only:
    FolderStamp stamp;
    bool fine = false;     // the folder's file system has fine-grained change times
    bool trusted = false;  // a change after the stamp was taken moves it
    // Within a busy spell of this process's own changes: the index was
    // current when the spell began, or read during it, and every change of
    // the spell that ended was applied.
    bool current_in_spell = false;
    uint32_t own_changes = 0;     // applied since the folder was last read
    struct timespec read_at {};  // when it was last read (coarse monotonic clock)
  };

  static constexpr size_t kMaxIndexes = 64;

  static void Add(Index& index, std::string_view name) {
    auto& names = index.names[FoldedKey(name)];
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }

  static void Remove(Index& index, std::string_view name) {
    auto it = index.names.find(FoldedKey(name));
    if (it == index.names.end()) return;
    auto& names = it->second;
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    if (names.empty()) index.names.erase(it);
  }

  Answer LookupLocked(Index& index, std::string_view utf8, std::string* found) {
    index.last_use = ++uses_;
    auto names = index.names.find(FoldedKey(utf8));
    if (names == index.names.end() || names->second.empty()) return Answer::kMissing;
    const std::string* best = &names->second.front();
    for (const std::string& name : names->second) {
      if (Prefer(name, *best, utf8)) best = &name;
    }
    *found = *best;
    return Answer::kFound;
  }

  // Whether an index patched with this process's own changes is to be read
  // again, to bound how long a change hidden behind one of them can last.
  static bool ConfirmDue(const Index& index) {
    if (index.own_changes == 0) return false;
    if (index.own_changes >= std::max<size_t>(kIndexFrom, index.names.size() / 4)) return true;
    const timespec now = CoarseClock(CLOCK_MONOTONIC_COARSE);
    return now.tv_sec > index.read_at.tv_sec + 1 ||
           (now.tv_sec == index.read_at.tv_sec + 1 && now.tv_nsec >= index.read_at.tv_nsec);
  }

  Answer BuildStampedLocked(const fs::path& dir, std::string_view utf8, std::string* found) {
    const timespec clock = CoarseClock(CLOCK_REALTIME_COARSE);
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat before {};
    if (dir_fd < 0 || ::fstat(dir_fd, &before) != 0) {
      if (dir_fd >= 0) ::close(dir_fd);
      stamped_.erase(dir.native());
      return Answer::kNoIndex;
    }
    Index fresh;
    fresh.fine = FineChangeTimes(dir_fd);
    DIR* listing = ::fdopendir(dir_fd);
    if (listing == nullptr) {
      ::close(dir_fd);
      stamped_.erase(dir.native());
      return Answer::kNoIndex;
    }
    folder_reads_.fetch_add(1, std::memory_order_relaxed);
    // Within a busy spell (which holds while the folder is read: its changes
    // begin and end under the lock) the spell's own changes may land during
    // the read; each is applied to the index as it ends, so the listing is
    // kept whether or not it saw them.
    const bool in_spell = busy_.count(dir.native()) != 0;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      Add(fresh, name);
    }
    struct stat after {};
    const bool still = ::fstat(::dirfd(listing), &after) == 0 && SameStamp(after, StampOf(before));
    ::closedir(listing);
    if (!still && !in_spell) {  // changed by someone else while it was read: read at the next lookup again
      stamped_.erase(dir.native());
      return Answer::kNoIndex;
    }
    fresh.dev = before.st_dev;
    fresh.ino = before.st_ino;
    fresh.stamp = StampOf(before);  // within a spell, taken again when it ends
    fresh.trusted = fresh.fine || Settled(fresh.stamp, clock);
    fresh.current_in_spell = in_spell;
    fresh.read_at = CoarseClock(CLOCK_MONOTONIC_COARSE);
    if (!fresh.trusted && !fallback_noted_) {
      fallback_noted_ = true;
      std::fprintf(stderr,
                   "platform: no inotify for folder lookups and no fine-grained change times on the file system "
                   "of %s: a large folder changed within the last seconds is read whole at each lookup\n",
                   dir.c_str());
    }
    Index& index = stamped_[dir.native()] = std::move(fresh);
    Answer answer = found != nullptr ? LookupLocked(index, utf8, found) : Answer::kNoIndex;
    index.last_use = ++uses_;
    EvictLocked();
    return answer;
  }

  bool OpenLocked() {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return fd_ >= 0;
  }

  void ResetLocked() {
    if (fd_ >= 0) ::close(fd_);  // removes every watch
    fd_ = -1;
    by_wd_.clear();
    wd_by_path_.clear();
  }

  void ApplyEventsLocked() {
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof(buffer));
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ResetLocked();
        return;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          ResetLocked();
          return;
        }
        auto it = by_wd_.find(event->wd);
        if (it == by_wd_.end()) continue;
        if (event->mask & (IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED)) {
          ForgetLocked(event->wd);
          continue;
        }
        if (event->len == 0) continue;
        const std::string_view name(event->name);
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
          Add(it->second, name);
        } else if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
          Remove(it->second, name);
        }
      }
      // A read hands over every queued event that fits; with room left for
      // the largest event, the queue was empty (saves a read per lookup).
      if (static_cast<size_t>(got) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof(buffer)) return;
    }
  }

  void ForgetLocked(int wd) {
    by_wd_.erase(wd);
    for (auto it = wd_by_path_.begin(); it != wd_by_path_.end();) {
      it = it->second == wd ? wd_by_path_.erase(it) : std::next(it);
    }
  }

  // Drops the least recently used index while there are too many.
  void EvictLocked() {
    while (by_wd_.size() + stamped_.size() > kMaxIndexes) {
      auto watched = by_wd_.begin();
      for (auto it = by_wd_.begin(); it != by_wd_.end(); ++it) {
        if (it->second.last_use < watched->second.last_use) watched = it;
      }
      auto stamped = stamped_.begin();
      for (auto it = stamped_.begin(); it != stamped_.end(); ++it) {
        if (it->second.last_use < stamped->second.last_use) stamped = it;
      }
      if (stamped != stamped_.end() &&
          (watched == by_wd_.end() || stamped->second.last_use < watched->second.last_use)) {
        stamped_.erase(stamped);
        continue;
      }
      const int wd = watched->first;
      ForgetLocked(wd);
      ::inotify_rm_watch(fd_, wd);
    }
  }

  std::mutex mutex_;  // guards everything below but folder_reads_
  int fd_ = -1;
  uint64_t uses_ = 0;
  bool fallback_noted_ = false;
  std::unordered_map<int, Index> by_wd_;
  std::unordered_map<std::string, int> wd_by_path_;
  std::unordered_map<std::string, Index> stamped_;  // folder path -> index kept by its stamp
  std::unordered_map<std::string, int> busy_;       // folder path -> own changes under way (a busy spell)
  std::atomic<uint64_t> folder_reads_{0};           // whole folders read for lookups
};

// Finds an entry of `dir` whose name equals `name` without regard to case.
// A large folder is looked up through its index; a small one is read with
// `readdir`, where names that are ASCII on both sides compare as bytes and
// any other pair as wide text (where, say, a dotless i matches I).
// `as_written_missing`: the caller found no entry under `name` as written;
// `dir_stat`: the folder's `stat`, when the caller has it.
std::optional<fs::path> FindNoCase(const fs::path& dir, const std::wstring& name, bool as_written_missing = false,
                                   const struct stat* dir_stat = nullptr) {
  std::error_code ec;
  const std::string utf8 = WideToUtf8(name);
  fs::path exact = dir / utf8;
  if (!as_written_missing && fs::symlink_status(exact, ec).type() != fs::file_type::not_found && !ec) return exact;
  struct stat st {};
  if (dir_stat == nullptr) {
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    dir_stat = &st;
  }
  FolderIndexes& indexes = FolderIndexes::Get();
  std::string indexed;
  FolderIndexes::Answer answer = indexes.Find(dir, *dir_stat, utf8, &indexed);
  if (answer == FolderIndexes::Answer::kStale) answer = indexes.Build(dir, utf8, &indexed);
  switch (answer) {
    case FolderIndexes::Answer::kFound:
      return dir / indexed;
    case FolderIndexes::Answer::kMissing:
      return std::nullopt;
    case FolderIndexes::Answer::kNoIndex:
    case FolderIndexes::Answer::kStale:
      break;
  }
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return std::nullopt;
  indexes.CountRead();
  const bool ascii = IsAscii(utf8);
  std::optional<std::string> found;
  size_t entries = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    ++entries;
    const bool match = ascii && IsAscii(entry_name) ? EqualsAsciiNoCase(entry_name, utf8)
                                                    : EqualsNoCase(Utf8ToWide(entry_name), name);
    if (match && (!found || Prefer(entry_name, *found, utf8))) found = std::string(entry_name);
  }
  ::closedir(listing);
  if (entries >= kIndexFrom) indexes.Build(dir);
  if (!found) return std::nullopt;
  return dir / *found;
}

}  // namespace

FolderEntryChange::FolderEntryChange(const fs::path& host_entry)
    : folder_(host_entry.parent_path().native()), name_(host_entry.filename().native()) {
  FolderIndexes::Get().BeginChange(folder_);
}

void FolderEntryChange::Done(bool added) {
  if (done_) return;
  done_ = true;
  FolderIndexes::Get().EndChange(folder_, name_, added, true);
}

FolderEntryChange::~FolderEntryChange() {
  if (!done_) FolderIndexes::Get().EndChange(folder_, name_, false, false);
}

uint64_t FolderReadsForLookups() { return FolderIndexes::Get().FolderReads(); }

std::wstring WinPath::ToString() const {
  std::wstring s;
  s.push_back(drive);
  s += L":\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) s.push_back(L'\\');
    s += parts[i];
  }
  return s;
}

namespace {

// What follows "\\?\" or "\\.\" at the start of `p`, if it starts so.
std::optional<std::wstring_view> AfterDevicePrefix(std::wstring_view p) {
  if (p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && (p[2] == L'?' || p[2] == L'.') && IsSep(p[3])) {
    return p.substr(4);
  }
  return std::nullopt;
}

// Whether `p` is a path of the device namespace that names no drive:
// "\\?\GLOBALROOT\Device\HarddiskVolume2\...", "\\.\HarddiskVolume2\...",
// "\\?\Volume{...}\...". ("\\?\C:\..." and "\\.\C:\..." name the drive's
// path; "\\?\UNC\..." is a network path.)
bool IsDeviceObjectPath(std::wstring_view p) {
  auto rest = AfterDevicePrefix(p);
  if (!rest) return false;
  if (rest->size() >= 2 && (*rest)[1] == L':') return false;
  return !(rest->size() >= 4 && EqualsNoCase(rest->substr(0, 3), L"UNC") && IsSep((*rest)[3]));
}

}  // namespace

std::optional<WinPath> ParseWindowsPath(std::wstring_view p, DWORD* error) {
  if (IsDeviceObjectPath(p)) {
    // The machine's drives are no objects of its device namespace: the
    // name after the prefix is missing, as Windows answers for a device
    // it has not (a missing object on the way, or the last name missing).
    const std::wstring_view rest = p.substr(4);
    const size_t sep = rest.find_first_of(L"\\/");
    const bool below = sep != std::wstring_view::npos && rest.find_first_not_of(L"\\/", sep) != std::wstring_view::npos;
    Fail(error, below ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  if (auto rest = AfterDevicePrefix(p)) {
    p = *rest;
    if (p.size() >= 4 && EqualsNoCase(p.substr(0, 4), L"UNC\\")) {
      Fail(error, ERROR_BAD_NETPATH);
      return std::nullopt;
    }
  }
  if (p.empty()) {
    Fail(error, ERROR_BAD_PATHNAME);
    return std::nullopt;
  }
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    Fail(error, ERROR_BAD_NETPATH);
    return std::nullopt;
  }
  WinPath out;
  std::wstring_view rest;
  if (p.size() >= 2 && p[1] == L':') {
    if (!std::iswalpha(p[0]) || p[0] > 0x7F) {
      Fail(error, ERROR_INVALID_DRIVE);
      return std::nullopt;
    }
    out.drive = static_cast<wchar_t>(std::towupper(p[0]));
    rest = p.substr(2);
    if (rest.empty() || !IsSep(rest[0])) {
      // "C:rel" is relative to that drive's current folder; the layer keeps one
      // current folder, used when it lies on the same drive.
      auto cur = ParseWindowsPath(GetCurrentDirectoryW());
      if (cur && cur->drive == out.drive) out.parts = cur->parts;
    }
  } else if (IsSep(p[0])) {
    auto cur = ParseWindowsPath(GetCurrentDirectoryW());
    out.drive = cur ? cur->drive : L'C';
    rest = p;
  } else {
    auto cur = ParseWindowsPath(GetCurrentDirectoryW());
    if (cur) out = *cur;
    rest = p;
  }
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !IsSep(rest[j])) ++j;
    if (j > i) {
      std::wstring part(rest.substr(i, j - i));
      if (part == L".") {
      } else if (part == L"..") {
        if (!out.parts.empty()) out.parts.pop_back();
      } else {
        // Windows drops trailing dots and spaces of a component.
        while (!part.empty() && (part.back() == L'.' || part.back() == L' ')) part.pop_back();
        if (part.empty()) {
          i = j;
          continue;
        }
        if (HasForbiddenChar(part)) {
          Fail(error, ERROR_INVALID_NAME);
          return std::nullopt;
        }
        out.parts.push_back(std::move(part));
      }
    }
    i = j;
  }
  return out;
}

fs::path DriveFolder(wchar_t letter) {
  std::string name = "drive_";
  name.push_back(static_cast<char>(std::towlower(letter)));
  return MachineRoot() / name;
}

bool DriveExists(wchar_t letter) {
  letter = static_cast<wchar_t>(std::towupper(letter));
  if (letter == L'C') return true;
  auto cfg = MachineConfig();
  if (auto it = cfg->find("drives"); it != cfg->end() && it->is_array()) {
    for (const auto& d : *it) {
      if (!d.is_object()) continue;
      std::string l = d.value("letter", std::string());
      if (!l.empty() && std::towupper(static_cast<wchar_t>(l[0])) == static_cast<wint_t>(letter)) return true;
    }
  }
  std::error_code ec;
  return fs::is_directory(DriveFolder(letter), ec);
}

std::optional<HostLookup> LookUpHost(const WinPath& wp, DWORD* error) {
  if (!DriveExists(wp.drive)) {
    Fail(error, ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  HostLookup out;
  fs::path cur = DriveFolder(wp.drive);
  if (error) *error = ERROR_SUCCESS;
  // The walk below takes a name as written wherever it exists, so when the
  // whole path exists as written it is the answer, and when its folder
  // does only the last name is to be looked for: one lookup instead of one
  // per folder on the way (most paths are written as they exist).
  if (!wp.parts.empty()) {
    fs::path exact = cur;
    for (const auto& part : wp.parts) exact /= WideToUtf8(part);
    struct stat st {};
    if (::lstat(exact.c_str(), &st) == 0) {
      out.host = std::move(exact);
      out.seen = st;
      return out;
    }
    const bool gone = errno == ENOENT;
    fs::path folder = exact.parent_path();
    if (wp.parts.size() > 1 && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      out.parent_is_folder = true;
      if (auto found = FindNoCase(folder, wp.parts.back(), true, &st)) {
        out.host = std::move(*found);
        return out;
      }
      out.host = std::move(exact);
      out.missing = gone;
      return out;
    }
  }
  std::error_code ec;
  if (!fs::exists(cur, ec)) fs::create_directories(cur, ec);
  bool exists = true;
  for (const auto& part : wp.parts) {
    if (exists) {
      if (auto found = FindNoCase(cur, part)) {
        cur = *found;
        continue;
      }
      exists = false;
    }
    cur /= WideToUtf8(part);
  }
  out.host = std::move(cur);
  return out;
}

std::optional<fs::path> HostPath(std::wstring_view windows_path, DWORD* error) {
  auto wp = ParseWindowsPath(windows_path, error);
  if (!wp) return std::nullopt;
  auto look = LookUpHost(*wp, error);
  if (!look) return std::nullopt;
  return std::move(look->host);
}

std::optional<fs::path> HostPath(std::string_view windows_path_utf8, DWORD* error) {
  return HostPath(Utf8ToWide(windows_path_utf8), error);
}

std::optional<std::wstring> WindowsPathFromHost(const fs::path& host_path) {
  std::error_code ec;
  fs::path abs = fs::absolute(host_path, ec).lexically_normal();
  fs::path root = MachineRoot();
  auto rel = abs.lexically_relative(root);
  if (rel.empty() || rel.begin() == rel.end()) return std::nullopt;
  auto it = rel.begin();
  std::string first = it->string();
  if (first.size() != 7 || first.rfind("drive_", 0) != 0 || !std::isalpha(static_cast<unsigned char>(first[6]))) {
    return std::nullopt;
  }
  std::wstring out;
  out.push_back(static_cast<wchar_t>(std::towupper(static_cast<wchar_t>(first[6]))));
  out += L":\\";
  bool firstPart = true;
  for (++it; it != rel.end(); ++it) {
    std::string s = it->string();
    if (s.empty() || s == ".") continue;
    if (!firstPart) out.push_back(L'\\');
    out += Utf8ToWide(s);
    firstPart = false;
  }
  return out;
}

std::wstring GetCurrentDirectoryW() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (!ec) {
    if (auto w = WindowsPathFromHost(cwd)) return *w;
  }
  return L"C:\\";
}

bool SetCurrentDirectoryW(std::wstring_view path) {
  DWORD err = 0;
  auto host = HostPath(path, &err);
  if (!host) return false;
  std::error_code ec;
  if (!fs::is_directory(*host, ec)) {
    SetLastError(fs::exists(*host, ec) ? ERROR_DIRECTORY : ERROR_FILE_NOT_FOUND);
    return false;
  }
  fs::current_path(*host, ec);
  if (ec) {
    SetLastError(Win32ErrorFromErrno(ec.value()));
    return false;
  }
  return true;
}

DWORD GetFullPathNameW(const wchar_t* name, DWORD size, wchar_t* buffer, wchar_t** file_part) {
  if (name == nullptr || *name == L'\0') {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  DWORD err = ERROR_SUCCESS;
  auto wp = ParseWindowsPath(name, &err);
  std::wstring full;
  if (wp) {
    full = wp->ToString();
  } else if (IsDeviceObjectPath(name)) {
    // A device path is full already; Windows gives it back as written.
    full = name;
    std::replace(full.begin(), full.end(), L'/', L'\\');
    SetLastError(ERROR_SUCCESS);
  } else {
    return 0;
  }
  std::wstring_view n(name);
  if (wp && !wp->parts.empty() && (n.back() == L'\\' || n.back() == L'/')) full.push_back(L'\\');
  if (buffer == nullptr || size < full.size() + 1) return static_cast<DWORD>(full.size() + 1);
  std::copy(full.begin(), full.end(), buffer);
  buffer[full.size()] = L'\0';
  if (file_part != nullptr) {
    size_t last = full.find_last_of(L'\\');
    *file_part = (last == std::wstring::npos || last + 1 == full.size()) ? nullptr : buffer + last + 1;
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(full.size());
}

BOOL PathAppendW(wchar_t* path, const wchar_t* more) {
  if (path == nullptr || more == nullptr) return FALSE;
  std::wstring result(path);
  std::wstring_view m(more);
  while (!m.empty() && m.front() == L'\\') m.remove_prefix(1);
  if (!result.empty() && result.back() != L'\\' && !m.empty()) result.push_back(L'\\');
  result += m;
  if (result.size() >= MAX_PATH) return FALSE;
  std::copy(result.begin(), result.end(), path);
  path[result.size()] = L'\0';
  return TRUE;
}

}  // namespace platform
