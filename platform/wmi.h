// WMI: the locator, a namespace's services, a query's results and the
// objects in them, over what machine.json stages:
//
//   "wmi": {
//     "namespaces": {"ROOT\\SecurityCenter2": {"AntiVirusProduct": [{"displayName": "..."}, ...]}},
//     "errors": {"connect": HRESULT, "proxy_blanket": HRESULT, "query": HRESULT,
//                "next": HRESULT, "next_after": n}
//   }
//
// Namespaces, classes and property names compare case-insensitively.
// Property values: texts (VT_BSTR), integers (VT_I4), booleans (VT_BOOL) and
// null (VT_NULL). Queries are "SELECT * FROM <class>" in "WQL". The error
// switches make ConnectServer, CoSetProxyBlanket on the services, ExecQuery
// or Next fail with their code; "next" fails once "next_after" objects
// (default 0) have been handed out by that enumerator.
//
// The namespace is another process's object: its services and enumerators
// are proxies (CoSetProxyBlanket applies), and connecting marks the process's
// default COM security as set.
#pragma once

#include "platform/com.h"

using CIMTYPE = long;
constexpr CIMTYPE CIM_SINT32 = 3;
constexpr CIMTYPE CIM_STRING = 8;
constexpr CIMTYPE CIM_BOOLEAN = 11;

constexpr long WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
constexpr long WBEM_FLAG_FORWARD_ONLY = 0x20;
constexpr long WBEM_INFINITE = -1;  // 0xFFFFFFFF

constexpr HRESULT WBEM_S_NO_ERROR = 0;
constexpr HRESULT WBEM_S_FALSE = 1;
constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001u);
constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008u);
constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010u);
constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017u);
constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018u);

extern const GUID CLSID_WbemLocator;  // {4590F811-1D3A-11D0-891F-00AA004B2E24}
extern const GUID IID_IWbemLocator;   // {DC12A687-737F-11CF-884D-00AA004B2E24}

class IWbemContext;

// One object of a query's result.
class IWbemClassObject : public IUnknown {
 public:
  // The property's value into `value` (which the caller clears); `type` and
  // `flavor` may be null. WBEM_E_NOT_FOUND for a property the object lacks.
  virtual HRESULT Get(const wchar_t* name, long flags, VARIANT* value, CIMTYPE* type, long* flavor) = 0;
};

// A query's results, handed out in order.
class IEnumWbemClassObject : public IUnknown {
 public:
  // Up to `count` objects (each to be released); WBEM_S_NO_ERROR when all
  // `count` came, WBEM_S_FALSE when fewer (none at the end). `timeout` is
  // WBEM_INFINITE or milliseconds.
  virtual HRESULT Next(long timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;
};

class IWbemServices : public IUnknown {
 public:
  virtual HRESULT ExecQuery(BSTR language, BSTR query, long flags, IWbemContext* context,
                            IEnumWbemClassObject** result) = 0;
};

class IWbemLocator : public IUnknown {
 public:
  // Connects to a namespace (as the current user when `user` is null).
  virtual HRESULT ConnectServer(BSTR network_resource, BSTR user, BSTR password, BSTR locale, long security_flags,
                                BSTR authority, IWbemContext* context, IWbemServices** services) = 0;
};

namespace platform {
// Used by CoCreateInstance.
HRESULT CreateWmiObject(const GUID& clsid, const GUID& iid, void** object);
}  // namespace platform
