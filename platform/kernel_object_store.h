// Where named kernel objects live: one backing file per object under
// <root>/kobj/<namespace>/, shared by every process of the machine.
//
// Lifetime: every process that holds the object keeps one descriptor of the
// file open with flock(LOCK_SH). An opener that can take LOCK_EX on the file
// knows nobody holds it any more (the last holder closed it, exited or was
// killed): the object is dead, its file is removed and a new one is made.
// The locked descriptor is never mapped: a lock lives as long as its open
// file description, and a mapping keeps that alive after its process has
// been reaped (the address space of a many-threaded process is torn down
// late), so the header and the bytes are mapped through a second descriptor
// of their own that carries no lock. The locked one is closed when the
// process's descriptor table goes, before its parent can reap it.
// Creation, opening and the removal of dead files happen under the machine's
// kobj/.lock (flock LOCK_EX), so a last closer and a new creator never race.
//
// The first 64 KiB of a file are the object's shared header (state words,
// a robust process-shared mutex, the name); a file mapping's bytes follow.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace platform::kobj {

enum class ObjectKind : std::uint32_t { kNone = 0, kMutex = 1, kEvent = 2, kSemaphore = 3, kFileMapping = 4 };

const char* KindName(ObjectKind kind);

// Offset of a file mapping's bytes in its backing file (the allocation
// granularity, so view offsets stay page-aligned).
constexpr std::uint64_t kDataOffset = 65536;

struct SharedHeader {
  std::uint32_t magic;  // kMagic once initialised
  std::uint32_t kind;   // ObjectKind
  std::uint64_t map_size;
  std::uint32_t protect;
  std::uint32_t manual_reset;
  std::int32_t maximum;
  // Bumped after every change that may satisfy a waiter; the futex word
  // waiters sleep on.
  std::atomic<std::uint32_t> seq;
  // Semaphore count, or event state (0 or 1).
  std::atomic<std::int32_t> count;
  // Mutex: the owning thread and its recursion depth, written by the owner.
  std::uint32_t owner_pid;
  std::uint32_t owner_tid;
  std::uint32_t owner_depth;
  pthread_mutex_t mutex;  // robust, recursive, process-shared
  char name[2048];        // UTF-8 full name, NUL-terminated
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof(SharedHeader) <= 4096);

// One object as this process holds it: the locked descriptor and the mapped
// header. Shared by every handle of the process to the same object.
class Backing {
 public:
  ~Backing();
  Backing(const Backing&) = delete;
  Backing& operator=(const Backing&) = delete;

  SharedHeader* header() const { return header_; }
  ObjectKind kind() const { return static_cast<ObjectKind>(header_->kind); }
  // The descriptor to map the object's bytes through.
  int fd() const { return fd_; }

 private:
  friend struct Store;
  Backing() = default;
  int fd_ = -1;        // mapped, never locked
  int live_fd_ = -1;   // holds the LOCK_SH, never mapped; -1 for an unnamed object
  SharedHeader* header_ = nullptr;
  std::string path_;       // empty for an unnamed object
  std::string lock_path_;  // the machine's kobj/.lock
};

struct OpenRequest {
  ObjectKind kind = ObjectKind::kNone;
  const wchar_t* name = nullptr;  // null or empty: unnamed
  bool create = true;
  std::uint64_t map_size = 0;  // file mappings
  // Fills a new object's header (state words, initial owner); runs while the
  // object is still invisible to other processes.
  std::function<void(SharedHeader*)> init;
  // Refuses to create a new object (not to open an existing one) with this
  // error when set; 0 lets creation go on.
  std::function<DWORD(bool global_namespace)> may_create;
};

struct OpenResult {
  std::shared_ptr<Backing> backing;
  bool existed = false;
  DWORD error = 0;  // set when backing is null
};

// Creates or opens an object by its Windows name.
OpenResult OpenObject(const OpenRequest& request);

struct ListedObject {
  ObjectKind kind;
  std::string name;
};
std::vector<ListedObject> ListObjects();

}  // namespace platform::kobj
