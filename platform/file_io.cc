// Opening files and reading, writing, seeking, sizing and flushing them
// through their handles.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/devices.h"
#include "platform/folder_security.h"
#include "platform/machine.h"
#include "platform/drives.h"
#include "platform/file_ids.h"
#include "platform/host_entry.h"
#include "platform/open_files.h"
#include "platform/pipe.h"
#include "platform/share_holds.h"
#include "platform/symbolic_links.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// Writes everything; `done` (when given) gets what was written, also on a
// failure.
bool WriteAll(int fd, const char* data, size_t size, DWORD* err, size_t* done = nullptr) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = Win32ErrorFromErrno(errno);
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    if (done != nullptr) *done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

namespace {

constexpr DWORD kSynchronize = 0x00100000;

// One try at an open; nothing when the entry changed under it (another
// process deleted, renamed or replaced it between the resolve and the
// holds), to be tried again.
std::optional<HANDLE> TryCreateFile(const wchar_t* name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  PermissionScope permission;  // the check below and the change it allows are one step
  auto t = Resolve(name);
  if (!t) return INVALID_HANDLE_VALUE;
  const bool read = WantsRead(access);
  const bool write = WantsWrite(access);
  auto fail = [](DWORD e) -> std::optional<HANDLE> {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  };
  if (disposition == TRUNCATE_EXISTING && !write) return fail(ERROR_INVALID_PARAMETER);
  OpenKind kind = OpenKind::kFile;
  if (t->exists) {
    if (disposition == CREATE_NEW) return fail(ERROR_FILE_EXISTS);
    if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) && t->link) {
      // The link itself: it is neither written nor replaced through here.
      if (write || (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS)) return fail(ERROR_ACCESS_DENIED);
      kind = OpenKind::kLink;
    } else if (t->is_dir()) {
      // A folder is written only as a reparse point is set on it (it
      // becomes a junction); its handle reads and writes no data.
      const DWORD allowed = GENERIC_READ | FILE_READ_ATTRIBUTES | kSynchronize |
                            ((flags & FILE_FLAG_OPEN_REPARSE_POINT)
                                 ? GENERIC_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES
                                 : 0);
      if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || disposition != OPEN_EXISTING || (access & ~allowed) != 0) {
        return fail(ERROR_ACCESS_DENIED);
      }
      kind = OpenKind::kFolder;
    }
  } else {
    if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return fail(MissingError(*t));
    if (!ParentIsFolder(*t)) return fail(ERROR_PATH_NOT_FOUND);
  }
  const bool creating = !t->exists;
  const bool truncating = t->exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
  if (write || creating || truncating) {
    if (DWORD e = DriveWriteError(t->win.drive); e != ERROR_SUCCESS) return fail(e);
  }
  if (t->exists && (write || truncating) && IsReadOnlyFile(t->st)) return fail(ERROR_ACCESS_DENIED);
  fs::path host = creating ? NewEntryHost(*t) : t->host;
  const FileId seen = t->exists ? LinkId(host) : FileId{};
  if (creating) {
    if (DWORD e = AddEntryError(host); e != ERROR_SUCCESS) return fail(e);
  } else {
    const FolderOf which = kind == OpenKind::kLink ? FolderOf::kEntry : FolderOf::kReal;
    if (write || truncating || (access & (GENERIC_ALL | FILE_WRITE_ATTRIBUTES)) != 0) {
      if (DWORD e = WriteEntryError(host, which); e != ERROR_SUCCESS) return fail(e);
    }
    if (WantsDelete(access)) {
      std::error_code ec;
      fs::path entry = which == FolderOf::kReal ? fs::canonical(host, ec) : host;
      if (DWORD e = DeleteEntryError(ec ? host : entry); e != ERROR_SUCCESS) return fail(e);
    }
  }

  auto& table = Opens();
  std::shared_ptr<FileObject> obj;
  {
    std::lock_guard<std::mutex> lock(table.mu);
    if (t->exists && AnyConflict(kind == OpenKind::kLink ? LinkId(t->host) : t->id(), access, share)) {
      return fail(ERROR_SHARING_VIOLATION);
    }
    // Another process's hold without FILE_SHARE_WRITE keeps writers out.
    ShareAct act;
    if (kind == OpenKind::kFile && t->exists && (write || truncating) && !act.Lock(t->id(), HoldKind::kWrite)) {
      return fail(ERROR_SHARING_VIOLATION);
    }
    int fd = -1;
    std::optional<FolderEntryChange> change;  // a new file: told to its folder's name index
    if (kind == OpenKind::kLink) {
      fd = ::open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } else if (kind == OpenKind::kFolder) {
      fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else if (!read && !write && !creating && !truncating &&
               (access & (DELETE | GENERIC_ALL | FILE_WRITE_ATTRIBUTES)) == 0) {
      // A handle for the file's attributes, or to hold it, opens none of its
      // data: closing it never lets go of the record locks this process
      // holds on the file through other descriptors (SQLite's).
      fd = ::open(host.c_str(), O_PATH | O_CLOEXEC | ((flags & FILE_FLAG_OPEN_REPARSE_POINT) ? O_NOFOLLOW : 0));
    } else {
      int oflags = O_CLOEXEC;
      oflags |= (write || truncating) ? O_RDWR : O_RDONLY;
      // A link that took the name since it was resolved is not followed.
      if (flags & FILE_FLAG_OPEN_REPARSE_POINT) oflags |= O_NOFOLLOW;
      if (creating) {
        change.emplace(host);
        oflags |= O_CREAT | O_EXCL;
      }
      // A read-only file gets its mode once its owner is recorded (a host
      // file that may not be written takes no attributes of a user).
      fd = ::open(host.c_str(), oflags, 0666);
    }
    if (fd < 0) {
      const int error = errno;
      // An entry that another process changed meanwhile is looked at again.
      if (t->exists && !SameId(LinkId(host), seen)) return std::nullopt;
      errno = error;
      return fail(errno == EEXIST ? ERROR_FILE_EXISTS : Win32ErrorFromErrno(errno));
    }
    struct stat st {};
    ::fstat(fd, &st);
    FileId id{st.st_dev, st.st_ino};
    auto undo = [&](bool remove_new) {
      ::close(fd);
      if (remove_new && creating) ::unlink(host.c_str());
    };
    if (creating) {
      // The new file is its maker's.
      if (DWORD e = RecordOwner(fd, CreatorOwner()); e != ERROR_SUCCESS) {
        undo(true);
        return fail(e);
      }
      if ((flags & FILE_ATTRIBUTE_READONLY) && ::fchmod(fd, 0444) != 0) {
        DWORD e = Win32ErrorFromErrno(errno);
        undo(true);
        return fail(e);
      }
    }
    if (t->exists && kind != OpenKind::kLink && (id.dev != t->id().dev || id.ino != t->id().ino)) {
      undo(false);
      return std::nullopt;
    }
    // Other processes: a handle sharing neither reading nor writing holds the
    // host file exclusively; every other data handle holds it shared.
    if (kind == OpenKind::kFile && (read || write)) {
      int how = (share & (FILE_SHARE_READ | FILE_SHARE_WRITE)) == 0 ? LOCK_EX : LOCK_SH;
      if (::flock(fd, how | LOCK_NB) != 0) {
        undo(true);
        return fail(ERROR_SHARING_VIOLATION);
      }
    }
    if (truncating) {
      if (::ftruncate(fd, 0) != 0) {
        DWORD e = Win32ErrorFromErrno(errno);
        undo(false);
        return fail(e);
      }
      NoteDriveShrank(t->win.drive);
    }
    // The write is under way: the act is over (this process's own hold
    // below would wait for it).
    act.Release();
    permission.Release();
    // The machine-wide holds; then the path must still name what was opened
    // (a delete or rename of another process may have run in between).
    auto hold = TakeShareHold(id, share, kind == OpenKind::kFile);
    struct stat now {};
    int r = kind == OpenKind::kLink ? ::lstat(host.c_str(), &now) : ::stat(host.c_str(), &now);
    if (r != 0 || now.st_dev != id.dev || now.st_ino != id.ino) {
      hold.reset();
      undo(false);
      return std::nullopt;
    }
    obj = std::make_shared<FileObject>(fd, id, access, share, t->win.drive, kind, std::move(hold));
    table.opens[id].push_back(obj.get());
    if (change) change->Done(true);
  }
  HANDLE h = InsertHandle(obj);
  SetLastError((t->exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) ? ERROR_ALREADY_EXISTS
                                                                                            : ERROR_SUCCESS);
  return h;
}

