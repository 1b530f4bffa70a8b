// The process's handle table. Every kernel object, process, thread or file
// the layer hands out is a HANDLE into this table; CloseHandle works for all.
#pragma once

#include <memory>

#include "platform/win_types.h"

namespace platform {

enum class HandleKind { kMutex, kEvent, kSemaphore, kFileMapping, kProcess, kThread, kFile, kOther };

class HandleObject {
 public:
  virtual ~HandleObject() = default;
  virtual HandleKind Kind() const = 0;
  // Waits until the object is signalled. `timeout_ms` is in machine
  // milliseconds (scaled by the clock) or INFINITE. Returns WAIT_OBJECT_0,
  // WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED (with the last error set).
  // Objects that cannot be waited on fail with ERROR_INVALID_HANDLE.
  virtual DWORD Wait(DWORD timeout_ms);
};

// Adds an object to the table and returns its new handle.
HANDLE InsertHandle(std::shared_ptr<HandleObject> object);

// The object behind a handle, or null (last error ERROR_INVALID_HANDLE).
std::shared_ptr<HandleObject> GetHandleObject(HANDLE handle);

template <typename T>
std::shared_ptr<T> GetHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(GetHandleObject(handle));
}

// Removes the handle; the object dies with its last reference.
BOOL CloseHandle(HANDLE handle);

// Another handle to the same object in this process.
HANDLE DuplicateHandleLocal(HANDLE handle);

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms);

}  // namespace platform
