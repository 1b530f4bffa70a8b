/*
 * Implements Windows-style mutexes, events, semaphores and paging-file-backed file mappings on top
 * of the shared objects that kobj::OpenObject creates or opens. Each handle wraps a KernelObject,
 * which holds the process's shared Backing and works directly on the mapped SharedHeader. Event
 * and semaphore state lives in `count`. Every change that can satisfy a waiter increments `seq`
 * and futex-wakes it, and waiters sleep on that word. Mutexes are robust, recursive,
 * process-shared pthread mutexes, with the owner's ids and depth kept in the header. Mapped views
 * are recorded in a process-wide table keyed by base address, which keeps their Backing alive
 * until UnmapViewOfFile and answers VirtualQuery.
 */
#include "platform/kernel_objects.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/handles.h"
#include "platform/kernel_object_store.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

using kobj::Backing;
using kobj::ObjectKind;
using kobj::SharedHeader;

// ---- time -------------------------------------------------------------

struct Deadline {
  // A deadline is infinite (abs unused, waits get a null timeout), immediate (timeout 0: callers
  // try once and never sleep; abs is still set to now) or an absolute CLOCK_MONOTONIC time in abs.
  bool infinite = false;
  bool immediate = false;
  timespec abs{};  // CLOCK_MONOTONIC
};

// INFINITE returns without reading the clock. Otherwise abs is now plus
// ScaledDuration(timeout_ms). For example, now = 5 s + 900,000,000 ns and a scaled duration of
// 250,000,000 ns give ns = 1,150,000,000, so abs = 6 s + 150,000,000 ns.
Deadline MakeDeadline(DWORD timeout_ms) {
  Deadline d;
  if (timeout_ms == INFINITE) {
    d.infinite = true;
    return d;
  }
  d.immediate = timeout_ms == 0;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole seconds are carried out of the nanosecond sum so tv_nsec stays below one billion, as the
  // futex and clocklock calls require.
  long long ns = static_cast<long long>(now.tv_nsec) + ScaledDuration(timeout_ms).count();
  d.abs.tv_sec = now.tv_sec + static_cast<time_t>(ns / 1000000000LL);
  d.abs.tv_nsec = static_cast<long>(ns % 1000000000LL);
  return d;
}

// ---- futex ------------------------------------------------------------

// Sleeps while *word == expected; false when the deadline passed.
bool FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, const Deadline& d) {
  // FUTEX_WAIT_BITSET takes an absolute timeout, and without FUTEX_CLOCK_REALTIME that timeout is
  // on CLOCK_MONOTONIC. No private flag is passed, so the wait matches wakers in other processes
  // that map the same file.
  long rc = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_BITSET, expected,
                    d.infinite ? nullptr : &d.abs, nullptr, FUTEX_BITSET_MATCH_ANY);
  // Only a timeout counts as failure. EAGAIN (the word already differed) and EINTR return true, so
  // callers re-check the object's state.
  return !(rc == -1 && errno == ETIMEDOUT);
}

void FutexWake(void* word, int count) {
  // Also non-private, so it reaches sleepers in every process mapping the header.
  syscall(SYS_futex, static_cast<std::uint32_t*>(word), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

// Incrementing before waking means a waiter that loaded the old value either fails FUTEX_WAIT with
// EAGAIN or is woken. All sleepers are woken because a manual-reset event frees them all and a
// multi-count release can satisfy several.
void Bump(SharedHeader* h) {
  h->seq.fetch_add(1);
  FutexWake(&h->seq, INT_MAX);
}

// Locks `m` by a CLOCK_MONOTONIC deadline. ThreadSanitizer (GCC 12's)
// intercepts neither pthread_mutex_clocklock nor a timed lock's EOWNERDEAD,
// so it would not see such a lock and would report its unlock as one of an
// unlocked mutex. Its builds poll with pthread_mutex_trylock, whose
// interceptor knows both outcomes, until the deadline.
int ClockLock(pthread_mutex_t* m, const timespec& monotonic_deadline) {
#if defined(__SANITIZE_THREAD__)
  // Any trylock result other than EBUSY, including 0 and EOWNERDEAD, goes straight back to the
  // caller. Between tries the loop sleeps 100 µs until the deadline passes.
  for (;;) {
    int rc = pthread_mutex_trylock(m);
    if (rc != EBUSY) return rc;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > monotonic_deadline.tv_sec ||
        (now.tv_sec == monotonic_deadline.tv_sec && now.tv_nsec >= monotonic_deadline.tv_nsec)) {
      return ETIMEDOUT;
    }
    timespec pause{0, 100000};
    nanosleep(&pause, nullptr);
  }
#else
  // The monotonic deadline from MakeDeadline is passed through unchanged.
  return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &monotonic_deadline);
#endif
}

