// A named counting semaphore shared by processes.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace ipc {

class ShmSemaphore {
 public:
  ShmSemaphore() = default;
  ~ShmSemaphore() { Close(); }
  ShmSemaphore(const ShmSemaphore&) = delete;
  ShmSemaphore& operator=(const ShmSemaphore&) = delete;

  // `name` is the full kernel-object name; initial count 0.
  bool Open(const std::string& name);
  bool Post(long count);
  void Close();
  bool valid() const { return handle_ != nullptr; }
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace ipc
