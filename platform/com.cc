/*
 * Implements a per-thread COM apartment counter, length-prefixed system strings, VARIANT helpers
 * and process security state, and routes CoCreateInstance to the firewall, WMI or shell-link
 * factory by class id. The apartment is thread_local, so initializing one thread does not let
 * another create objects. security_set is process-wide and flips once, either through a successful
 * CoInitializeSecurity or through NoteComProxyMade.
 */
#include "platform/com.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/firewall.h"
#include "platform/machine.h"
#include "platform/shell_link.h"
#include "platform/wmi.h"

// Compares field by field, with Data4 compared as raw bytes.
bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof(a.Data4)) == 0;
}

namespace platform {
namespace {

// count is the number of unmatched successful CoInitializeEx calls on the thread; mode is the
// apartment bit they all share.
struct Apartment {
  int count = 0;
  DWORD mode = 0;
};
thread_local Apartment apartment;
std::atomic<bool> security_set{false};

}  // namespace

HRESULT CoInitializeEx(void* reserved, DWORD coinit) {
  if (reserved != nullptr) return E_INVALIDARG;
  // Only the apartment-threaded bit decides the mode; other flags do not change it.
  DWORD mode = coinit & COINIT_APARTMENTTHREADED;
  if (apartment.count > 0) {
    // A mismatched mode returns without counting, so no CoUninitialize is owed for it.
    if (apartment.mode != mode) return RPC_E_CHANGED_MODE;
    ++apartment.count;
    return S_FALSE;
  }
  apartment.mode = mode;
  apartment.count = 1;
  return S_OK;
}

void CoUninitialize() {
  // The mode is left as it is; the next first CoInitializeEx overwrites it.
  if (apartment.count > 0) --apartment.count;
}

BSTR SysAllocString(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  std::size_t n = std::wcslen(text);
  // One allocation holds an 8-byte length, then the text with its terminator, and the returned
  // pointer skips the length: L"ab" takes 8 + 3*sizeof(wchar_t) bytes.
  auto* block = static_cast<unsigned char*>(std::malloc(sizeof(std::uint64_t) + (n + 1) * sizeof(wchar_t)));
  if (block == nullptr) return nullptr;
  std::uint64_t len = n;
  std::memcpy(block, &len, sizeof(len));
  auto* out = reinterpret_cast<wchar_t*>(block + sizeof(std::uint64_t));
  std::wmemcpy(out, text, n + 1);
  return out;
}

void SysFreeString(BSTR text) {
  if (text == nullptr) return;
  // Steps back over the length prefix to reach the pointer that malloc returned.
  std::free(reinterpret_cast<unsigned char*>(text) - sizeof(std::uint64_t));
}

UINT SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  std::uint64_t len = 0;
  // Read with memcpy because the prefix is only as aligned as the string pointer; a length beyond
  // UINT's range is truncated.
  std::memcpy(&len, reinterpret_cast<unsigned char*>(text) - sizeof(std::uint64_t), sizeof(len));
  return static_cast<UINT>(len);
}

HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, DWORD context, const GUID& iid, void** object) {
  // Cleared first, so every failure below leaves the out pointer null.
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if (apartment.count == 0) return CO_E_NOTINITIALIZED;
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  if (clsid == CLSID_NetFwPolicy2 || clsid == CLSID_NetFwRule) return CreateFirewallObject(clsid, iid, object);
  if (clsid == CLSID_WbemLocator) return CreateWmiObject(clsid, iid, object);
  if (clsid == CLSID_ShellLink) return CreateShellLinkObject(iid, object);
  return REGDB_E_CLASSNOTREG;
}

void VariantInit(VARIANT* value) {
  if (value == nullptr) return;
  value->vt = VT_EMPTY;
  value->bstrVal = nullptr;
}

HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  VariantInit(value);
  return S_OK;
}

HRESULT CoInitializeSecurity(void* /*security_descriptor*/, LONG auth_service_count, void* auth_services,
                             void* /*reserved1*/, DWORD /*authn_level*/, DWORD /*imp_level*/, void* /*auth_list*/,
                             DWORD /*capabilities*/, void* /*reserved3*/) {
  // A count below -1, or a positive count with no list, is rejected before the thread or the
  // settings are consulted.
  if (auth_service_count < -1 || (auth_service_count > 0 && auth_services == nullptr)) return E_INVALIDARG;
  if (apartment.count == 0) return CO_E_NOTINITIALIZED;
  const auto code = MachineSetting<std::int64_t>("com/security_error", 0);
  // The setting is read as a 64-bit number and narrowed through 32 bits, so 0x80070005 stored as a
  // positive number becomes the negative HRESULT.
  if (code != 0) return static_cast<HRESULT>(static_cast<std::uint32_t>(code));
  // Only the first call that reaches here succeeds; a configured failure above does not mark
  // security as set.
  if (security_set.exchange(true)) return RPC_E_TOO_LATE;
  return S_OK;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authn_service, DWORD authz_service, wchar_t* /*server_principal*/,
                          DWORD authn_level, DWORD imp_level, void* /*auth_info*/, DWORD capabilities) {
  if (proxy == nullptr) return E_INVALIDARG;
  // Cross-casts from IUnknown, so only objects that also derive from ComProxy qualify.
  auto* blanket = dynamic_cast<ComProxy*>(proxy);
  if (blanket == nullptr) return E_NOINTERFACE;
  return blanket->SetBlanket(authn_service, authz_service, authn_level, imp_level, capabilities);
}

// After this, CoInitializeSecurity returns RPC_E_TOO_LATE.
void NoteComProxyMade() { security_set.store(true); }

}  // namespace platform
