/*
 * Tests the platform COM and WMI functions against WMI data staged in the test machine's JSON.
 * SetUp initializes COM as multithreaded and stages three AntiVirusProduct objects. The fixture's
 * Connect, Query and Names helpers walk from locator to services to enumerator, and each interface
 * is kept in a member that TearDown releases before CoUninitialize. The tests cover property types
 * and batched enumeration, error codes for bad namespaces, queries, classes and interfaces, and
 * failures switched on per step through a "wmi" "errors" entry. They also check the
 * once-per-process rule of CoInitializeSecurity in death-test subprocesses.
 */
#include "platform/wmi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/firewall.h"
#include "tests/support/temp_machine.h"

namespace {

using nlohmann::json;

// A BSTR for one call.
struct Text {
  // The BSTR is allocated here and freed in the destructor, so it must outlive the call that reads
  // `bstr`.
  explicit Text(const wchar_t* text) : bstr(platform::SysAllocString(text)) {}
  ~Text() { platform::SysFreeString(bstr); }
  BSTR bstr;
};

class WmiTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    // Every test needs COM on this thread, so a failure here stops the test before any WMI call is
    // made.
    ASSERT_EQ(platform::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    machine_.Update([](json& j) {
      // The first object carries a string, an integer, a boolean and a null property. The second
      // and third carry only displayName, and the second's name is non-ASCII so a round trip of it
      // can be checked.
      j["wmi"]["namespaces"]["ROOT\\SecurityCenter2"]["AntiVirusProduct"] = json::array(
          {{{"displayName", "First AV"}, {"productState", 266240}, {"enabled", true}, {"path", nullptr}},
           {{"displayName", "第二"}},
           {{"displayName", "Third"}}});
    });
  }
  // The interfaces are released in reverse order of creation, and COM is uninitialized only after
  // all of them.
  void TearDown() override {
    if (enumerator_) enumerator_->Release();
    if (services_) services_->Release();
    if (locator_) locator_->Release();
    platform::CoUninitialize();
  }

  // The default namespace is in lowercase while the staged key is "ROOT\\SecurityCenter2", so a
  // successful connect shows that namespace names match regardless of case. The locator is stored
  // in locator_ even when ConnectServer then fails.
  HRESULT Connect(const wchar_t* name_space = L"root\\securitycenter2") {
    HRESULT hr = platform::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                            reinterpret_cast<void**>(&locator_));
    if (FAILED(hr)) return hr;
    Text ns(name_space);
    return locator_->ConnectServer(ns.bstr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services_);
  }
  // The enumerator lands in enumerator_. A failing query leaves it null, which FailsAsWmiFails
  // checks.
  HRESULT Query(const wchar_t* language, const wchar_t* query) {
    Text l(language), q(query);
    return services_->ExecQuery(l.bstr, q.bstr, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                &enumerator_);
  }
  // The display names the enumerator hands out one at a time, and the
  // failure that ended it (S_OK at a normal end).
  std::vector<std::wstring> Names(HRESULT* end) {
    std::vector<std::wstring> names;
    for (;;) {
      IWbemClassObject* object = nullptr;
      ULONG returned = 0;
      // Next asks for one object at a time and waits indefinitely. WBEM_S_FALSE with 0 returned is
      // the normal end, which is reported as S_OK. A failed HRESULT, such as the one the "next"
      // switch injects, is passed out through `end` together with the names gathered so far.
      HRESULT hr = enumerator_->Next(WBEM_INFINITE, 1, &object, &returned);
      if (FAILED(hr) || returned == 0) {
        *end = FAILED(hr) ? hr : S_OK;
        return names;
      }
      VARIANT v;
      platform::VariantInit(&v);
      EXPECT_EQ(object->Get(L"displayName", 0, &v, nullptr, nullptr), WBEM_S_NO_ERROR);
      EXPECT_EQ(v.vt, VT_BSTR);
      // The length comes from SysStringLen, so the whole BSTR is copied.
      names.emplace_back(v.bstrVal, platform::SysStringLen(v.bstrVal));
      platform::VariantClear(&v);
      object->Release();
    }
  }

  IWbemLocator* locator_ = nullptr;
  IWbemServices* services_ = nullptr;
  IEnumWbemClassObject* enumerator_ = nullptr;
};