FILETIME FileTimeOf(const struct statx_timestamp& ts) {
  constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ULL;
  long long v = static_cast<long long>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100 +
                static_cast<long long>(kUnixEpochAsFileTime);
  if (v < 0) v = 0;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(v) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(v) >> 32);
  return ft;
}

}  // namespace

HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD share, const SECURITY_ATTRIBUTES*, DWORD disposition,
                   DWORD flags, HANDLE) {
  if (IsDevicePath(name)) return OpenDevice(name, access, share, disposition);
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // An entry that changes under the open is resolved again; one that keeps
  // changing is as good as held.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (auto h = TryCreateFile(name, access, share, disposition, flags)) return *h;
  }
  SetLastError(ERROR_SHARING_VIOLATION);
  return INVALID_HANDLE_VALUE;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  auto f = FileFromHandle(file);
  if (!f) return FALSE;
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  *info = BY_HANDLE_FILE_INFORMATION{};
  info->dwFileAttributes = AttributesOf(st, f->drive());
  if (S_ISLNK(st.st_mode)) info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  struct statx sx {};
  if (::statx(f->fd(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    info->ftLastAccessTime = FileTimeOf(sx.stx_atime);
    info->ftLastWriteTime = FileTimeOf(sx.stx_mtime);
    const statx_timestamp& older =
        (sx.stx_mask & STATX_BTIME) ? sx.stx_btime
        : (sx.stx_ctime.tv_sec < sx.stx_mtime.tv_sec ||
           (sx.stx_ctime.tv_sec == sx.stx_mtime.tv_sec && sx.stx_ctime.tv_nsec < sx.stx_mtime.tv_nsec))
            ? sx.stx_ctime
            : sx.stx_mtime;
    info->ftCreationTime = FileTimeOf(older);
  }
  auto dev = static_cast<unsigned long long>(st.st_dev);
  info->dwVolumeSerialNumber = static_cast<DWORD>(dev ^ (dev >> 32));
  ULONGLONG size = S_ISREG(st.st_mode) ? static_cast<ULONGLONG>(st.st_size) : 0;
  info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  // Not the host's inode, which the host gives again (file_ids.h).
  const ULONGLONG id = FileIdOfOpen(f->fd(), st, f->kind() == OpenKind::kLink);
  info->nFileIndexHigh = static_cast<DWORD>(id >> 32);
  info->nFileIndexLow = static_cast<DWORD>(id & 0xFFFFFFFFu);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetFinalPathNameByHandleW(HANDLE file, wchar_t* buffer, DWORD size, DWORD flags) {
  auto f = FileFromHandle(file);
  if (!f) return 0;
  if (flags != (FILE_NAME_NORMALIZED | VOLUME_NAME_DOS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0 || st.st_nlink == 0) {  // deleted: it has no path
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::error_code ec;
  fs::path host = fs::read_symlink("/proc/self/fd/" + std::to_string(f->fd()), ec);
  if (ec) {
    SetLastError(Win32ErrorFromErrno(ec.value()));
    return 0;
  }
  const auto win = WindowsPathOfReal(host);
  if (!win) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  std::wstring out = L"\\\\?\\" + *win;
  if (buffer == nullptr || size <= out.size()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return static_cast<DWORD>(out.size() + 1);
  }
  out.copy(buffer, out.size());
  buffer[out.size()] = L'\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(out.size());
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD to_read, DWORD* read, OVERLAPPED* overlapped) {
  if (read) *read = 0;
  if (auto pipe = GetHandleAs<PipeEnd>(file)) return pipe->Read(buffer, to_read, read);
  auto f = FileFromHandle(file);
  if (!f) return FALSE;
  if (overlapped != nullptr || (buffer == nullptr && to_read > 0)) return Fail(ERROR_INVALID_PARAMETER);
  if (f->kind() != OpenKind::kFile) return Fail(ERROR_INVALID_FUNCTION);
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
  if (f->kind() != OpenKind::kFile) return Fail(ERROR_INVALID_FUNCTION);
  if (!WantsWrite(f->access())) return Fail(ERROR_ACCESS_DENIED);
  std::lock_guard<std::mutex> lock(f->mu());
  // The growth is reserved on a drive whose free space the machine stages;
  // elsewhere the host's own space decides, and nothing is asked before.
  if (DriveSpaceIsStaged(f->drive())) {
    off_t pos = ::lseek(f->fd(), 0, SEEK_CUR);
    struct stat st {};
    if (pos < 0 || ::fstat(f->fd(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
    ULONGLONG end = static_cast<ULONGLONG>(pos) + to_write;
    ULONGLONG size = static_cast<ULONGLONG>(st.st_size);
    if (end > size) {
      if (DWORD e = ReserveDriveSpace(f->drive(), end - size); e != ERROR_SUCCESS) return Fail(e);
    }
  }
  DWORD err = ERROR_SUCCESS;
  size_t done = 0;
  if (!WriteAll(f->fd(), static_cast<const char*>(buffer), to_write, &err, &done)) {
    if (written) *written = static_cast<DWORD>(done);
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
  long long target = base + distance.QuadPart;
  if (target < 0) return Fail(ERROR_NEGATIVE_SEEK);
  if (::lseek(f->fd(), static_cast<off_t>(target), SEEK_SET) < 0) return Fail(Win32ErrorFromErrno(errno));
  if (new_position) new_position->QuadPart = target;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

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

BOOL SetEndOfFile(HANDLE file) {
  auto f = FileFromHandle(file);
  if (!f) return FALSE;
  if (f->kind() != OpenKind::kFile) return Fail(ERROR_INVALID_FUNCTION);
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
  if (f->kind() != OpenKind::kFile) return Fail(ERROR_INVALID_FUNCTION);
  if (!WantsWrite(f->access())) return Fail(ERROR_ACCESS_DENIED);
  if (::fsync(f->fd()) != 0) return Fail(Win32ErrorFromErrno(errno));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace platform
