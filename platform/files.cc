/*
 * Emulates the Windows file calls on the host file system. Each call turns a Windows path into a
 * host entry through Resolve, checks the drive's write state and the share modes, does the POSIX
 * work, and reports a Win32 error through SetLastError. Open files are FileObjects listed in one
 * process-wide OpenTable keyed by device and inode. CreateFileW, MoveFileExW and DeleteFileW check
 * that table under its mutex, and flock carries exclusive opens over to other processes. Space is
 * reserved with ReserveDriveSpace before a file grows, and NoteDriveShrank follows any step that
 * may free space.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/devices.h"
#include "platform/drives.h"
#include "platform/handles.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/pipe.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// The Unix epoch in FILETIME units (100 ns ticks). ToFileTime adds it to each converted Unix time.
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ULL;

// GENERIC_EXECUTE counts as reading, and GENERIC_ALL counts as reading, writing and deleting, so a
// GENERIC_ALL handle clashes with any share mode that lacks one of the three bits.
bool WantsRead(DWORD a) { return (a & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA)) != 0; }
bool WantsWrite(DWORD a) { return (a & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0; }
bool WantsDelete(DWORD a) { return (a & (DELETE | GENERIC_ALL)) != 0; }

// Lets BOOL calls fail in one statement, `return Fail(code);`, with false converting to FALSE.
bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

// Host file identity. Ordering by device, then inode, makes it a map key, so every Windows path or
// link that reaches one host file shares one table entry.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

class FileObject;

// Every file handle open in this process, by host file, for the share checks.
struct OpenTable {
  std::mutex mu;
  // Raw pointers to live FileObjects. Each destructor removes its own pointer and drops the vector
  // once it is empty, so find() fails for a file with no open handle.
  std::map<FileId, std::vector<const FileObject*>> opens;
};

// Allocated on first use and never freed, so FileObject destructors that run late in process exit
// still find the table and its mutex.
OpenTable& Opens() {
  static OpenTable* table = new OpenTable();
  return *table;
}

class FileObject : public HandleObject {
 public:
  FileObject(int fd, FileId id, DWORD access, DWORD share, wchar_t drive)
      : fd_(fd), id_(id), access_(access), share_(share), drive_(drive) {}
  // Leaves the table under its lock before closing the descriptor. Closing the only descriptor
  // also drops the flock taken in CreateFileW.
  ~FileObject() override {
    {
      auto& t = Opens();
      std::lock_guard<std::mutex> lock(t.mu);
      auto it = t.opens.find(id_);
      if (it != t.opens.end()) {
        auto& v = it->second;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
        if (v.empty()) t.opens.erase(it);
      }
    }
    ::close(fd_);
  }
  HandleKind Kind() const override { return HandleKind::kFile; }

  int fd() const { return fd_; }
  DWORD access() const { return access_; }
  DWORD share() const { return share_; }
  wchar_t drive() const { return drive_; }
  // Held by ReadFile, WriteFile, SetFilePointerEx and SetEndOfFile, so reading the position and
  // size and then acting on them is not interleaved with another thread using the same handle.
  std::mutex& mu() { return mu_; }

 private:
  int fd_;
  FileId id_;
  DWORD access_;
  DWORD share_;
  wchar_t drive_;
  std::mutex mu_;  // keeps position and size steps of one call together
};

class FindObject : public HandleObject {
 public:
  explicit FindObject(std::vector<WIN32_FIND_DATAW> items) : items_(std::move(items)) {}
  HandleKind Kind() const override { return HandleKind::kOther; }
  // Hands out the snapshot in stored order, one entry per call, and returns false once all have
  // been given. FindFirstFileW takes the first entry itself.
  bool Next(WIN32_FIND_DATAW* out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (next_ >= items_.size()) return false;
    *out = items_[next_++];
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<WIN32_FIND_DATAW> items_;
  size_t next_ = 0;
};

// Whether an existing handle and a new open with `access`/`share` exclude
// each other.
bool Conflicts(const FileObject& e, DWORD access, DWORD share) {
  // New access is checked against the existing share, then existing access against the new share.
  // Example: the existing handle is GENERIC_READ sharing only FILE_SHARE_READ. A new GENERIC_WRITE
  // open stops here. A new GENERIC_READ open with share 0 stops at the fourth check.
  if (WantsRead(access) && !(e.share() & FILE_SHARE_READ)) return true;
  if (WantsWrite(access) && !(e.share() & FILE_SHARE_WRITE)) return true;
  if (WantsDelete(access) && !(e.share() & FILE_SHARE_DELETE)) return true;
  if (WantsRead(e.access()) && !(share & FILE_SHARE_READ)) return true;
  if (WantsWrite(e.access()) && !(share & FILE_SHARE_WRITE)) return true;
  if (WantsDelete(e.access()) && !(share & FILE_SHARE_DELETE)) return true;
  return false;
}

// Caller holds Opens().mu.
bool AnyConflict(const FileId& id, DWORD access, DWORD share) {
  auto& t = Opens();
  auto it = t.opens.find(id);
  // No entry means no handle is open on the file, so nothing can conflict.
  if (it == t.opens.end()) return false;
  for (const FileObject* e : it->second) {
    if (Conflicts(*e, access, share)) return true;
  }
  return false;
}

// A Windows path resolved to its host entry.
struct Target {
  WinPath win;
  fs::path host;
  bool exists = false;
  struct stat st {};
  FileId id() const { return FileId{st.st_dev, st.st_ino}; }
  bool is_dir() const { return exists && S_ISDIR(st.st_mode); }
  bool is_root() const { return win.parts.empty(); }
};

// Returns nullopt only when the path cannot be parsed or mapped. A missing entry comes back with
// exists false, so each caller picks its own error. A null name and ERROR_BAD_PATHNAME are both
// reported as ERROR_PATH_NOT_FOUND.
std::optional<Target> Resolve(const wchar_t* name) {
  if (name == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  DWORD err = ERROR_SUCCESS;
  auto wp = ParseWindowsPath(name, &err);
  if (!wp) {
    if (err == ERROR_BAD_PATHNAME) SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  auto host = HostPath(name, &err);
  if (!host) return std::nullopt;
  Target t;
  t.win = std::move(*wp);
  t.host = std::move(*host);
  t.exists = ::stat(t.host.c_str(), &t.st) == 0;
  if (!t.exists) {
    // The path the layer gave a program outside the machine is its own file.
    if (auto own = OwnImageFileBehind(name)) {
      t.host = std::move(*own);
      t.exists = ::stat(t.host.c_str(), &t.st) == 0;
    }
  }
  return t;
}

bool ParentIsFolder(const Target& t) {
  // A root has no parent to check and always counts as having a folder above it. This lets
  // MissingError tell ERROR_FILE_NOT_FOUND (the folder exists) from ERROR_PATH_NOT_FOUND.
  if (t.is_root()) return true;
  struct stat st {};
  return ::stat(t.host.parent_path().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The error for a path that names nothing.
DWORD MissingError(const Target& t) { return ParentIsFolder(t) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND; }

bool IsReadOnlyFile(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0; }

DWORD AttributesOf(const struct stat& st, wchar_t drive) {
  // Directories get DIRECTORY and everything else ARCHIVE. READONLY is added for a regular file
  // with no owner write bit, and for any entry, directories included, on a drive that refuses
  // writes.
  DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (IsReadOnlyFile(st) || DriveWriteError(drive) != ERROR_SUCCESS) a |= FILE_ATTRIBUTE_READONLY;
  return a;
}

FILETIME ToFileTime(long long sec, long long nsec) {
  // Unix seconds become 100 ns ticks plus the epoch offset. Example: sec 1, nsec 500 gives
  // 10000000 + 5 + kUnixEpochAsFileTime. Times before 1601 come out negative and clamp to 0. The
  // value is then split into high and low 32-bit words.
  long long v = sec * 10000000LL + nsec / 100 + static_cast<long long>(kUnixEpochAsFileTime);
  if (v < 0) v = 0;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(v) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(v) >> 32);
  return ft;
}

// Creation, last-access and last-write times of a host entry; the creation
// time is the birth time where the host file system keeps one.
void EntryTimes(const fs::path& host, const struct stat& st, FILETIME* created, FILETIME* accessed,
                FILETIME* written) {
  *accessed = ToFileTime(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  *written = ToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  struct statx sx {};
  // Uses the birth time only when statx reports STATX_BTIME in its mask. A file system without
  // birth times falls through to the fallback below.
  if (::statx(AT_FDCWD, host.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    *created = ToFileTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    return;
  }
  // ctime changes with metadata and mtime with data, so either may be later than creation, and the
  // earlier one is used. Example: ctime 100.5 s and mtime 100.2 s give 100.2 s.
  const struct timespec& older =
      (st.st_ctim.tv_sec < st.st_mtim.tv_sec ||
       (st.st_ctim.tv_sec == st.st_mtim.tv_sec && st.st_ctim.tv_nsec < st.st_mtim.tv_nsec))
          ? st.st_ctim
          : st.st_mtim;
  *created = ToFileTime(older.tv_sec, older.tv_nsec);
}

std::shared_ptr<FileObject> FileFromHandle(HANDLE h) {
  auto obj = GetHandleObject(h);
  auto file = std::dynamic_pointer_cast<FileObject>(obj);
  // Unknown handles and handles of other kinds, such as find handles or pipe ends, both give null
  // with ERROR_INVALID_HANDLE.
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

// The host entry a new name goes to: the existing parent, the name as given.
fs::path NewEntryHost(const Target& t) {
  // Builds the name from the caller's last component rather than from Resolve's host name. This is
  // what lets MoveFileExW rename an entry to a new letter case.
  if (t.is_root()) return t.host;
  return t.host.parent_path() / WideToUtf8(t.win.parts.back());
}

// Windows' wildcard match ("*", "?"), without regard to case.
bool GlobMatch(std::wstring_view p, std::wstring_view s) {
  // Two-pointer match with backtracking. After a mismatch following a '*', the star takes one more
  // character. Example: "A*C" against "ABBC" fails on B twice, then matches C, ending with pi == 3
  // == size, so it returns true. Characters compare exactly, so callers uppercase both sides
  // first.
  size_t pi = 0, si = 0, star = std::wstring_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == L'?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == L'*') {
      star = pi++;
      mark = si;
    } else if (star != std::wstring_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == L'*') ++pi;
  return pi == p.size();
}

bool WildcardMatch(const std::wstring& pattern, const std::wstring& name) {
  std::wstring p = ToUpperWide(pattern);
  std::wstring n = ToUpperWide(name);
  // Both of these patterns match every name, including "." and "..".
  if (p == L"*" || p == L"*.*") return true;
  // A pattern ending in '.' matches names without an extension ("*.").
  if (p.size() > 1 && p.back() == L'.' && n.find(L'.') == std::wstring::npos && n != L"." && n != L"..") {
    if (GlobMatch(std::wstring_view(p).substr(0, p.size() - 1), n)) return true;
  }
  return GlobMatch(p, n);
}

WIN32_FIND_DATAW FindEntry(const std::wstring& name, const fs::path& host, const struct stat& st, wchar_t drive) {
  WIN32_FIND_DATAW d;
  d.dwFileAttributes = AttributesOf(st, drive);
  EntryTimes(host, st, &d.ftCreationTime, &d.ftLastAccessTime, &d.ftLastWriteTime);
  ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
  d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  // Names longer than MAX_PATH - 1 characters are cut so that the terminator always fits in
  // cFileName.
  size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
  std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n), d.cFileName);
  d.cFileName[n] = L'\0';
  return d;
}

// Repeats short writes and retries EINTR until every byte is written. On an error the bytes
// already written stay in the file, and the caller finds their count from the file position.
bool WriteAll(int fd, const char* data, size_t size, DWORD* err) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = Win32ErrorFromErrno(errno);
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD share, const SECURITY_ATTRIBUTES*, DWORD disposition,
                   DWORD flags, HANDLE) {
  // Device paths go to OpenDevice before any disposition or path checks.
  if (IsDevicePath(name)) return OpenDevice(name, access, share, disposition);
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto t = Resolve(name);
  if (!t) return INVALID_HANDLE_VALUE;
  const bool read = WantsRead(access);
  const bool write = WantsWrite(access);
  // Truncating needs write access even though the file would be emptied anyway.
  if (disposition == TRUNCATE_EXISTING && !write) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (t->exists) {
    if (disposition == CREATE_NEW) {
      SetLastError(ERROR_FILE_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
    if (t->is_dir()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  } else {
    if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
      SetLastError(MissingError(*t));
      return INVALID_HANDLE_VALUE;
    }
    if (!ParentIsFolder(*t)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
  }
  // Reaching this line, a missing file means the disposition is CREATE_NEW, CREATE_ALWAYS or
  // OPEN_ALWAYS, so it is created. Only CREATE_ALWAYS and TRUNCATE_EXISTING empty an existing
  // file.
  const bool creating = !t->exists;
  const bool truncating = t->exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
  // Creating or truncating changes the drive, so the drive's write check applies even to a
  // read-only handle.
  if (write || creating || truncating) {
    if (DWORD e = DriveWriteError(t->win.drive); e != ERROR_SUCCESS) {
      SetLastError(e);
      return INVALID_HANDLE_VALUE;
    }
  }
  if (t->exists && (write || truncating) && IsReadOnlyFile(t->st)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }

  auto& table = Opens();
  std::shared_ptr<FileObject> obj;
  {
    // The lock covers the share check, the open and the registration, so two threads cannot both
    // pass the check for the same file.
    std::lock_guard<std::mutex> lock(table.mu);
    if (t->exists && AnyConflict(t->id(), access, share)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
    int oflags = O_CLOEXEC;
    // Truncating forces O_RDWR so that ftruncate works. Example: CREATE_ALWAYS with GENERIC_READ
    // on an existing file.
    oflags |= (write || truncating) ? O_RDWR : O_RDONLY;
    fs::path host = t->host;
    mode_t mode = 0666;
    if (creating) {
      // O_EXCL turns a file created by someone else since Resolve into EEXIST, reported as
      // ERROR_FILE_EXISTS. FILE_ATTRIBUTE_READONLY gives mode 0444, which IsReadOnlyFile then
      // reports.
      oflags |= O_CREAT | O_EXCL;
      host = NewEntryHost(*t);
      if (flags & FILE_ATTRIBUTE_READONLY) mode = 0444;
    }
    int fd = ::open(host.c_str(), oflags, mode);
    if (fd < 0) {
      SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : Win32ErrorFromErrno(errno));
      return INVALID_HANDLE_VALUE;
    }
    // Other processes: a handle sharing neither reading nor writing holds the
    // host file exclusively; every other data handle holds it shared.
    if (read || write) {
      // Example: share FILE_SHARE_READ takes LOCK_SH, and share 0 takes LOCK_EX. LOCK_NB makes a
      // clash fail at once instead of waiting. A file created by this call is unlinked so the
      // failure leaves nothing behind.
      int how = (share & (FILE_SHARE_READ | FILE_SHARE_WRITE)) == 0 ? LOCK_EX : LOCK_SH;
      if (::flock(fd, how | LOCK_NB) != 0) {
        ::close(fd);
        if (creating) ::unlink(host.c_str());
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
      }
    }
    // Truncation waits until the lock is held, so a file that another process holds exclusively is
    // never emptied.
    if (truncating) {
      if (::ftruncate(fd, 0) != 0) {
        DWORD e = Win32ErrorFromErrno(errno);
        ::close(fd);
        SetLastError(e);
        return INVALID_HANDLE_VALUE;
      }
      NoteDriveShrank(t->win.drive);
    }
    // The identity comes from the open descriptor, because a newly created file had no stat in
    // Target.
    struct stat st {};
    ::fstat(fd, &st);
    FileId id{st.st_dev, st.st_ino};
    obj = std::make_shared<FileObject>(fd, id, access, share, t->win.drive);
    table.opens[id].push_back(obj.get());
  }
  HANDLE h = InsertHandle(obj);
  // Success still sets ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS found the file
  // already there. Otherwise it clears the error.
  SetLastError((t->exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) ? ERROR_ALREADY_EXISTS
                                                                                            : ERROR_SUCCESS);
  return h;
}

// Pipe ends are served first. For files the loop reads until to_read bytes arrive or end of file.
// Reading at end of file succeeds with *read set to 0. On an error, *read still reports the bytes
// read before it.
BOOL ReadFile(HANDLE file, void* buffer, DWORD to_read, DWORD* read, OVERLAPPED* overlapped) {
  if (read) *read = 0;
  if (auto pipe = GetHandleAs<PipeEnd>(file)) return pipe->Read(buffer, to_read, read);
  auto f = FileFromHandle(file);
  if (!f) return FALSE;
  // Overlapped I/O is not supported.
  if (overlapped != nullptr || (buffer == nullptr && to_read > 0)) return Fail(ERROR_INVALID_PARAMETER);
  if (!WantsRead(f->access())) return Fail(ERROR_ACCESS_DENIED);
  std::lock_guard<std::mutex> lock(f->mu());
  DWORD total = 0;
  char* out = static_cast<char*>(buffer);
  while (total < to_read) {
    ssize_t n = ::read(f->fd(), out + total, to_read - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (read) *read = total;
      return Fail(errno == EIO ? ERROR_READ_FAULT : Win32ErrorFromErrno(errno));
    }
    if (n == 0) break;
    total += static_cast<DWORD>(n);
  }
  if (read) *read = total;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD to_write, DWORD* written, OVERLAPPED* overlapped) {
  if (written) *written = 0;
  if (auto pipe = GetHandleAs<PipeEnd>(file)) return pipe->Write(buffer, to_write, written);
  auto f = FileFromHandle(file);
  if (!f) return FALSE;
  if (overlapped != nullptr || (buffer == nullptr && to_write > 0)) return Fail(ERROR_INVALID_PARAMETER);
  if (!WantsWrite(f->access())) return Fail(ERROR_ACCESS_DENIED);
  std::lock_guard<std::mutex> lock(f->mu());
  // Space is reserved only for growth past the current size. Example: at position 90 in a 100-byte
  // file, writing 30 bytes gives end 120 and reserves 20.
  off_t pos = ::lseek(f->fd(), 0, SEEK_CUR);
  struct stat st {};
  if (pos < 0 || ::fstat(f->fd(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  ULONGLONG end = static_cast<ULONGLONG>(pos) + to_write;
  ULONGLONG size = static_cast<ULONGLONG>(st.st_size);
  if (end > size) {
    if (DWORD e = ReserveDriveSpace(f->drive(), end - size); e != ERROR_SUCCESS) return Fail(e);
  }
  DWORD err = ERROR_SUCCESS;
  if (!WriteAll(f->fd(), static_cast<const char*>(buffer), to_write, &err)) {
    // After a failed write, *written is how far the file position moved, which is the number of
    // bytes that did land.
    if (written) *written = static_cast<DWORD>(::lseek(f->fd(), 0, SEEK_CUR) - pos);
    return Fail(err);
  }
  if (written) *written = to_write;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method) {
  auto f = FileFromHandle(file);
  if (!f) return FALSE;
  std::lock_guard<std::mutex> lock(f->mu());
  long long base = 0;
  if (method == FILE_CURRENT) {
    base = ::lseek(f->fd(), 0, SEEK_CUR);
  } else if (method == FILE_END) {
    struct stat st {};
    if (::fstat(f->fd(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
    base = st.st_size;
  } else if (method != FILE_BEGIN) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // distance is signed and added to the base chosen by method. Example: size 100, FILE_END and -10
  // give 90. Positions past the end are allowed. A negative result fails with ERROR_NEGATIVE_SEEK
  // and leaves the position unchanged.
  long long target = base + distance.QuadPart;
  if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
  if (::lseek(f->fd(), static_cast<off_t>(target), SEEK_SET) < 0) return Fail(Win32ErrorFromErrno(errno));
  if (new_position) new_position->QuadPart = target;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Reads the size straight from the descriptor, with no access check and without the handle's
// mutex.
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  auto f = FileFromHandle(file);
  if (!f) return FALSE;
  if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  size->QuadPart = st.st_size;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Makes the current position the new end of the file. Example: position 50 in an 80-byte file
// truncates to 50 and notes the shrink. Position 120 first reserves 40 bytes.
BOOL SetEndOfFile(HANDLE file) {
  auto f = FileFromHandle(file);
  if (!f) return FALSE;
  if (!WantsWrite(f->access())) return Fail(ERROR_ACCESS_DENIED);
  std::lock_guard<std::mutex> lock(f->mu());
  off_t pos = ::lseek(f->fd(), 0, SEEK_CUR);
  struct stat st {};
  if (pos < 0 || ::fstat(f->fd(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  if (pos > st.st_size) {
    DWORD e = ReserveDriveSpace(f->drive(), static_cast<ULONGLONG>(pos - st.st_size));
    if (e != ERROR_SUCCESS) return Fail(e);
  }
  if (::ftruncate(f->fd(), pos) != 0) return Fail(Win32ErrorFromErrno(errno));
  if (pos < st.st_size) NoteDriveShrank(f->drive());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  auto f = FileFromHandle(file);
  if (!f) return FALSE;
  // Flushing needs write access, as WriteFile does.
  if (!WantsWrite(f->access())) return Fail(ERROR_ACCESS_DENIED);
  if (::fsync(f->fd()) != 0) return Fail(Win32ErrorFromErrno(errno));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CopyFileW(const wchar_t* existing, const wchar_t* target, BOOL fail_if_exists) {
  auto s = Resolve(existing);
  if (!s) return FALSE;
  if (!s->exists) return Fail(MissingError(*s));
  if (s->is_dir()) return Fail(ERROR_ACCESS_DENIED);
  auto d = Resolve(target);
  if (!d) return FALSE;
  if (d->exists) {
    if (fail_if_exists) return Fail(ERROR_FILE_EXISTS);
    if (d->is_dir()) return Fail(ERROR_ACCESS_DENIED);
    // Copying a file onto itself would empty the source when the target is opened, so it is
    // refused.
    if (d->id().dev == s->id().dev && d->id().ino == s->id().ino) return Fail(ERROR_SHARING_VIOLATION);
  }
  // The source shares everything, so the copy does not block other handles. The target shares
  // nothing, so no other handle can change it during the copy.
  HANDLE in = CreateFileW(existing, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return FALSE;
  HANDLE out = CreateFileW(target, GENERIC_WRITE, 0, nullptr, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    CloseHandle(in);
    return Fail(e);
  }
  std::vector<char> buf(1 << 16);
  DWORD err = ERROR_SUCCESS;
  for (;;) {
    DWORD got = 0;
    // Copies in 64 KiB chunks until ReadFile returns 0 bytes. Each CreateFileW handle rechecks
    // access, sharing and drive space.
    if (!ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got)) {
      err = GetLastError();
      break;
    }
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(out, buf.data(), got, &put)) {
      err = GetLastError();
      break;
    }
  }
  CloseHandle(in);
  CloseHandle(out);
  // Uses the host entry that Resolve found before the copy, or the caller's name for a new file,
  // which matches where CreateFileW created it.
  fs::path dst_host = d->exists ? d->host : NewEntryHost(*d);
  if (err != ERROR_SUCCESS) {
    // A partial copy is not left behind.
    ::unlink(dst_host.c_str());
    NoteDriveShrank(d->win.drive);
    return Fail(err);
  }
  // Carries over the access and modification times. A read-only source has its write bits stripped
  // from the copy's mode so the copy stays read-only.
  struct timespec times[2] = {s->st.st_atim, s->st.st_mtim};
  ::utimensat(AT_FDCWD, dst_host.c_str(), times, 0);
  if (IsReadOnlyFile(s->st)) ::chmod(dst_host.c_str(), s->st.st_mode & 07555);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL MoveFileExW(const wchar_t* existing, const wchar_t* target, DWORD flags) {
  if (target == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto s = Resolve(existing);
  if (!s) return FALSE;
  if (!s->exists) return Fail(MissingError(*s));
  if (s->is_root()) return Fail(ERROR_ACCESS_DENIED);
  auto d = Resolve(target);
  if (!d) return FALSE;
  if (DWORD e = DriveWriteError(s->win.drive); e != ERROR_SUCCESS) return Fail(e);
  if (DWORD e = DriveWriteError(d->win.drive); e != ERROR_SUCCESS) return Fail(e);
  const bool same_drive = s->win.drive == d->win.drive;
  // The target resolving to the source's own host file means only the letter case changes, so no
  // file is replaced.
  const bool same_entry = d->exists && d->id().dev == s->id().dev && d->id().ino == s->id().ino;
  fs::path dst_host;
  if (same_entry) {
    dst_host = NewEntryHost(*d);  // a change of case only
  } else if (d->exists) {
    // Replacing an existing file needs MOVEFILE_REPLACE_EXISTING. Directories and read-only
    // targets are never replaced.
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
    if (d->is_dir() || s->is_dir() || IsReadOnlyFile(d->st)) return Fail(ERROR_ACCESS_DENIED);
    dst_host = d->host;
  } else {
    if (!ParentIsFolder(*d)) return Fail(ERROR_PATH_NOT_FOUND);
    dst_host = NewEntryHost(*d);
  }
  if (!same_drive) {
    // Moving between drives needs MOVEFILE_COPY_ALLOWED and a file, not a directory. Only the
    // growth is reserved. Example: a 10 MB file over a 4 MB file reserves 6 MB.
    if (s->is_dir() || !(flags & MOVEFILE_COPY_ALLOWED)) return Fail(ERROR_NOT_SAME_DEVICE);
    ULONGLONG size = static_cast<ULONGLONG>(s->st.st_size);
    ULONGLONG replaced = d->exists ? static_cast<ULONGLONG>(d->st.st_size) : 0;
    if (size > replaced) {
      if (DWORD e = ReserveDriveSpace(d->win.drive, size - replaced); e != ERROR_SUCCESS) return Fail(e);
    }
  }
  {
    auto& table = Opens();
    std::lock_guard<std::mutex> lock(table.mu);
    // DELETE with full sharing clashes only with handles that lack FILE_SHARE_DELETE. A file with
    // such a handle, as source or as replaced target, cannot be moved.
    if (!s->is_dir() && AnyConflict(s->id(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
      return Fail(ERROR_SHARING_VIOLATION);
    }
    if (d->exists && !same_entry &&
        AnyConflict(d->id(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
      return Fail(ERROR_SHARING_VIOLATION);
    }
    if (::rename(s->host.c_str(), dst_host.c_str()) != 0) {
      // Different host file systems make rename fail with EXDEV. The file is then copied and the
      // source removed. Any copy failure removes the partial target and is reported as
      // ERROR_DISK_FULL.
      if (errno != EXDEV) return Fail(Win32ErrorFromErrno(errno));
      std::error_code ec;
      fs::copy_file(s->host, dst_host, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        fs::remove(dst_host, ec);
        return Fail(ERROR_DISK_FULL);
      }
      fs::remove(s->host, ec);
    }
  }
  // The source drive may have freed space when the file left it or when an existing target was
  // replaced. The target drive frees the bytes of the replaced file.
  if (!same_drive || d->exists) NoteDriveShrank(s->win.drive);
  if (d->exists && !same_entry) NoteDriveShrank(d->win.drive);
  if (flags & MOVEFILE_WRITE_THROUGH) {
    // Syncing both the entry and its parent directory makes the new name itself durable, not only
    // the data.
    for (const fs::path& p : {dst_host, dst_host.parent_path()}) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL MoveFileW(const wchar_t* existing, const wchar_t* target) {
  // Allows moving across drives, but never replaces an existing target.
  return MoveFileExW(existing, target, MOVEFILE_COPY_ALLOWED);
}

BOOL DeleteFileW(const wchar_t* name) {
  auto t = Resolve(name);
  if (!t) return FALSE;
  // Missing entries, directories, drives that refuse writes and read-only files all fail before
  // the share check.
  if (!t->exists) return Fail(MissingError(*t));
  if (t->is_dir()) return Fail(ERROR_ACCESS_DENIED);
  if (DWORD e = DriveWriteError(t->win.drive); e != ERROR_SUCCESS) return Fail(e);
  if (IsReadOnlyFile(t->st)) return Fail(ERROR_ACCESS_DENIED);
  {
    auto& table = Opens();
    std::lock_guard<std::mutex> lock(table.mu);
    // Fails while any handle on the file lacks FILE_SHARE_DELETE. Unlinking under the same lock
    // keeps a new open from slipping in between the check and the unlink.
    if (AnyConflict(t->id(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
      return Fail(ERROR_SHARING_VIOLATION);
    }
    if (::unlink(t->host.c_str()) != 0) return Fail(Win32ErrorFromErrno(errno));
  }
  NoteDriveShrank(t->win.drive);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CreateDirectoryW(const wchar_t* name, const SECURITY_ATTRIBUTES*) {
  auto t = Resolve(name);
  if (!t) return FALSE;
  // An existing entry of any kind, file or directory, gives ERROR_ALREADY_EXISTS. Only the last
  // level is created.
  if (t->exists) return Fail(ERROR_ALREADY_EXISTS);
  if (!ParentIsFolder(*t)) return Fail(ERROR_PATH_NOT_FOUND);
  if (DWORD e = DriveWriteError(t->win.drive); e != ERROR_SUCCESS) return Fail(e);
  if (::mkdir(NewEntryHost(*t).c_str(), 0777) != 0) return Fail(Win32ErrorFromErrno(errno));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CreateDirectoryA(const char* name, const SECURITY_ATTRIBUTES* sa) {
  if (name == nullptr) return Fail(ERROR_PATH_NOT_FOUND);
  // ANSI text is converted with the active code page and handed to the wide call.
  std::wstring wide = MultiByteToWide(name, CP_ACP);
  return CreateDirectoryW(wide.c_str(), sa);
}

BOOL RemoveDirectoryW(const wchar_t* name) {
  auto t = Resolve(name);
  if (!t) return FALSE;
  if (!t->exists) return Fail(MissingError(*t));
  // A file gives ERROR_DIRECTORY. The root can never be removed.
  if (!t->is_dir()) return Fail(ERROR_DIRECTORY);
  if (t->is_root()) return Fail(ERROR_ACCESS_DENIED);
  if (DWORD e = DriveWriteError(t->win.drive); e != ERROR_SUCCESS) return Fail(e);
  if (::rmdir(t->host.c_str()) != 0) {
    // POSIX lets rmdir report a non-empty directory as either ENOTEMPTY or EEXIST, so both map to
    // ERROR_DIR_NOT_EMPTY.
    return Fail(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : Win32ErrorFromErrno(errno));
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

int SHCreateDirectoryExW(HWND, const wchar_t* name, const SECURITY_ATTRIBUTES* sa) {
  // The code is both returned and set as the last error.
  auto done = [](int code) {
    SetLastError(static_cast<DWORD>(code));
    return code;
  };
  if (name == nullptr) return done(ERROR_BAD_PATHNAME);
  std::wstring_view n(name);
  bool drive_abs = n.size() >= 3 && n[1] == L':' && (n[2] == L'\\' || n[2] == L'/');
  bool prefixed = n.size() >= 4 && n.substr(0, 4) == L"\\\\?\\";
  if (!drive_abs && !prefixed) return done(ERROR_BAD_PATHNAME);
  DWORD err = ERROR_SUCCESS;
  auto wp = ParseWindowsPath(n, &err);
  if (!wp) return done(static_cast<int>(err));
  // An existing final entry returns at once without creating anything: ERROR_ALREADY_EXISTS for a
  // directory, ERROR_FILE_EXISTS for a file.
  DWORD attrs = GetFileAttributesW(name);
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    return done((attrs & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS);
  }
  WinPath prefix;
  prefix.drive = wp->drive;
  // Walks each path prefix in turn and creates the missing levels. Example: with C:\a present,
  // C:\a\b\c creates C:\a\b, then C:\a\b\c. A file in the middle of the path stops the walk with
  // ERROR_PATH_NOT_FOUND. A directory someone else creates meanwhile is tolerated.
  for (const auto& part : wp->parts) {
    prefix.parts.push_back(part);
    std::wstring p = prefix.ToString();
    DWORD a = GetFileAttributesW(p.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
      if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return done(ERROR_PATH_NOT_FOUND);
      continue;
    }
    if (!CreateDirectoryW(p.c_str(), sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return done(static_cast<int>(GetLastError()));
    }
  }
  return done(ERROR_SUCCESS);
}

DWORD GetFileAttributesW(const wchar_t* name) {
  auto t = Resolve(name);
  if (!t) return INVALID_FILE_ATTRIBUTES;
  if (!t->exists) {
    SetLastError(MissingError(*t));
    return INVALID_FILE_ATTRIBUTES;
  }
  SetLastError(ERROR_SUCCESS);
  return AttributesOf(t->st, t->win.drive);
}

BOOL GetFileAttributesExW(const wchar_t* name, GET_FILEEX_INFO_LEVELS level, void* info) {
  // Only GetFileExInfoStandard is supported. Directories report size 0, and the size is split into
  // high and low words.
  if (level != GetFileExInfoStandard || info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto t = Resolve(name);
  if (!t) return FALSE;
  if (!t->exists) return Fail(MissingError(*t));
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  data->dwFileAttributes = AttributesOf(t->st, t->win.drive);
  EntryTimes(t->host, t->st, &data->ftCreationTime, &data->ftLastAccessTime, &data->ftLastWriteTime);
  ULONGLONG size = t->is_dir() ? 0 : static_cast<ULONGLONG>(t->st.st_size);
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetFileAttributesW(const wchar_t* name, DWORD attributes) {
  auto t = Resolve(name);
  if (!t) return FALSE;
  if (!t->exists) return Fail(MissingError(*t));
  if (DWORD e = DriveWriteError(t->win.drive); e != ERROR_SUCCESS) return Fail(e);
  // Only FILE_ATTRIBUTE_READONLY has an effect, and only on non-directories. Setting it clears
  // every write bit, and clearing it adds the owner write bit. Example: 0644 becomes 0444, and
  // 0444 becomes 0644. Other attributes, and directories, succeed without any change.
  if (!t->is_dir()) {
    mode_t mode = t->st.st_mode & 07777;
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
    if (::chmod(t->host.c_str(), mode) != 0) return Fail(Win32ErrorFromErrno(errno));
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL PathFileExistsW(const wchar_t* path) {
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES ? TRUE : FALSE;
}

HANDLE FindFirstFileW(const wchar_t* pattern, WIN32_FIND_DATAW* data) {
  if (pattern == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::wstring p(pattern);
  // Splits the pattern into folder and mask at the last separator. Example: "C:\dir\*.txt" gives
  // "C:\dir\" and "*.txt". A bare "X:name" uses the drive-relative folder, and a name with no
  // separator uses the current directory.
  size_t sep = p.find_last_of(L"\\/");
  std::wstring folder, mask;
  if (sep != std::wstring::npos) {
    folder = p.substr(0, sep + 1);
    mask = p.substr(sep + 1);
  } else if (p.size() >= 2 && p[1] == L':') {
    folder = p.substr(0, 2);
    mask = p.substr(2);
  } else {
    folder = GetCurrentDirectoryW();
    mask = p;
  }
  // A pattern ending in a separator has no mask and finds nothing.
  if (mask.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto dir = Resolve(folder.c_str());
  if (!dir) return INVALID_HANDLE_VALUE;
  if (!dir->is_dir()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<WIN32_FIND_DATAW> items;
  // Below the root, "." and ".." come first when the mask matches them, with ".." taking the
  // parent's attributes and times.
  if (!dir->is_root()) {
    struct stat parent {};
    ::stat(dir->host.parent_path().c_str(), &parent);
    if (WildcardMatch(mask, L".")) items.push_back(FindEntry(L".", dir->host, dir->st, dir->win.drive));
    if (WildcardMatch(mask, L"..")) {
      items.push_back(FindEntry(L"..", dir->host.parent_path(), parent, dir->win.drive));
    }
  }
  std::vector<std::pair<std::wstring, WIN32_FIND_DATAW>> found;
  std::error_code ec;
  // Takes a snapshot of the whole listing now, so later changes to the folder are not seen by
  // FindNextFileW. Entries whose stat fails are skipped, and an iteration error quietly ends the
  // listing.
  for (fs::directory_iterator it(dir->host, ec), end; !ec && it != end; it.increment(ec)) {
    std::wstring name = Utf8ToWide(it->path().filename().string());
    if (!WildcardMatch(mask, name)) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    found.emplace_back(ToUpperWide(name), FindEntry(name, it->path(), st, dir->win.drive));
  }
  // Sorting on the uppercased name gives an order that ignores case and does not depend on the
  // host directory's order.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& f : found) items.push_back(f.second);
  if (items.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto obj = std::make_shared<FindObject>(std::move(items));
  // The first entry goes to the caller here. FindNextFileW returns the rest.
  obj->Next(data);
  HANDLE h = InsertHandle(obj);
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  auto obj = std::dynamic_pointer_cast<FindObject>(GetHandleObject(find));
  if (!obj) return Fail(ERROR_INVALID_HANDLE);
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Once the snapshot is used up, every further call gives ERROR_NO_MORE_FILES.
  if (!obj->Next(data)) return Fail(ERROR_NO_MORE_FILES);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  // Only find handles are closed here. Any other handle is refused and stays open.
  if (!std::dynamic_pointer_cast<FindObject>(GetHandleObject(find))) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(find);
}

DWORD GetFullPathNameW(const wchar_t* name, DWORD size, wchar_t* buffer, wchar_t** file_part) {
  if (name == nullptr || *name == L'\0') {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  DWORD err = ERROR_SUCCESS;
  auto wp = ParseWindowsPath(name, &err);
  if (!wp) return 0;
  std::wstring full = wp->ToString();
  std::wstring_view n(name);
  // The parsed path drops a trailing separator, so it is put back for non-root paths that had one.
  if (!wp->parts.empty() && (n.back() == L'\\' || n.back() == L'/')) full.push_back(L'\\');
  // Too small a buffer returns the size needed including the terminator. Success returns the
  // length without it. Example: "C:\a\b.txt" is 10 characters, so size 10 returns 11, and size 11
  // copies it, returns 10 and points file_part at "b.txt".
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

// Leading backslashes of `more` are dropped and exactly one separator is put between the parts.
// Example: "C:\a" plus "\b" gives "C:\a\b". A result of MAX_PATH characters or more returns FALSE
// and leaves `path` unchanged. No last error is set on any path.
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
