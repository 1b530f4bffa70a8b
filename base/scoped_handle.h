// Handles of the platform layer that close themselves: a scope owns one
// handle and gives it back to the layer when it ends, so an early return
// needs no ladder of CloseHandle calls.
//
//   ScopedHandle file(platform::CreateFileW(...));
//   if (!file) return false;
//   platform::ReadFile(file.get(), ...);
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/com.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/win_types.h"

// One owned value of a handle type; `Traits` says which values own nothing
// and how an owned one is closed.
template <typename Traits>
class Scoped {
 public:
  using Type = typename Traits::Type;

  Scoped() = default;
  explicit Scoped(Type value) : value_(value) {}
  ~Scoped() { reset(); }
  Scoped(Scoped&& other) noexcept : value_(other.release()) {}
  Scoped& operator=(Scoped&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

  Type get() const { return value_; }
  // For the pointer types (COM interfaces).
  Type operator->() const { return value_; }
  bool valid() const { return Traits::Valid(value_); }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  Type release() { return std::exchange(value_, Traits::Empty()); }
  // Closes the owned value (if any) and owns `value` instead.
  void reset(Type value = Traits::Empty()) {
    Type old = std::exchange(value_, value);
    if (Traits::Valid(old)) Traits::Close(old);
  }
  // For calls that hand a handle back through a pointer; closes what was owned.
  Type* receive() {
    reset();
    return &value_;
  }

 private:
  Type value_ = Traits::Empty();
};

// Kernel objects, files, processes and threads: neither null nor
// INVALID_HANDLE_VALUE owns anything.
struct HandleTraits {
  using Type = HANDLE;
  static HANDLE Empty() { return nullptr; }
  static bool Valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) { platform::CloseHandle(h); }
};
using ScopedHandle = Scoped<HandleTraits>;

// A search of FindFirstFileW.
struct FindTraits {
  using Type = HANDLE;
  static HANDLE Empty() { return INVALID_HANDLE_VALUE; }
  static bool Valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) { platform::FindClose(h); }
};
using ScopedFind = Scoped<FindTraits>;

struct RegKeyTraits {
  using Type = HKEY;
  static HKEY Empty() { return nullptr; }
  static bool Valid(HKEY k) { return k != nullptr; }
  static void Close(HKEY k) { platform::RegCloseKey(k); }
};
using ScopedRegKey = Scoped<RegKeyTraits>;

struct ModuleTraits {
  using Type = HMODULE;
  static HMODULE Empty() { return nullptr; }
  static bool Valid(HMODULE m) { return m != nullptr; }
  static void Close(HMODULE m) { platform::FreeLibrary(m); }
};
using ScopedModule = Scoped<ModuleTraits>;

struct ServiceTraits {
  using Type = SC_HANDLE;
  static SC_HANDLE Empty() { return nullptr; }
  static bool Valid(SC_HANDLE s) { return s != nullptr; }
  static void Close(SC_HANDLE s) { platform::CloseServiceHandle(s); }
};
using ScopedServiceHandle = Scoped<ServiceTraits>;

// An interface pointer of a COM object: released when the scope ends.
template <typename Interface>
struct ComTraits {
  using Type = Interface*;
  static Interface* Empty() { return nullptr; }
  static bool Valid(Interface* p) { return p != nullptr; }
  static void Close(Interface* p) { p->Release(); }
};
template <typename Interface>
using ScopedCom = Scoped<ComTraits<Interface>>;

// A system string (BSTR) of the COM calls: freed when the scope ends.
struct BstrTraits {
  using Type = BSTR;
  static BSTR Empty() { return nullptr; }
  static bool Valid(BSTR s) { return s != nullptr; }
  static void Close(BSTR s) { platform::SysFreeString(s); }
};
using ScopedBstr = Scoped<BstrTraits>;

// A new system string with the text (up to its first NUL, as SysAllocString
// reads it).
inline ScopedBstr MakeBstr(std::wstring_view text) {
  return ScopedBstr(platform::SysAllocString(std::wstring(text).c_str()));
}
