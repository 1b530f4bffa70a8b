// Anonymous pipes (CreatePipe), used to read a child's standard output.
#pragma once

#include "platform/handles.h"
#include "platform/win_types.h"

namespace platform {

// One end of an anonymous pipe: a host pipe descriptor (close-on-exec; a
// child receives it only as one of its standard handles).
class PipeEnd : public HandleObject {
 public:
  PipeEnd(int fd, bool read_end) : fd_(fd), read_end_(read_end) {}
  ~PipeEnd() override;
  HandleKind Kind() const override { return HandleKind::kFile; }

  int fd() const { return fd_; }
  bool read_end() const { return read_end_; }

  // ReadFile on the read end: blocks until data or until every write end is
  // closed; then 0 bytes and ERROR_BROKEN_PIPE, as Windows reports it.
  BOOL Read(void* buffer, DWORD size, DWORD* read);
  // WriteFile on the write end; ERROR_NO_DATA once the read end is closed.
  BOOL Write(const void* buffer, DWORD size, DWORD* written);
  // PeekNamedPipe: bytes waiting, without blocking.
  BOOL Peek(DWORD* available);

 private:
  int fd_;
  bool read_end_;
};

BOOL CreatePipe(HANDLE* read_pipe, HANDLE* write_pipe, const SECURITY_ATTRIBUTES* attributes, DWORD size);

// ReadFile/WriteFile for pipe handles (the file calls forward pipe handles
// here); ERROR_INVALID_HANDLE for any other handle.
BOOL ReadPipe(HANDLE pipe, void* buffer, DWORD size, DWORD* read);
BOOL WritePipe(HANDLE pipe, const void* buffer, DWORD size, DWORD* written);

// PeekNamedPipe as the installer calls it: only the count of bytes waiting;
// no bytes are copied into `buffer` (`read` is set to 0).
BOOL PeekNamedPipe(HANDLE pipe, void* buffer, DWORD size, DWORD* read, DWORD* available, DWORD* left_this_message);

}  // namespace platform
