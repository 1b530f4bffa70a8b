// Owns a file handle of the machine and closes it with its owner.
#pragma once

#include <utility>

#include "platform/handles.h"
#include "platform/win_error.h"

namespace rill {

class ScopedFile {
 public:
  ScopedFile() = default;
  explicit ScopedFile(HANDLE handle) : handle_(handle) {}
  ~ScopedFile() { reset(); }
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  ScopedFile(ScopedFile&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  ScopedFile& operator=(ScopedFile&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  explicit operator bool() const { return valid(); }

  // Closes the handle, keeping the calling thread's last error: a failure
  // that made the caller give up still reads as that failure.
  void reset() {
    if (!valid()) return;
    DWORD error = platform::GetLastError();
    platform::CloseHandle(handle_);
    platform::SetLastError(error);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace rill
