/*
 * Works out which of the table's security products Windows Security Center lists, and keeps the
 * result in the registry. Only a process whose module name contains the store client's name
 * computes it: GetSecuritySoftwareType starts ComputeSecuritySoftwareType once on a detached
 * thread. That thread runs the WMI query, sums the product values and writes the sum under the
 * product key. Every process reads the stored value and keeps the first one it finds in
 * g_cached_type until ForgetSecuritySoftwareType clears it.
 */
#include "common/probes/security_software.h"

#include <atomic>
#include <cwctype>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/scoped_handle.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/system/module_files.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/wmi.h"

namespace {

constexpr wchar_t kValueName[] = L"SecuritySoftwareType";
constexpr wchar_t kStoreClientName[] = L"VeltrisStore.exe";

// Each value is a distinct power of ten, so a sum holds one decimal digit per product; since each
// product counts once, every digit is 0 or 1.
const std::unordered_map<std::wstring, std::int32_t> kProducts = {
    {L"守岚卫士", 1}, {L"Pyxa", 10}, {L"金山", 100}, {L"瑞星", 1000}, {L"火绒", 10000},
};

// Written by whichever reporting thread reads the registry first.
std::atomic<std::int32_t> g_cached_type{-1};

// Needs COM initialized on the calling thread; a failing step returns with whatever names were
// appended so far.
void QueryWithCom(std::vector<std::wstring>& names) {
  HRESULT hr = platform::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                              RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  if (FAILED(hr)) return;
  ScopedCom<IWbemLocator> locator;
  hr = platform::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(locator.receive()));
  if (FAILED(hr) || !locator) return;
  ScopedCom<IWbemServices> services;
  hr = locator->ConnectServer(MakeBstr(L"ROOT\\SecurityCenter2").get(), nullptr, nullptr, nullptr, 0, nullptr,
                              nullptr, services.receive());
  if (FAILED(hr) || !services) return;
  hr = platform::CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                   RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) return;
  ScopedCom<IEnumWbemClassObject> results;
  hr = services->ExecQuery(MakeBstr(L"WQL").get(), MakeBstr(L"SELECT * FROM AntiVirusProduct").get(),
                           WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, results.receive());
  if (FAILED(hr) || !results) return;
  for (;;) {
    ScopedCom<IWbemClassObject> object;
    ULONG returned = 0;
    // Fetches one object at a time, waiting as long as it takes; zero returned objects ends the
    // enumeration.
    hr = results->Next(WBEM_INFINITE, 1, object.receive(), &returned);
    if (FAILED(hr) || returned == 0) return;
    VARIANT value;
    platform::VariantInit(&value);
    // Only a non-empty string name is kept; the wstring copies the text, so clearing the variant
    // afterwards does not touch the list.
    if (SUCCEEDED(object->Get(L"displayName", 0, &value, nullptr, nullptr)) && value.vt == VT_BSTR &&
        value.bstrVal != nullptr && platform::SysStringLen(value.bstrVal) > 0) {
      names.emplace_back(value.bstrVal, platform::SysStringLen(value.bstrVal));
    }
    platform::VariantClear(&value);
  }
}

}  // namespace

bool ContainsNoCase(std::wstring_view text, std::wstring_view part) {
  std::wstring lower_text(text);
  std::wstring lower_part(part);
  for (wchar_t& c : lower_text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  for (wchar_t& c : lower_part) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return lower_text.find(lower_part) != std::wstring::npos;
}

void QueryAntivirusProducts(std::vector<std::wstring>& names) {
  // COM is initialized multithreaded for this query and released right after; when initialization
  // fails, nothing is queried and nothing is released.
  if (FAILED(platform::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
  QueryWithCom(names);
  platform::CoUninitialize();
}

std::int32_t SecuritySoftwareTypeOf(const std::vector<std::wstring>& display_names) {
  std::int32_t sum = 0;
  std::set<std::int32_t> counted;
  for (const std::wstring& display_name : display_names) {
    for (const auto& [product, value] : kProducts) {
      if (display_name.find(product) == std::wstring::npos) continue;
      // The map's iteration order decides which product a name matching several counts toward.
      // Example: two names containing the product worth 10 and one containing the product worth 1
      // give 11, not 21.
      if (counted.insert(value).second) sum += value;
      break;
    }
  }
  return sum;
}

void ComputeSecuritySoftwareType() {
  std::vector<std::wstring> names;
  QueryAntivirusProducts(names);
  const std::int32_t sum = SecuritySoftwareTypeOf(names);
  // Zero is written too, so a later GetSecuritySoftwareType finds a stored value and caches it.
  RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().product_key(), kValueName, static_cast<std::uint64_t>(sum));
}

std::int32_t GetSecuritySoftwareType() {
  const std::int32_t cached = g_cached_type.load();
  if (cached != -1) return cached;
  if (ContainsNoCase(GetModuleLeafName(), kStoreClientName)) {
    static std::once_flag started;
    // The static once_flag stays set after ForgetSecuritySoftwareType, so the computing thread
    // starts at most once per process.
    std::call_once(started, [] { std::thread(ComputeSecuritySoftwareType).detach(); });
  }
  const std::wstring key = MultiInst::Instance().product_key();
  // Nothing stored gives 0 without caching it, so a later call can still read what the computing
  // thread writes.
  if (!RegHasQword(key, kValueName)) return 0;
  const auto type = static_cast<std::int32_t>(RegReadQword(HKEY_LOCAL_MACHINE, key, kValueName, 0));
  g_cached_type.store(type);
  return type;
}

void ForgetSecuritySoftwareType() { g_cached_type.store(-1); }
