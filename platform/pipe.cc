/*
 * Wraps host pipe descriptors as handle objects that behave like Windows anonymous pipes.
 * CreatePipe makes a close-on-exec descriptor pair and registers one PipeEnd per side. ReadPipe,
 * WritePipe and PeekNamedPipe look the handle up as a PipeEnd and forward to its Read, Write or
 * Peek. Host errno values become Win32 last errors, end of file becomes ERROR_BROKEN_PIPE, and a
 * vanished reader becomes ERROR_NO_DATA.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/win_error.h"

namespace {
// The Win32 code a write reports when the pipe's read end is gone (the host's EPIPE).
constexpr DWORD ERROR_NO_DATA = 232;
}  // namespace

namespace platform {

// The descriptor belongs to this object and is closed only when the object is destroyed.
PipeEnd::~PipeEnd() {
  if (fd_ >= 0) ::close(fd_);
}

BOOL PipeEnd::Read(void* buffer, DWORD size, DWORD* read) {
  // Zeroed first so that every failure path reports no bytes.
  if (read) *read = 0;
  if (!read_end_) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ssize_t got;
  // Retries when a signal interrupts the blocking read, so a signal does not surface as a failure.
  do {
    got = ::read(fd_, buffer, size);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  // Zero bytes for a non-empty request means every write end is closed. A zero-size request that
  // returns 0 still succeeds.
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
  // A pipe whose reader is gone fails the write (ERROR_NO_DATA) instead of
  // raising SIGPIPE: the signal is blocked for this thread meanwhile and a
  // pending one is taken back.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // The previous mask is saved so that it can be restored exactly after the write.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const char* p = static_cast<const char*>(buffer);
  DWORD done = 0;
  DWORD error = ERROR_SUCCESS;
  // Loops over partial writes until every byte is accepted or an error stops it.
  while (done < size) {
    ssize_t put = ::write(fd_, p + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      error = errno == EPIPE ? ERROR_NO_DATA : Win32ErrorFromErrno(errno);
      break;
    }
    done += static_cast<DWORD>(put);
  }
  // The pending SIGPIPE must be consumed (zero wait) before the mask is restored; otherwise
  // unblocking would deliver it.
  if (error == ERROR_NO_DATA) {
    timespec none{0, 0};
    sigtimedwait(&pipe_only, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Reports the bytes accepted before any failure, for example 4096 of 10000.
  if (written) *written = done;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL PipeEnd::Peek(DWORD* available) {
  int n = 0;
  // FIONREAD counts the unread bytes without consuming them or blocking.
  if (::ioctl(fd_, FIONREAD, &n) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  if (available) *available = static_cast<DWORD>(n);
  return TRUE;
}

// The security attributes and the size hint are ignored.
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
  // Only a read end can be peeked; a write end is reported as an invalid handle.
  if (!end || !end->read_end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD waiting = 0;
  if (!end->Peek(&waiting)) return FALSE;
  if (read) *read = 0;
  // A host pipe cannot be read without taking the bytes: no data is copied
  // into `buffer` (the installer asks only for the count).
  (void)buffer;
  (void)size;
  if (available) *available = waiting;
  // Byte pipes have no messages, so nothing is left of one.
  if (left_this_message) *left_this_message = 0;
  return TRUE;
}

}  // namespace platform
