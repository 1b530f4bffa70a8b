/*
 * Wraps named kernel mutexes and counting semaphores created with the NULL-DACL attributes, so
 * that processes can share them by name. Open closes any handle already held before it creates or
 * opens the object. Lock, Unlock and Post return false while no handle is held. Close clears the
 * handle, so the same object can be opened again.
 */
#include "ipc/shm_mutex.h"

#include "ipc/shm_semaphore.h"
#include "ipc/shm_support.h"
#include "platform/handles.h"
#include "platform/kernel_objects.h"
#include "platform/win_error.h"

namespace ipc {

bool ShmMutex::Open(const std::string& name) {
  Close();
  std::wstring wide = Utf8ToWide(name);
  // FALSE means the caller does not own the mutex when the call returns. An empty wide name gives
  // an unnamed mutex.
  handle_ = platform::CreateMutexW(NullDaclAttributes(), FALSE, wide.empty() ? nullptr : wide.c_str());
  if (handle_ == nullptr) {
    ErrorLine("fail CreateMutex[%lu]: %s\n", static_cast<unsigned long>(platform::GetLastError()), name.c_str());
    return false;
  }
  return true;
}

bool ShmMutex::Lock() {
  if (handle_ == nullptr) return false;
  for (;;) {
    DWORD r = platform::WaitForSingleObject(handle_, INFINITE);
    if (r == WAIT_OBJECT_0) return true;
    // WAIT_ABANDONED gives ownership to this thread after a holder ended without releasing. The
    // code releases that ownership and waits again, so the loop returns true only on a plain
    // WAIT_OBJECT_0.
    if (r == WAIT_ABANDONED) {
      NoteLine("fail WaitForSingleObject[%lu]: WAIT_ABANDONED, try again.\n",
               static_cast<unsigned long>(platform::GetLastError()));
      if (!platform::ReleaseMutex(handle_)) {
        ErrorLine("fail ReleaseMutex[%lu]\n", static_cast<unsigned long>(platform::GetLastError()));
        return false;
      }
      continue;
    }
    // Any other result ends the attempt with false; WAIT_FAILED is one such result.
    ErrorLine("fail WaitForSingleObject[%lu]: 0x%08X\n", static_cast<unsigned long>(platform::GetLastError()),
              static_cast<unsigned>(r));
    return false;
  }
}

bool ShmMutex::Unlock() {
  if (handle_ == nullptr) return false;
  if (!platform::ReleaseMutex(handle_)) {
    ErrorLine("fail ReleaseMutex[%lu]\n", static_cast<unsigned long>(platform::GetLastError()));
    return false;
  }
  return true;
}

// False when no handle is held.
bool ShmMutex::Free() const { return handle_ != nullptr && platform::IsMutexFree(handle_); }

void ShmMutex::Close() {
  if (handle_ != nullptr) platform::CloseHandle(handle_);
  handle_ = nullptr;
}

bool ShmSemaphore::Open(const std::string& name) {
  Close();
  std::wstring wide = Utf8ToWide(name);
  // The count starts at 0 and its maximum is the largest LONG, so waiters block until the first
  // Post.
  handle_ = platform::CreateSemaphoreW(NullDaclAttributes(), 0, 2147483647, wide.empty() ? nullptr : wide.c_str());
  if (handle_ == nullptr) {
    ErrorLine("fail CreateSemaphore[%lu]: %s\n", static_cast<unsigned long>(platform::GetLastError()), name.c_str());
    return false;
  }
  return true;
}

bool ShmSemaphore::Post(long count) {
  if (handle_ == nullptr) return false;
  // ReleaseSemaphore fails and leaves the count unchanged when `count` would push it past the
  // maximum.
  if (!platform::ReleaseSemaphore(handle_, static_cast<LONG>(count), nullptr)) {
    ErrorLine("fail ReleaseSemaphore[%lu]\n", static_cast<unsigned long>(platform::GetLastError()));
    return false;
  }
  return true;
}

void ShmSemaphore::Close() {
  if (handle_ != nullptr) platform::CloseHandle(handle_);
  handle_ = nullptr;
}

}  // namespace ipc