// The calling thread's ids, recorded as a mutex's owner (cached per thread
// by the process functions).
struct ThreadIds {
  std::uint32_t pid;
  std::uint32_t tid;
};

ThreadIds CurrentIds() {
  return {static_cast<std::uint32_t>(GetCurrentProcessId()), static_cast<std::uint32_t>(GetCurrentThreadId())};
}

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

// The kernel's futex_waitv entry layout: the expected value, the word's address, its size flags,
// and a reserved field passed as zero.
struct WaitV {
  std::uint64_t val;
  std::uint64_t uaddr;
  std::uint32_t flags;
  std::uint32_t reserved;
};
constexpr std::uint32_t kFutex32 = 2;

// ---- objects -----------------------------------------------------------

class KernelObject : public HandleObject {
 public:
  // Holding the shared Backing keeps the descriptors and header mapping alive while any handle in
  // this process refers to them.
  explicit KernelObject(std::shared_ptr<Backing> backing) : backing_(std::move(backing)) {}

  // kNone, or any value outside the enum, reports HandleKind::kOther.
  HandleKind Kind() const override {
    switch (backing_->kind()) {
      case ObjectKind::kMutex: return HandleKind::kMutex;
      case ObjectKind::kEvent: return HandleKind::kEvent;
      case ObjectKind::kSemaphore: return HandleKind::kSemaphore;
      case ObjectKind::kFileMapping: return HandleKind::kFileMapping;
      case ObjectKind::kNone: break;
    }
    return HandleKind::kOther;
  }

  ObjectKind kind() const { return backing_->kind(); }
  SharedHeader* header() const { return backing_->header(); }
  const std::shared_ptr<Backing>& backing() const { return backing_; }

  // File mappings and anything else fall back to the base class's Wait.
  DWORD Wait(DWORD timeout_ms) override {
    switch (kind()) {
      case ObjectKind::kMutex: return WaitMutex(timeout_ms);
      case ObjectKind::kEvent:
      case ObjectKind::kSemaphore: return WaitCounter(timeout_ms);
      default: return HandleObject::Wait(timeout_ms);
    }
  }

  // Takes the object if it is signalled now. `abandoned` is set for a mutex
  // whose owner died.
  bool TryTake(bool* abandoned) {
    *abandoned = false;
    // Every case is non-blocking, so WaitCounter and WaitForMultipleObjects can poll it between
    // futex sleeps.
    SharedHeader* h = header();
    switch (kind()) {
      case ObjectKind::kMutex: {
        // EOWNERDEAD means this thread now holds the lock, but the previous owner died while
        // holding it.
        int rc = pthread_mutex_trylock(&h->mutex);
        if (rc != 0 && rc != EOWNERDEAD) return false;
        *abandoned = OnMutexAcquired(rc == EOWNERDEAD);
        return true;
      }
      case ObjectKind::kSemaphore: {
        std::int32_t c = h->count.load();
        // compare_exchange_weak reloads c on failure, so the loop ends either by taking one unit
        // (for example 2 becomes 1) or once another taker has brought the count to 0.
        while (c > 0) {
          if (h->count.compare_exchange_weak(c, c - 1)) return true;
        }
        return false;
      }
      case ObjectKind::kEvent: {
        // A manual-reset event is not consumed: it stays 1, so every waiter sees it until
        // ResetEvent.
        if (h->manual_reset) return h->count.load() != 0;
        std::int32_t one = 1;
        // For an auto-reset event, only the caller whose exchange turns 1 into 0 succeeds, so each
        // SetEvent releases one waiter.
        return h->count.compare_exchange_strong(one, 0);
      }
      default: return false;
    }
  }