TEST_F(WmiTest, ListsTheStagedObjectsWithTheirProperties) {
  ASSERT_EQ(Connect(), WBEM_S_NO_ERROR);
  // services_ is a proxy, so setting its blanket succeeds.
  ASSERT_EQ(platform::CoSetProxyBlanket(services_, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                        RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
            S_OK);
  // The query has extra spaces and a lowercase class name and still matches AntiVirusProduct.
  ASSERT_EQ(Query(L"WQL", L"select  *  from antivirusproduct"), WBEM_S_NO_ERROR);

  // Two asked, two given; then one of the one asked for; then the end.
  IWbemClassObject* objects[2] = {};
  ULONG returned = 0;
  // Two of the three objects are asked for and both are given, so the call returns
  // WBEM_S_NO_ERROR.
  ASSERT_EQ(enumerator_->Next(WBEM_INFINITE, 2, objects, &returned), WBEM_S_NO_ERROR);
  ASSERT_EQ(returned, 2u);
  VARIANT v;
  platform::VariantInit(&v);
  CIMTYPE type = 0;
  // "DisplayName" differs in case from the staged "displayName" and still matches; the reported
  // CIM type is CIM_STRING.
  EXPECT_EQ(objects[0]->Get(L"DisplayName", 0, &v, &type, nullptr), WBEM_S_NO_ERROR);
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(std::wstring(v.bstrVal), L"First AV");
  EXPECT_EQ(type, CIM_STRING);
  platform::VariantClear(&v);
  // VariantClear resets the VARIANT to VT_EMPTY, so the same `v` can be reused for the next Get.
  EXPECT_EQ(v.vt, VT_EMPTY);
  // A JSON integer comes back as VT_I4 and a JSON boolean as VT_BOOL with VARIANT_TRUE.
  EXPECT_EQ(objects[0]->Get(L"productState", 0, &v, &type, nullptr), WBEM_S_NO_ERROR);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 266240);
  EXPECT_EQ(objects[0]->Get(L"enabled", 0, &v, nullptr, nullptr), WBEM_S_NO_ERROR);
  EXPECT_EQ(v.vt, VT_BOOL);
  EXPECT_EQ(v.boolVal, VARIANT_TRUE);
  EXPECT_EQ(objects[0]->Get(L"path", 0, &v, nullptr, nullptr), WBEM_S_NO_ERROR);
  // A JSON null comes back as VT_NULL and not as a failure.
  EXPECT_EQ(v.vt, VT_NULL);
  // The second object has no productState, so Get returns WBEM_E_NOT_FOUND; a null property name
  // is rejected as an invalid parameter.
  EXPECT_EQ(objects[1]->Get(L"productState", 0, &v, nullptr, nullptr), WBEM_E_NOT_FOUND);
  EXPECT_EQ(objects[1]->Get(nullptr, 0, &v, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(objects[1]->Get(L"displayName", 0, &v, nullptr, nullptr), WBEM_S_NO_ERROR);
  EXPECT_EQ(std::wstring(v.bstrVal), L"第二");
  platform::VariantClear(&v);
  objects[0]->Release();
  objects[1]->Release();

  // Only one object is left, so asking for two returns WBEM_S_FALSE with 1 returned.
  ASSERT_EQ(enumerator_->Next(WBEM_INFINITE, 2, objects, &returned), WBEM_S_FALSE);
  ASSERT_EQ(returned, 1u);
  objects[0]->Release();
  // Once the enumeration is exhausted, Next keeps returning WBEM_S_FALSE with 0 objects, even with
  // a timeout of 0.
  EXPECT_EQ(enumerator_->Next(0, 1, objects, &returned), WBEM_S_FALSE);
  EXPECT_EQ(returned, 0u);
  // WBEM_INFINITE is -1 as a signed timeout; any other negative timeout such as -5 is rejected.
  EXPECT_EQ(enumerator_->Next(-5, 1, objects, &returned), WBEM_E_INVALID_PARAMETER);
}

TEST_F(WmiTest, FailsAsWmiFails) {
  // Wrong interface, no COM on the thread.
  void* object = nullptr;
  // The locator class does not offer the firewall policy interface, so creation fails with
  // E_NOINTERFACE.
  EXPECT_EQ(platform::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2, &object),
            E_NOINTERFACE);
  HRESULT without_com = S_OK;
  // The new thread never calls CoInitializeEx, so the same creation fails there with
  // CO_E_NOTINITIALIZED. The join finishes before the captured result is checked.
  std::thread([&] {
    without_com =
        platform::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &object);
  }).join();
  EXPECT_EQ(without_com, CO_E_NOTINITIALIZED);

  // An unknown namespace fails the connect and leaves services_ null while locator_ stays set.
  EXPECT_EQ(Connect(L"ROOT\\Nowhere"), WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(services_, nullptr);
  ASSERT_EQ(locator_->ConnectServer(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services_),
            WBEM_E_INVALID_PARAMETER);
  // locator_ is released and cleared before Connect stores a new locator in it.
  locator_->Release();
  locator_ = nullptr;
  ASSERT_EQ(Connect(), WBEM_S_NO_ERROR);

  struct Case {
    const wchar_t* language;
    const wchar_t* query;
    HRESULT result;
  };
  // The only accepted form in these cases is WQL "SELECT *" on a staged class. A language other
  // than WQL, a named property list, a missing class name or an unstaged class each fail with the
  // error listed.
  const std::vector<Case> cases = {
      {L"SQL", L"SELECT * FROM AntiVirusProduct", WBEM_E_INVALID_QUERY_TYPE},
      {L"WQL", L"SELECT displayName FROM AntiVirusProduct", WBEM_E_INVALID_QUERY},
      {L"WQL", L"SELECT * FROM", WBEM_E_INVALID_QUERY},
      {L"WQL", L"SELECT * FROM FirewallProduct", WBEM_E_INVALID_CLASS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Query(c.language, c.query), c.result) << c.query;
    EXPECT_EQ(enumerator_, nullptr);
  }

  // Only proxies take a blanket.
  INetFwPolicy2* policy = nullptr;
  // The firewall policy object is created directly and is not a proxy, so CoSetProxyBlanket on it
  // fails with E_NOINTERFACE, while a null object fails with E_INVALIDARG.
  ASSERT_EQ(platform::CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                                       reinterpret_cast<void**>(&policy)),
            S_OK);
  EXPECT_EQ(platform::CoSetProxyBlanket(policy, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                        RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
            E_NOINTERFACE);
  policy->Release();
  EXPECT_EQ(platform::CoSetProxyBlanket(nullptr, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                        RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
            E_INVALIDARG);
}

TEST_F(WmiTest, SwitchesMakeEachStepFail) {
  struct Case {
    const char* key;
    std::int64_t after;  // next_after, for "next"
    std::vector<std::wstring> names;
    HRESULT end;
  };
  const HRESULT kFailed = WBEM_E_FAILED;
  // Each key makes its step fail with kFailed. For "next", `after` is the number of objects handed
  // out before the failure. With 0 no names come out, with 2 the first two names come out, and
  // with 5 the failure lies beyond the three objects, so enumeration ends normally with S_OK.
  const std::vector<Case> cases = {
      {"connect", 0, {}, kFailed},
      {"proxy_blanket", 0, {}, kFailed},
      {"query", 0, {}, kFailed},
      {"next", 0, {}, kFailed},
      {"next", 2, {L"First AV", L"第二"}, kFailed},
      {"next", 5, {L"First AV", L"第二", L"Third"}, S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " after " + std::to_string(c.after));
    machine_.Update([&c](json& j) {
      // HRESULT failure codes are negative as signed values, so the code is stored as an unsigned
      // 32-bit number.
      j["wmi"]["errors"] = {{c.key, static_cast<std::uint32_t>(kFailed)}, {"next_after", c.after}};
    });
    // All three interfaces are released and cleared before each case, so Connect starts fresh and
    // TearDown never releases one twice.
    for (auto** p : {reinterpret_cast<IUnknown**>(&enumerator_), reinterpret_cast<IUnknown**>(&services_),
                     reinterpret_cast<IUnknown**>(&locator_)}) {
      if (*p) (*p)->Release();
      *p = nullptr;
    }
    HRESULT hr = Connect();
    // Each step is checked against the case's key, and `continue` skips the steps after the one
    // made to fail.
    if (std::string(c.key) == "connect") {
      EXPECT_EQ(hr, kFailed);
      continue;
    }
    ASSERT_EQ(hr, WBEM_S_NO_ERROR);
    hr = platform::CoSetProxyBlanket(services_, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                     RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (std::string(c.key) == "proxy_blanket") {
      EXPECT_EQ(hr, kFailed);
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    hr = Query(L"WQL", L"SELECT * FROM AntiVirusProduct");
    if (std::string(c.key) == "query") {
      EXPECT_EQ(hr, kFailed);
      continue;
    }
    ASSERT_EQ(hr, WBEM_S_NO_ERROR);
    HRESULT end = S_OK;
    EXPECT_EQ(Names(&end), c.names);
    EXPECT_EQ(end, c.end);
  }
}

// The process's COM security is set once; each scenario runs in a fresh
// process of its own.
TEST(ComSecurity, IsSetOncePerProcess) {
  // The threadsafe style runs each EXPECT_EXIT block in a freshly executed process, so every block
  // starts with the process's COM security not yet set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto init = [] {
    // This uses the default authentication level and impersonation, and -1 services so that COM
    // chooses them.
    return platform::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                          RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  };
  // Exit code: 0 when every answer was as expected, else the failing step.
  EXPECT_EXIT(
      {
        testsupport::TempMachine machine;
        if (init() != CO_E_NOTINITIALIZED) std::exit(1);
        platform::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (init() != S_OK) std::exit(2);
        if (init() != RPC_E_TOO_LATE) std::exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The first proxy sets it implicitly.
  EXPECT_EXIT(
      {
        testsupport::TempMachine machine;
        machine.Update([](json& j) { j["wmi"]["namespaces"]["ROOT\\cimv2"] = json::object(); });
        platform::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IWbemLocator* locator = nullptr;
        IWbemServices* services = nullptr;
        platform::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                   reinterpret_cast<void**>(&locator));
        Text ns(L"ROOT\\CIMV2");
        if (locator->ConnectServer(ns.bstr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services) != S_OK) {
          // Exit 1 marks a failed connect. Otherwise the proxy that ConnectServer produced has
          // already set the security, so the explicit call afterwards must return RPC_E_TOO_LATE.
          std::exit(1);
        }
        if (init() != RPC_E_TOO_LATE) std::exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // A machine switch fails it.
  EXPECT_EXIT(
      {
        testsupport::TempMachine machine;
        machine.Update([](json& j) { j["com"]["security_error"] = 0x80070005u; });
        platform::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (init() != E_ACCESSDENIED) std::exit(1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
