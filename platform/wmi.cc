/*
 * Emulates a WMI locator, services and query enumerator over the "wmi/namespaces" configuration,
 * where each namespace maps class names to arrays of property objects. CreateWmiObject hands out a
 * Locator. ConnectServer copies the named namespace into a Services object. ExecQuery accepts only
 * "SELECT * FROM <class>" and copies that class's objects into an Enumerator, which returns them
 * in order as ClassObjects. Names are matched without regard to case at each step. Switches under
 * "wmi/errors" make chosen steps fail, and they are read at each call.
 */
#include "platform/wmi.h"

#include <atomic>
#include <cwctype>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/text.h"

const GUID CLSID_WbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const GUID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

namespace platform {
namespace {

using json = nlohmann::json;

// The error switch `name`, or S_OK when it is not set.
HRESULT ErrorSwitch(const char* name) {
  // The setting is truncated to 32 bits and reinterpreted, so a value of 2^31 or more becomes a
  // negative HRESULT (the failure form), and the default 0 gives S_OK.
  const auto code = MachineSetting<std::int64_t>(std::string("wmi/errors/") + name, 0);
  return static_cast<HRESULT>(static_cast<std::uint32_t>(code));
}

// The member of `object` whose name equals `name` without regard to case.
const json* FindNoCase(const json& object, const std::wstring& name) {
  if (!object.is_object()) return nullptr;
  // A linear scan; when several keys differ only in case, the first one in the object's iteration
  // order wins.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualsNoCase(Utf8ToWide(it.key()), name)) return &it.value();
  }
  return nullptr;
}

class ClassObject final : public RefCounted<IWbemClassObject> {
 public:
  explicit ClassObject(json properties) : properties_(std::move(properties)) {}

  // Strings become a newly allocated BSTR that the caller clears, booleans become VT_BOOL, and
  // integers become VT_I4, truncated to 32 bits. Any other JSON value gives VT_NULL while the
  // reported type stays CIM_STRING.
  HRESULT Get(const wchar_t* name, long /*flags*/, VARIANT* value, CIMTYPE* type, long* flavor) override {
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    const json* found = FindNoCase(properties_, name);
    if (found == nullptr) return WBEM_E_NOT_FOUND;
    if (flavor != nullptr) *flavor = 0;
    VARIANT v;
    VariantInit(&v);
    CIMTYPE cim = CIM_STRING;
    if (found->is_string()) {
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocString(Utf8ToWide(found->get<std::string>()).c_str());
    } else if (found->is_boolean()) {
      v.vt = VT_BOOL;
      v.boolVal = found->get<bool>() ? VARIANT_TRUE : VARIANT_FALSE;
      cim = CIM_BOOLEAN;
    } else if (found->is_number_integer()) {
      v.vt = VT_I4;
      v.lVal = static_cast<LONG>(found->get<std::int64_t>());
      cim = CIM_SINT32;
    } else {
      v.vt = VT_NULL;
    }
    if (type != nullptr) *type = cim;
    if (value != nullptr) {
      *value = v;
    } else {
      // With no output VARIANT, the value is cleared here so that a string's BSTR is freed.
      VariantClear(&v);
    }
    return WBEM_S_NO_ERROR;
  }

 private:
  json properties_;
};

// A proxy's security blanket: switchable to fail.
class Blanket : public ComProxy {
 public:
  HRESULT SetBlanket(DWORD, DWORD, DWORD, DWORD, DWORD) override { return ErrorSwitch("proxy_blanket"); }

 protected:
  // Protected, so the object is never destroyed through a Blanket pointer.
  ~Blanket() = default;
};

class Enumerator final : public RefCounted<IEnumWbemClassObject>, public Blanket {
 public:
  explicit Enumerator(std::vector<json> objects) : objects_(std::move(objects)) {}

