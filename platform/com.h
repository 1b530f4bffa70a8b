// COM apartments of a thread, system strings, and object creation for the
// in-process classes the machine offers (see firewall.h).
//
// Each thread keeps its apartment: the first CoInitializeEx gives S_OK, a
// further one in the same mode S_FALSE (both counted; each needs its
// CoUninitialize), one in the other mode RPC_E_CHANGED_MODE (not counted).
// Creating an object on a thread without COM fails with CO_E_NOTINITIALIZED.
#pragma once

#include <atomic>

#include <cstdint>

#include "platform/random.h"
#include "platform/win_types.h"

using BSTR = wchar_t*;
using VARIANT_BOOL = std::int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119u);

// Security levels of CoInitializeSecurity and CoSetProxyBlanket.
constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD RPC_C_AUTHN_WINNT = 10;
constexpr DWORD RPC_C_AUTHZ_NONE = 0;
constexpr DWORD EOAC_NONE = 0;

// An automation value; only the kinds the system's objects give.
using VARTYPE = std::uint16_t;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_NULL = 1;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_BOOL = 11;
struct VARIANT {
  VARTYPE vt;
  union {
    LONG lVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
  };
};

bool operator==(const GUID& a, const GUID& b);

// The base of every interface: its other interfaces and reference counting;
// the object frees itself at the last Release.
class IUnknown {
 public:
  // Another interface of the object, counted (E_NOINTERFACE when it has
  // none of that id, E_POINTER for a null `object`).
  virtual HRESULT QueryInterface(const GUID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

namespace platform {

HRESULT CoInitializeEx(void* reserved, DWORD coinit);
void CoUninitialize();

// A system string: the text with its length kept before it; null for a null
// input. SysFreeString accepts null.
BSTR SysAllocString(const wchar_t* text);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

// VariantInit makes the value empty; VariantClear frees what it holds (a
// BSTR) and makes it empty.
void VariantInit(VARIANT* value);
HRESULT VariantClear(VARIANT* value);

// The process's default COM security, set once per process from a thread
// with COM (else CO_E_NOTINITIALIZED). RPC_E_TOO_LATE once it is set: by an
// earlier call, or implicitly when the process got its first proxy (an
// object of another process, such as a WMI namespace). machine.json
// "com": {"security_error": HRESULT} makes the call fail with that code.
HRESULT CoInitializeSecurity(void* security_descriptor, LONG auth_service_count, void* auth_services,
                             void* reserved1, DWORD authn_level, DWORD imp_level, void* auth_list,
                             DWORD capabilities, void* reserved3);
// Sets the security of calls through a proxy. E_NOINTERFACE for an object
// of this process (not a proxy), E_INVALIDARG for null.
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authn_service, DWORD authz_service, wchar_t* server_principal,
                          DWORD authn_level, DWORD imp_level, void* auth_info, DWORD capabilities);

// What a proxy object adds to its interfaces (see CoSetProxyBlanket).
class ComProxy {
 public:
  virtual HRESULT SetBlanket(DWORD authn_service, DWORD authz_service, DWORD authn_level, DWORD imp_level,
                             DWORD capabilities) = 0;

 protected:
  ~ComProxy() = default;
};
// Marks the process's default security as set, as its first proxy does.
void NoteComProxyMade();

// Creates an object of a class the machine offers (CLSID_NetFwPolicy2,
// CLSID_NetFwRule, CLSID_WbemLocator, CLSID_ShellLink with their
// interfaces). REGDB_E_CLASSNOTREG for other classes, E_NOINTERFACE for
// another interface, CO_E_NOTINITIALIZED without COM on the thread.
HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, DWORD context, const GUID& iid, void** object);

// The reference count every object of the layer's COM classes carries: it
// starts at 1 for the creator and the object deletes itself at 0. Objects of
// one interface answer QueryInterface with E_NOINTERFACE unless they say
// otherwise.
template <typename Interface>
class RefCounted : public Interface {
 public:
  HRESULT QueryInterface(const GUID& /*iid*/, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace platform