  BOOL ReleaseMutex() {
    SharedHeader* h = header();
    const ThreadIds ids = CurrentIds();
    const std::uint32_t pid = ids.pid;
    const std::uint32_t tid = ids.tid;
    // Only the recorded owning thread may release, and only while it holds at least one level.
    if (h->owner_depth == 0 || h->owner_pid != pid || h->owner_tid != tid) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    // The old depth is kept so a failed unlock can restore it. Each release unlocks the recursive
    // pthread mutex once, so its own count follows owner_depth (for example 2 becomes 1 and the
    // owner stays).
    std::uint32_t depth = h->owner_depth--;
    if (h->owner_depth == 0) h->owner_pid = h->owner_tid = 0;
    // If the unlock fails, the owner fields are put back, so the header still names the holder.
    if (pthread_mutex_unlock(&h->mutex) != 0) {
      h->owner_depth = depth;
      h->owner_pid = pid;
      h->owner_tid = tid;
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    // No wake of `seq` here: threads blocked on a mutex sleep on its own
    // futex word (pthread_mutex_lock, and WaitForMultipleObjects, which sets
    // the word's waiters bit), and the unlock above wakes them.
    return TRUE;
  }

  BOOL ReleaseSemaphore(LONG count, LONG* previous) {
    SharedHeader* h = header();
    // Zero and negative counts are refused before the count is touched.
    if (count <= 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::int32_t c = h->count.load();
    do {
      // The sum is checked in 64 bits so it cannot overflow. For example, c = 2, count = 3 and
      // maximum = 4 give 5 > 4, so the call fails and the count is left unchanged.
      if (static_cast<long long>(c) + count > h->maximum) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
      }
    } while (!h->count.compare_exchange_weak(c, c + count));
    // After a successful exchange, c holds the count it replaced, which is the value reported as
    // previous.
    if (previous != nullptr) *previous = c;
    Bump(h);
    return TRUE;
  }

  void SetEventState(bool set) {
    SharedHeader* h = header();
    // Resetting does not bump seq, since no waiter is waiting for an event to become unsignalled.
    h->count.store(set ? 1 : 0);
    if (set) Bump(h);
  }

 private:
  // Records the calling thread as owner; returns `abandoned` after making a
  // dead owner's mutex usable again.
  bool OnMutexAcquired(bool abandoned) {
    // Used after both blocking and non-blocking acquisitions, so the owner fields are written only
    // by the thread that holds the lock.
    SharedHeader* h = header();
    if (abandoned) {
      // A robust mutex recovered from EOWNERDEAD must be marked consistent before it is unlocked,
      // otherwise later lock attempts fail permanently. The dead owner's recursion depth is
      // discarded.
      pthread_mutex_consistent(&h->mutex);
      h->owner_depth = 0;
    }
    const ThreadIds ids = CurrentIds();
    h->owner_pid = ids.pid;
    h->owner_tid = ids.tid;
    // A recursive re-acquire by the same thread raises the depth, which ReleaseMutex later counts
    // down.
    ++h->owner_depth;
    return abandoned;
  }

  DWORD WaitMutex(DWORD timeout_ms) {
    SharedHeader* h = header();
    Deadline d = MakeDeadline(timeout_ms);
    int rc;
    // Infinite waits block in pthread, immediate waits try once, and timed waits lock by the
    // monotonic deadline.
    if (d.infinite) {
      rc = pthread_mutex_lock(&h->mutex);
    } else if (d.immediate) {
      rc = pthread_mutex_trylock(&h->mutex);
      if (rc == EBUSY) return WAIT_TIMEOUT;
    } else {
      rc = ClockLock(&h->mutex, d.abs);
      if (rc == ETIMEDOUT) return WAIT_TIMEOUT;
    }
    // EAGAIN is mapped to ERROR_NOT_ENOUGH_MEMORY and any other error to ERROR_INVALID_HANDLE.
    // EOWNERDEAD is treated as an acquisition.
    if (rc != 0 && rc != EOWNERDEAD) {
      SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    return OnMutexAcquired(rc == EOWNERDEAD) ? WAIT_ABANDONED : WAIT_OBJECT_0;
  }

  DWORD WaitCounter(DWORD timeout_ms) {
    SharedHeader* h = header();
    Deadline d = MakeDeadline(timeout_ms);
    bool abandoned = false;
    for (;;) {
      // seq is read before the attempt. A signal that lands between a failed TryTake and FutexWait
      // changes seq, so the wait returns at once instead of sleeping through it.
      std::uint32_t seen = h->seq.load();
      if (TryTake(&abandoned)) return WAIT_OBJECT_0;
      if (d.immediate) return WAIT_TIMEOUT;
      // After a timeout there is one last attempt, so a signal that arrives right at the deadline
      // is still taken.
      if (!FutexWait(&h->seq, seen, d)) return TryTake(&abandoned) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
  }

  std::shared_ptr<Backing> backing_;
};

// kNone accepts any kernel object. A handle that is not a KernelObject, or is of the wrong kind,
// fails with ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> GetObject(HANDLE handle, ObjectKind kind) {
  auto obj = GetHandleAs<KernelObject>(handle);
  if (!obj || (kind != ObjectKind::kNone && obj->kind() != kind)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return obj;
}

// ---- creation ----------------------------------------------------------

bool CheckSecurity(const SECURITY_ATTRIBUTES* sa) {
  // Only the descriptor's revision is checked. The DACL and other fields are not consulted.
  if (sa == nullptr || sa->lpSecurityDescriptor == nullptr) return true;
  auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
  if (sd->revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  return true;
}

// Create* pass report_existing, so success leaves ERROR_ALREADY_EXISTS or ERROR_SUCCESS. Open*
// leave the last error untouched on success.
HANDLE Finish(const kobj::OpenResult& r, bool report_existing) {
  if (!r.backing) {
    SetLastError(r.error);
    return nullptr;
  }
  HANDLE h = InsertHandle(std::make_shared<KernelObject>(r.backing));
  if (report_existing) SetLastError(r.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE OpenExisting(ObjectKind kind, const wchar_t* name) {
  // Opening needs a name, because unnamed objects cannot be found again.
  if (name == nullptr || name[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  kobj::OpenRequest req;
  req.kind = kind;
  req.name = name;
  req.create = false;
  return Finish(kobj::OpenObject(req), false);
}

// A null narrow name stays null, while a non-null name is converted from the ANSI code page.
// OrNull returns a pointer into `wide`, so `wide` must outlive the call it is passed to.
std::wstring AnsiName(const char* name) { return name == nullptr ? std::wstring() : MultiByteToWide(name, CP_ACP); }
const wchar_t* OrNull(const char* narrow, const std::wstring& wide) { return narrow == nullptr ? nullptr : wide.c_str(); }

// ---- views ------------------------------------------------------------

struct View {
  // length is the page-rounded size of the mapping. VirtualQuery uses it to decide whether an
  // address lies in the view.
  std::size_t length = 0;  // page-rounded
  std::shared_ptr<Backing> backing;  // a view keeps its mapping alive
};

struct ViewTable {
  std::mutex mu;
  std::map<std::uintptr_t, View> views;
};

ViewTable& Views() {
  // The table is allocated once and never destroyed, so it stays usable by calls made during
  // static destruction.
  static ViewTable* table = new ViewTable();
  return *table;
}

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// With 4096-byte pages, 5000 rounds to 8192 and 4096 stays 4096.
std::size_t RoundToPages(std::size_t n) { return (n + PageSize() - 1) / PageSize() * PageSize(); }

}  // namespace

// ---- security ----------------------------------------------------------

BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* sd, DWORD revision) {
  if (sd == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  *sd = SECURITY_DESCRIPTOR{};
  // The whole descriptor is zeroed first, so its DACL fields start out absent.
  sd->revision = static_cast<BYTE>(revision);
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* sd, BOOL present, void* dacl, BOOL defaulted) {
  if (sd == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (sd->revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  // When present is FALSE, both the DACL pointer and the defaulted flag are cleared.
  sd->dacl_present = present != FALSE;
  sd->dacl = present ? dacl : nullptr;
  sd->dacl_defaulted = present && defaulted;
  return TRUE;
}

SECURITY_ATTRIBUTES* GetNullDaclSecurityAttributes() {
  static SECURITY_DESCRIPTOR sd;
  static SECURITY_ATTRIBUTES sa;
  // The lambda runs once, under the thread-safe initialisation of function-local statics. If
  // either setup step fails, every call returns the cached nullptr.
  static SECURITY_ATTRIBUTES* result = [] () -> SECURITY_ATTRIBUTES* {
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) return nullptr;
    if (!SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE)) return nullptr;
    sa.nLength = sizeof(SECURITY_ATTRIBUTES);
    sa.lpSecurityDescriptor = &sd;
    sa.bInheritHandle = FALSE;
    return &sa;
  }();
  return result;
}

// ---- mutexes -----------------------------------------------------------

HANDLE CreateMutexW(const SECURITY_ATTRIBUTES* sa, BOOL initial_owner, const wchar_t* name) {
  // The security attributes are checked before any object is created or opened.
  if (!CheckSecurity(sa)) return nullptr;
  kobj::OpenRequest req;
  req.kind = ObjectKind::kMutex;
  req.name = name;
  if (initial_owner) {
    // init runs only for a newly created object, before other processes can see it, so this lock
    // cannot block. The creator becomes the owner with depth 1. Opening an existing mutex ignores
    // initial_owner.
    req.init = [](SharedHeader* h) {
      pthread_mutex_lock(&h->mutex);
      const ThreadIds ids = CurrentIds();
      h->owner_pid = ids.pid;
      h->owner_tid = ids.tid;
      h->owner_depth = 1;
    };
  }
  return Finish(kobj::OpenObject(req), true);
}

HANDLE CreateMutexA(const SECURITY_ATTRIBUTES* sa, BOOL initial_owner, const char* name) {
  std::wstring wide = AnsiName(name);
  return CreateMutexW(sa, initial_owner, OrNull(name, wide));
}

HANDLE OpenMutexW(DWORD, BOOL, const wchar_t* name) { return OpenExisting(ObjectKind::kMutex, name); }

HANDLE OpenMutexA(DWORD access, BOOL inherit, const char* name) {
  std::wstring wide = AnsiName(name);
  return OpenMutexW(access, inherit, OrNull(name, wide));
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto obj = GetObject(mutex, ObjectKind::kMutex);
  return obj ? obj->ReleaseMutex() : FALSE;
}

BOOL IsMutexFree(HANDLE mutex) {
  auto obj = GetObject(mutex, ObjectKind::kMutex);
  if (!obj) return FALSE;
  // This reads glibc's internal lock word. The result is only a snapshot and can change as soon as
  // it is returned.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The robust mutex's word: the owner's thread id with its waiter and
  // owner-died bits, 0 only when it is free and was released by its owner.
  return __atomic_load_n(&obj->header()->mutex.__data.__lock, __ATOMIC_SEQ_CST) == 0 ? TRUE : FALSE;
}

// ---- events ------------------------------------------------------------

HANDLE CreateEventW(const SECURITY_ATTRIBUTES* sa, BOOL manual_reset, BOOL initial_state, const wchar_t* name) {
  if (!CheckSecurity(sa)) return nullptr;
  kobj::OpenRequest req;
  req.kind = ObjectKind::kEvent;
  req.name = name;
  // As with the mutex, the reset mode and initial state apply only to a new event. An existing
  // event keeps its own.
  req.init = [manual_reset, initial_state](SharedHeader* h) {
    h->manual_reset = manual_reset ? 1 : 0;
    h->count.store(initial_state ? 1 : 0);
  };
  return Finish(kobj::OpenObject(req), true);
}

HANDLE CreateEventA(const SECURITY_ATTRIBUTES* sa, BOOL manual_reset, BOOL initial_state, const char* name) {
  std::wstring wide = AnsiName(name);
  return CreateEventW(sa, manual_reset, initial_state, OrNull(name, wide));
}

HANDLE OpenEventW(DWORD, BOOL, const wchar_t* name) { return OpenExisting(ObjectKind::kEvent, name); }

BOOL SetEvent(HANDLE event) {
  auto obj = GetObject(event, ObjectKind::kEvent);
  if (!obj) return FALSE;
  obj->SetEventState(true);
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto obj = GetObject(event, ObjectKind::kEvent);
  if (!obj) return FALSE;
  obj->SetEventState(false);
  return TRUE;
}

// ---- semaphores --------------------------------------------------------

HANDLE CreateSemaphoreW(const SECURITY_ATTRIBUTES* sa, LONG initial, LONG maximum, const wchar_t* name) {
  // The counts are checked before the security attributes: maximum must be positive and initial
  // must lie in [0, maximum].
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!CheckSecurity(sa)) return nullptr;
  kobj::OpenRequest req;
  req.kind = ObjectKind::kSemaphore;
  req.name = name;
  req.init = [initial, maximum](SharedHeader* h) {
    h->maximum = maximum;
    h->count.store(initial);
  };
  return Finish(kobj::OpenObject(req), true);
}

HANDLE CreateSemaphoreA(const SECURITY_ATTRIBUTES* sa, LONG initial, LONG maximum, const char* name) {
  std::wstring wide = AnsiName(name);
  return CreateSemaphoreW(sa, initial, maximum, OrNull(name, wide));
}

HANDLE OpenSemaphoreW(DWORD, BOOL, const wchar_t* name) { return OpenExisting(ObjectKind::kSemaphore, name); }

BOOL ReleaseSemaphore(HANDLE semaphore, LONG count, LONG* previous) {
  auto obj = GetObject(semaphore, ObjectKind::kSemaphore);
  return obj ? obj->ReleaseSemaphore(count, previous) : FALSE;
}

// ---- file mappings -----------------------------------------------------

HANDLE CreateFileMappingW(HANDLE file, const SECURITY_ATTRIBUTES* sa, DWORD protect, DWORD size_high,
                          DWORD size_low, const wchar_t* name) {
  // A file handle is refused. Only sections backed by the object store's own file are created.
  if (file != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);  // only paging-file-backed sections
    return nullptr;
  }
  // Only the low byte (the page protection) is kept, and only read-only or read-write is accepted.
  DWORD page = protect & 0xFF;
  // The size is assembled from both halves: high 1 and low 0 give 4 GiB. A size of 0 is refused.
  std::uint64_t size = (static_cast<std::uint64_t>(size_high) << 32) | size_low;
  if ((page != PAGE_READONLY && page != PAGE_READWRITE) || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!CheckSecurity(sa)) return nullptr;
  kobj::OpenRequest req;
  req.kind = ObjectKind::kFileMapping;
  req.name = name;
  req.map_size = size;
  // Only a new section records its protection. Opening an existing one keeps the protection it was
  // created with.
  req.init = [page](SharedHeader* h) { h->protect = page; };
  // Creating a section in the global namespace takes SeCreateGlobalPrivilege,
  // which only elevated processes (and session 0) have.
  req.may_create = [](bool global) -> DWORD {
    // When the session setting is absent, its default of 1 applies. Session 0 or an elevated
    // process may create global sections.
    if (global && !IsProcessElevated() && MachineSetting<int>("windows/session_id", 1) != 0) {
      return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
  };
  return Finish(kobj::OpenObject(req), true);
}

HANDLE CreateFileMappingA(HANDLE file, const SECURITY_ATTRIBUTES* sa, DWORD protect, DWORD size_high,
                          DWORD size_low, const char* name) {
  std::wstring wide = AnsiName(name);
  return CreateFileMappingW(file, sa, protect, size_high, size_low, OrNull(name, wide));
}

HANDLE OpenFileMappingW(DWORD, BOOL, const wchar_t* name) { return OpenExisting(ObjectKind::kFileMapping, name); }

HANDLE OpenFileMappingA(DWORD access, BOOL inherit, const char* name) {
  std::wstring wide = AnsiName(name);
  return OpenFileMappingW(access, inherit, OrNull(name, wide));
}

void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, std::size_t bytes) {
  auto obj = GetObject(mapping, ObjectKind::kFileMapping);
  if (!obj) return nullptr;
  SharedHeader* h = obj->header();
  std::uint64_t offset = (static_cast<std::uint64_t>(offset_high) << 32) | offset_low;
  // The offset must be a multiple of 65536: 131072 is accepted, 4096 is refused.
  if (offset % kobj::kDataOffset != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  bool write = (access & FILE_MAP_WRITE) != 0;
  // A write view needs a read-write section. Any access without FILE_MAP_WRITE maps read-only.
  if (write && h->protect != PAGE_READWRITE) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Once offset < map_size holds, the subtraction cannot wrap. For example, map_size 100000,
  // offset 65536 and bytes 40000 fail because 40000 > 34464.
  if (offset >= h->map_size || (bytes != 0 && bytes > h->map_size - offset)) {
    SetLastError(ERROR_ACCESS_DENIED);  // more than the section holds
    return nullptr;
  }
  // bytes = 0 maps from the offset to the end of the section.
  std::size_t length = bytes != 0 ? bytes : static_cast<std::size_t>(h->map_size - offset);
  int prot = PROT_READ | (write ? PROT_WRITE : 0);
  // The view maps through the unlocked descriptor. The file offset kDataOffset + offset is a
  // multiple of 65536, so it skips the header and stays aligned.
  void* p = ::mmap(nullptr, length, prot, MAP_SHARED, obj->backing()->fd(),
                   static_cast<off_t>(kobj::kDataOffset + offset));
  if (p == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto& table = Views();
  std::lock_guard<std::mutex> lock(table.mu);
  // The view holds its own Backing reference, so it stays usable after every handle to the mapping
  // is closed.
  table.views[reinterpret_cast<std::uintptr_t>(p)] = View{RoundToPages(length), obj->backing()};
  return p;
}

BOOL UnmapViewOfFile(const void* address) {
  std::shared_ptr<Backing> doomed;  // released outside the lock
  auto& table = Views();
  {
    std::lock_guard<std::mutex> lock(table.mu);
    // Only a view's exact base address is accepted. An address inside a view fails with
    // ERROR_INVALID_ADDRESS.
    auto it = table.views.find(reinterpret_cast<std::uintptr_t>(address));
    if (it == table.views.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    ::munmap(const_cast<void*>(address), it->second.length);
    doomed = std::move(it->second.backing);
    table.views.erase(it);
  }
  return TRUE;
}

std::size_t VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, std::size_t length) {
  if (info == nullptr || length < sizeof(MEMORY_BASIC_INFORMATION)) {
    SetLastError(ERROR_BAD_LENGTH);
    return 0;
  }
  auto addr = reinterpret_cast<std::uintptr_t>(address);
  auto& table = Views();
  std::lock_guard<std::mutex> lock(table.mu);
  // upper_bound finds the first view that starts after addr, so the view before it is the only one
  // that can contain addr. With a view at 0x10000 of length 0x2000, a query for 0x11234 finds it
  // and reports page 0x11000 and RegionSize 0x1000.
  auto it = table.views.upper_bound(addr);
  if (it == table.views.begin()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  --it;
  if (addr >= it->first + it->second.length) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::uintptr_t page = addr / PageSize() * PageSize();
  *info = MEMORY_BASIC_INFORMATION{};
  info->BaseAddress = reinterpret_cast<void*>(page);
  info->AllocationBase = reinterpret_cast<void*>(it->first);
  // The reported protection is the section's protection from the header, not the access the view
  // was mapped with.
  info->AllocationProtect = it->second.backing->header()->protect;
  info->RegionSize = it->first + it->second.length - page;
  info->State = MEM_COMMIT;
  info->Protect = info->AllocationProtect;
  info->Type = MEM_MAPPED;
  return sizeof(MEMORY_BASIC_INFORMATION);
}

// ---- waits -------------------------------------------------------------

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // A single handle goes through WaitForSingleObject, which accepts handle kinds this path
  // rejects.
  if (count == 1) return WaitForSingleObject(handles[0], timeout_ms);
  std::vector<std::shared_ptr<KernelObject>> objects;
  for (DWORD i = 0; i < count; ++i) {
    auto obj = GetObject(handles[i], ObjectKind::kNone);
    if (!obj) return WAIT_FAILED;
    // File mappings are never signalled, so they cannot be waited on.
    if (obj->kind() == ObjectKind::kFileMapping) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(obj));
  }
  // wait_all is refused only after every handle has been validated, so a bad handle still reports
  // ERROR_INVALID_HANDLE.
  if (wait_all) {
    SetLastError(ERROR_NOT_SUPPORTED);  // taking several objects as one step is not offered
    return WAIT_FAILED;
  }
  Deadline d = MakeDeadline(timeout_ms);
  std::vector<WaitV> waiters;
  for (;;) {
    waiters.clear();
    for (auto& obj : objects) {
      // Each seq snapshot is taken before the TryTake pass, for the same lost-wakeup reason as in
      // WaitCounter.
      waiters.push_back({obj->header()->seq.load(), reinterpret_cast<std::uint64_t>(&obj->header()->seq), kFutex32, 0});
    }
    for (DWORD i = 0; i < count; ++i) {
      bool abandoned = false;
      // Handles are tried in order, so the lowest signalled index wins and is returned as an
      // offset from WAIT_OBJECT_0 or WAIT_ABANDONED_0.
      if (objects[i]->TryTake(&abandoned)) return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
    }
    if (d.immediate) return WAIT_TIMEOUT;
    // A busy mutex's own futex word joins the wait with its waiters bit set,
    // so that its owner's release or death wakes this thread as well.
    bool retry = false;
    std::vector<std::uint32_t*> mutex_words;
    for (auto& obj : objects) {
      if (obj->kind() != ObjectKind::kMutex) continue;
      // This is glibc's internal robust-mutex word, which holds the owner's thread id plus the
      // waiters and owner-died bits.
      auto* word = reinterpret_cast<std::uint32_t*>(&obj->header()->mutex.__data.__lock);
      std::uint32_t v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
      // A free mutex, or one whose owner died, can be taken now, so the loop retries instead of
      // sleeping.
      if (v == 0 || (v & FUTEX_OWNER_DIED) != 0) {
        retry = true;
        break;
      }
      // Setting FUTEX_WAITERS makes the owner's unlock enter the kernel and wake sleepers on the
      // word. If the exchange fails, the word changed, so the loop starts over.
      std::uint32_t with_waiters = v | FUTEX_WAITERS;
      if (v != with_waiters &&
          !__atomic_compare_exchange_n(word, &v, with_waiters, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        retry = true;
        break;
      }
      // futex_waitv returns at once if this word no longer equals with_waiters.
      waiters.push_back({with_waiters, reinterpret_cast<std::uint64_t>(word), kFutex32, 0});
      mutex_words.push_back(word);
    }
    if (retry) continue;
    // The arguments are the entries, their count, flags 0, an absolute timeout and the clock it is
    // measured on. Any return other than a timeout or an error loops back to the TryTake pass.
    long rc = syscall(SYS_futex_waitv, waiters.data(), static_cast<unsigned>(waiters.size()), 0,
                      d.infinite ? nullptr : &d.abs, CLOCK_MONOTONIC);
    int err = rc < 0 ? errno : 0;
    // A wake taken from a mutex's own waiters is passed on, in case this
    // thread ends up not taking that mutex.
    for (auto* word : mutex_words) FutexWake(word, 1);
    // On timeout there is one final pass, so a signal that raced the deadline is still taken.
    if (rc < 0 && err == ETIMEDOUT) {
      for (DWORD i = 0; i < count; ++i) {
        bool abandoned = false;
        if (objects[i]->TryTake(&abandoned)) return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
      }
      return WAIT_TIMEOUT;
    }
    // EAGAIN (a word had already changed) and EINTR retry. ENOSYS means the kernel lacks
    // futex_waitv.
    if (rc < 0 && err != EAGAIN && err != EINTR) {
      SetLastError(err == ENOSYS ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
  }
}

DWORD SignalObjectAndWait(HANDLE to_signal, HANDLE to_wait, DWORD timeout_ms, BOOL) {
  // Both handles are validated before anything is signalled. The final alertable argument is
  // ignored.
  auto signal = GetObject(to_signal, ObjectKind::kNone);
  if (!signal) return WAIT_FAILED;
  if (!GetHandleObject(to_wait)) return WAIT_FAILED;
  BOOL ok = FALSE;
  switch (signal->kind()) {
    // Releasing a mutex only succeeds if the caller owns it. A semaphore release can fail with
    // ERROR_TOO_MANY_POSTS, and then no wait happens.
    case ObjectKind::kMutex: ok = signal->ReleaseMutex(); break;
    case ObjectKind::kSemaphore: ok = signal->ReleaseSemaphore(1, nullptr); break;
    case ObjectKind::kEvent:
      signal->SetEventState(true);
      ok = TRUE;
      break;
    default: SetLastError(ERROR_INVALID_HANDLE); break;
  }
  if (!ok) return WAIT_FAILED;
  // The waited object counts signals (a semaphore) or keeps them (an event),
  // so a signal given between the two steps is not lost.
  return WaitForSingleObject(to_wait, timeout_ms);
}

BOOL SwitchToThread() {
  // Reports TRUE whether or not another thread ran.
  sched_yield();
  return TRUE;
}

std::vector<KernelObjectEntry> ListKernelObjects() {
  std::vector<KernelObjectEntry> out;
  // Each listed object's kind is turned into its display name by KindName.
  for (auto& o : kobj::ListObjects()) out.push_back({kobj::KindName(o.kind), o.name});
  return out;
}

}  // namespace platform
