// COM apartments of a thread, system strings, and object creation for the
// in-process classes the machine offers (see firewall.h).
//
// Each thread keeps its apartment: the first CoInitializeEx gives S_OK, a
// further one in the same mode S_FALSE (both counted; each needs its
// CoUninitialize), one in the other mode RPC_E_CHANGED_MODE (not counted).
// Creating an object on a thread without COM fails with CO_E_NOTINITIALIZED.
#pragma once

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

bool operator==(const GUID& a, const GUID& b);

// The base of every interface: reference counting; the object frees itself
// at the last Release.
class IUnknown {
 public:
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

// Creates an object of a class the machine offers (CLSID_NetFwPolicy2,
// CLSID_NetFwRule with their interfaces). REGDB_E_CLASSNOTREG for other
// classes, E_NOINTERFACE for another interface, CO_E_NOTINITIALIZED without
// COM on the thread.
HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, DWORD context, const GUID& iid, void** object);

}  // namespace platform
