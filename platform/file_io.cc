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
#include "platform/drives.h"
#include "platform/host_entry.h"
#include "platform/open_files.h"
#include "platform/pipe.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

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
  if (IsDevicePath(name)) return OpenDevice(name, access, share, disposition);
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto t = Resolve(name);
  if (!t) return INVALID_HANDLE_VALUE;
  const bool read = WantsRead(access);
  const bool write = WantsWrite(access);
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
  const bool creating = !t->exists;
  const bool truncating = t->exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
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
    std::lock_guard<std::mutex> lock(table.mu);
    if (t->exists && AnyConflict(t->id(), access, share)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
    int oflags = O_CLOEXEC;
    oflags |= (write || truncating) ? O_RDWR : O_RDONLY;
    fs::path host = t->host;
    mode_t mode = 0666;
    if (creating) {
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
      int how = (share & (FILE_SHARE_READ | FILE_SHARE_WRITE)) == 0 ? LOCK_EX : LOCK_SH;
      if (::flock(fd, how | LOCK_NB) != 0) {
        ::close(fd);
        if (creating) ::unlink(host.c_str());
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
      }
    }
    if (truncating) {
      if (::ftruncate(fd, 0) != 0) {
        DWORD e = Win32ErrorFromErrno(errno);
        ::close(fd);
        SetLastError(e);
        return INVALID_HANDLE_VALUE;
      }
      NoteDriveShrank(t->win.drive);
    }
    struct stat st {};
    ::fstat(fd, &st);
    FileId id{st.st_dev, st.st_ino};
    obj = std::make_shared<FileObject>(fd, id, access, share, t->win.drive);
    table.opens[id].push_back(obj.get());
  }
  HANDLE h = InsertHandle(obj);
  SetLastError((t->exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) ? ERROR_ALREADY_EXISTS
                                                                                            : ERROR_SUCCESS);
  return h;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD to_read, DWORD* read, OVERLAPPED* overlapped) {
  if (read) *read = 0;
  if (auto pipe = GetHandleAs<PipeEnd>(file)) return pipe->Read(buffer, to_read, read);
  auto f = FileFromHandle(file);
  if (!f) return FALSE;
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
  if (!WantsWrite(f->access())) return Fail(ERROR_ACCESS_DENIED);
  if (::fsync(f->fd()) != 0) return Fail(Win32ErrorFromErrno(errno));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace platform
