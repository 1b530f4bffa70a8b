#include "platform/handles.h"

#include <mutex>
#include <unordered_map>

#include "platform/win_error.h"

namespace platform {
namespace {

struct Table {
  std::mutex mu;
  std::uintptr_t next = 0x100;
  std::unordered_map<std::uintptr_t, std::shared_ptr<HandleObject>> objects;
};

Table& GetTable() {
  static Table* table = new Table();  // outlives static destructors of late users
  return *table;
}

}  // namespace

DWORD HandleObject::Wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
  if (!object) return nullptr;
  auto& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mu);
  t.next += 4;
  t.objects.emplace(t.next, std::move(object));
  return reinterpret_cast<HANDLE>(t.next);
}

std::shared_ptr<HandleObject> GetHandleObject(HANDLE handle) {
  auto& t = GetTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == t.objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<HandleObject> doomed;  // destroyed outside the lock
  auto& t = GetTable();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    doomed = std::move(it->second);
    t.objects.erase(it);
  }
  return TRUE;
}

HANDLE DuplicateHandleLocal(HANDLE handle) {
  auto obj = GetHandleObject(handle);
  if (!obj) return nullptr;
  return InsertHandle(std::move(obj));
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
  auto obj = GetHandleObject(handle);
  if (!obj) return WAIT_FAILED;
  return obj->Wait(timeout_ms);
}

}  // namespace platform