  HRESULT Next(long timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
    if (objects == nullptr || returned == nullptr || (timeout < 0 && timeout != WBEM_INFINITE)) {
      return WBEM_E_INVALID_PARAMETER;
    }
    *returned = 0;
    // With a "next" failure set, the failure fires once the cursor reaches "next_after". For
    // example, with 5 objects, next_after 2 and count 10, the first call returns 2 objects with
    // WBEM_S_FALSE, and the next call returns the failure with none. The cursor does not advance
    // past that point.
    const HRESULT failure = ErrorSwitch("next");
    const auto fail_after = MachineSetting<std::int64_t>("wmi/errors/next_after", 0);
    while (*returned < count) {
      if (failure != S_OK && static_cast<std::int64_t>(next_) >= fail_after) {
        return *returned > 0 ? WBEM_S_FALSE : failure;
      }
      if (next_ >= objects_.size()) break;
      // Each call wraps a fresh copy of the stored object, and the cursor only moves forward, so
      // each object is returned once.
      objects[(*returned)++] = new ClassObject(objects_[next_++]);
    }
    // A count of 0 returns WBEM_S_NO_ERROR at once, and a short batch at the end of the list gives
    // WBEM_S_FALSE.
    return *returned == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

 private:
  std::vector<json> objects_;
  std::size_t next_ = 0;
};

// "SELECT * FROM <class>" with any spacing and case; the class name, or
// empty when the query has another form.
std::wstring ClassOfQuery(const std::wstring& query) {
  std::vector<std::wstring> words;
  std::wstring word;
  for (wchar_t c : query) {
    if (std::iswspace(static_cast<wint_t>(c))) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  // Exactly four whitespace-separated words are needed. "select  *  FROM Foo" gives "Foo", while
  // "SELECT *FROM Foo" (three words) or a trailing WHERE clause gives empty.
  if (words.size() != 4 || !EqualsNoCase(words[0], L"SELECT") || words[1] != L"*" ||
      !EqualsNoCase(words[2], L"FROM")) {
    return std::wstring();
  }
  return words[3];
}

class Services final : public RefCounted<IWbemServices>, public Blanket {
 public:
  explicit Services(json classes) : classes_(std::move(classes)) {}

  HRESULT ExecQuery(BSTR language, BSTR query, long /*flags*/, IWbemContext* /*context*/,
                    IEnumWbemClassObject** result) override {
    if (result == nullptr || language == nullptr || query == nullptr) return WBEM_E_INVALID_PARAMETER;
    *result = nullptr;
    // The language and the query form are checked before the "query" error switch, so a malformed
    // query reports its own error even while the switch is set.
    if (!EqualsNoCase(language, L"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    const std::wstring class_name = ClassOfQuery(query);
    if (class_name.empty()) return WBEM_E_INVALID_QUERY;
    const HRESULT failure = ErrorSwitch("query");
    if (failure != S_OK) return failure;
    const json* objects = FindNoCase(classes_, class_name);
    if (objects == nullptr) return WBEM_E_INVALID_CLASS;
    std::vector<json> list;
    // A class whose value is not an array yields an empty enumerator, and non-object entries are
    // skipped.
    if (objects->is_array()) {
      for (const auto& object : *objects) {
        if (object.is_object()) list.push_back(object);
      }
    }
    *result = new Enumerator(std::move(list));
    return WBEM_S_NO_ERROR;
  }

 private:
  json classes_;
};

class Locator final : public RefCounted<IWbemLocator> {
 public:
  HRESULT ConnectServer(BSTR network_resource, BSTR /*user*/, BSTR /*password*/, BSTR /*locale*/,
                        long /*security_flags*/, BSTR /*authority*/, IWbemContext* /*context*/,
                        IWbemServices** services) override {
    if (services == nullptr || network_resource == nullptr) return WBEM_E_INVALID_PARAMETER;
    *services = nullptr;
    const HRESULT failure = ErrorSwitch("connect");
    if (failure != S_OK) return failure;
    auto config = MachineConfig();
    const json* namespaces = MachineValue(*config, "wmi/namespaces");
    // The network resource is looked up as a namespace key without regard to case, and its value
    // must be an object of classes.
    const json* classes = namespaces == nullptr ? nullptr : FindNoCase(*namespaces, network_resource);
    if (classes == nullptr || !classes->is_object()) return WBEM_E_INVALID_NAMESPACE;
    NoteComProxyMade();
    *services = new Services(*classes);
    return WBEM_S_NO_ERROR;
  }
};

}  // namespace

HRESULT CreateWmiObject(const GUID& clsid, const GUID& iid, void** object) {
  // The class is checked before the interface, and *object is left untouched on either failure.
  if (!(clsid == CLSID_WbemLocator)) return REGDB_E_CLASSNOTREG;
  if (!(iid == IID_IWbemLocator)) return E_NOINTERFACE;
  *object = static_cast<IWbemLocator*>(new Locator());
  return S_OK;
}

}  // namespace platform
