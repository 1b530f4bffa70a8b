#include "platform/pipe.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/win_error.h"

namespace platform {

PipeEnd::~PipeEnd() {
  if (fd_ >= 0) ::close(fd_);
}

BOOL PipeEnd::Read(void* buffer, DWORD size, DWORD* read) {
  if (read) *read = 0;
  if (!read_end_) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ssize_t got;
  do {
    got = ::read(fd_, buffer, size);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  if (got == 0 && size > 0) {
    SetLastError(ERROR_BROKEN_PIPE);
    return FALSE;
  }
  if (read) *read = static_cast<DWORD>(got);
  return TRUE;
}

BOOL PipeEnd::Write(const void* buffer, DWORD size, DWORD* written) {
  if (written) *written = 0;
  if (read_end_) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const char* p = static_cast<const char*>(buffer);
  DWORD done = 0;
  while (done < size) {
    ssize_t put = ::send(fd_, p + done, size - done, MSG_NOSIGNAL);
    if (put < 0 && errno == ENOTSOCK) put = ::write(fd_, p + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      SetLastError(errno == EPIPE ? ERROR_BROKEN_PIPE : Win32ErrorFromErrno(errno));
      if (written) *written = done;
      return FALSE;
    }
    done += static_cast<DWORD>(put);
  }
  if (written) *written = done;
  return TRUE;
}

BOOL PipeEnd::Peek(DWORD* available) {
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  if (available) *available = static_cast<DWORD>(n);
  return TRUE;
}

BOOL CreatePipe(HANDLE* read_pipe, HANDLE* write_pipe, const SECURITY_ATTRIBUTES*, DWORD) {
  if (read_pipe == nullptr || write_pipe == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  *read_pipe = InsertHandle(std::make_shared<PipeEnd>(fds[0], true));
  *write_pipe = InsertHandle(std::make_shared<PipeEnd>(fds[1], false));
  return TRUE;
}

BOOL ReadPipe(HANDLE pipe, void* buffer, DWORD size, DWORD* read) {
  auto end = GetHandleAs<PipeEnd>(pipe);
  if (!end) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return end->Read(buffer, size, read);
}

BOOL WritePipe(HANDLE pipe, const void* buffer, DWORD size, DWORD* written) {
  auto end = GetHandleAs<PipeEnd>(pipe);
  if (!end) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return end->Write(buffer, size, written);
}

BOOL PeekNamedPipe(HANDLE pipe, void* buffer, DWORD size, DWORD* read, DWORD* available, DWORD* left_this_message) {
  auto end = GetHandleAs<PipeEnd>(pipe);
  if (!end || !end->read_end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD waiting = 0;
  if (!end->Peek(&waiting)) return FALSE;
  if (read) *read = 0;
  if (buffer != nullptr && size > 0 && waiting > 0) {
    ssize_t got = ::recv(end->fd(), buffer, size, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0) {
      // A plain pipe cannot be peeked into; only counts are offered.
      got = 0;
    }
    if (read) *read = static_cast<DWORD>(got);
  }
  if (available) *available = waiting;
  if (left_this_message) *left_this_message = 0;
  return TRUE;
}

}  // namespace platform
