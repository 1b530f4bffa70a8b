// A named mutex shared by processes; a dead owner's mutex is taken over.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace ipc {

class ShmMutex {
 public:
  ShmMutex() = default;
  ~ShmMutex() { Close(); }
  ShmMutex(const ShmMutex&) = delete;
  ShmMutex& operator=(const ShmMutex&) = delete;

  // `name` is the full kernel-object name.
  bool Open(const std::string& name);
  bool Lock();
  bool Unlock();
  // Whether nobody holds it now; the look is ordered after the caller's
  // writes (see platform::IsMutexFree).
  bool Free() const;
  void Close();
  bool valid() const { return handle_ != nullptr; }
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace ipc
