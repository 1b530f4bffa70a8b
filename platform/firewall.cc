/*
 * Implements the firewall policy, rule collection and rule objects over a JSON file at the machine
 * root. Every access goes through WithStore, which locks, loads the document, runs a callback on
 * its rules array, and writes back only when the callback succeeded and reported a change. A Rule
 * with stored id 0 keeps its fields in memory; otherwise it reads or writes the stored entry with
 * that id on each call. Rules keeps no state: Item returns a view bound to a rule's id, and Add
 * copies a stand-alone rule into the store under a new id.
 */
#include "platform/firewall.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/win_error.h"

const GUID CLSID_NetFwPolicy2 = {0xE2B3C97F, 0x6AE1, 0x41AC, {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
const GUID IID_INetFwPolicy2 = {0x98325047, 0xC671, 0x4174, {0x8D, 0x81, 0xDE, 0xFC, 0xD3, 0xF0, 0x31, 0x86}};
const GUID CLSID_NetFwRule = {0x2C5BC43E, 0x3369, 0x4C33, {0xAB, 0x0C, 0xBE, 0x94, 0x69, 0x67, 0x7A, 0xF4}};
const GUID IID_INetFwRule = {0xAF230D27, 0xBABA, 0x4E42, {0xAC, 0xED, 0xF5, 0x24, 0xF2, 0x2C, 0xFC, 0xE2}};

namespace platform {
namespace {

using json = nlohmann::json;

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

std::filesystem::path StorePath() { return MachineRoot() / "firewall_rules.json"; }

// Runs `work` on the stored rules under the machine-wide lock; writes them
// back when `work` returns true and succeeded.
HRESULT WithStore(const std::function<HRESULT(json& rules, bool* changed)>& work) {
  auto path = StorePath();
  std::string lock_path = path.string() + ".lock";
  // The flock goes on a separate lock file rather than on the store, because the store is replaced
  // by rename and a lock on the old file would not cover the new one; the lock is held until
  // close.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return E_FAIL;
  // Blocks until other holders, in this or any process, release it; a call that returns without
  // the lock is retried.
  while (::flock(fd, LOCK_EX) != 0) {
  }
  json doc = json::object();
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      // Parsing without exceptions: a missing, malformed or non-object file starts from an empty
      // object, so a damaged store reads as having no rules.
      doc = json::parse(ss.str(), nullptr, false);
      if (doc.is_discarded() || !doc.is_object()) doc = json::object();
    }
  }
  if (!doc.contains("rules") || !doc["rules"].is_array()) doc["rules"] = json::array();
  bool changed = false;
  HRESULT hr = work(doc["rules"], &changed);
  if (SUCCEEDED(hr) && changed) {
    // The whole document goes to a temporary file that is then renamed over the store, so no
    // reader sees a half-written file; a failed write or rename yields E_FAIL.
    auto tmp = path;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << doc.dump(2);
      if (!out) hr = E_FAIL;
    }
    std::error_code ec;
    if (SUCCEEDED(hr)) std::filesystem::rename(tmp, path, ec);
    if (ec) hr = E_FAIL;
  }
  ::close(fd);
  return hr;
}

// A rule without a string name never matches; the comparison ignores case.
bool SameName(const json& rule, const std::wstring& name) {
  auto it = rule.find("name");
  return it != rule.end() && it->is_string() && EqualsNoCase(Utf8ToWide(it->get<std::string>()), name);
}

json NewRule() {
  return json{{"action", NET_FW_ACTION_ALLOW}, {"direction", NET_FW_RULE_DIR_IN}, {"enabled", false},
              {"profiles", NET_FW_PROFILE2_ALL}, {"protocol", 256}};
}

// One more than the largest unsigned id, or 1 when there is none: ids 3 and 7 give 8.
std::uint64_t NextId(const json& rules) {
  std::uint64_t id = 1;
  for (const auto& r : rules) {
    if (r.contains("id") && r["id"].is_number_unsigned()) id = std::max<std::uint64_t>(id, r["id"].get<std::uint64_t>() + 1);
  }
  return id;
}

// Gives every stored rule its own id so that views can follow it (staged
// rules may come without one, or with one given twice).
void NumberRules(json& rules, bool* changed) {
  // NextId scans the whole array, so a replacement id is above every id present, even ones later
  // in the loop. Example: ids 2, 2 and none become 2, 3 and 4. An id of 0 is also replaced, since
  // 0 marks a stand-alone rule.
  std::set<std::uint64_t> seen;
  for (auto& r : rules) {
    if (!r.is_object()) continue;
    if (!r.contains("id") || !r["id"].is_number_unsigned() || r["id"].get<std::uint64_t>() == 0 ||
        !seen.insert(r["id"].get<std::uint64_t>()).second) {
      r["id"] = NextId(rules);
      seen.insert(r["id"].get<std::uint64_t>());
      *changed = true;
    }
  }
}

class Rule : public RefCounted<INetFwRule> {
 public:
  // A stand-alone rule (stored_id 0) or a view of a stored rule.
  explicit Rule(std::uint64_t stored_id = 0) : stored_id_(stored_id), data_(NewRule()) {}

  HRESULT get_Name(BSTR* name) override { return GetText("name", name); }
  HRESULT put_Name(BSTR name) override {
    if (name == nullptr || *name == 0) return E_INVALIDARG;
    return Put("name", WideToUtf8(name));
  }
  HRESULT get_ApplicationName(BSTR* path) override { return GetText("application_name", path); }
  HRESULT put_ApplicationName(BSTR path) override {
    // A null path erases the key, after which get_ApplicationName gives a null BSTR.
    return Put("application_name", path == nullptr ? json() : json(WideToUtf8(path)));
  }
  HRESULT get_Action(NET_FW_ACTION* action) override { return GetNumber("action", action); }
  HRESULT put_Action(NET_FW_ACTION action) override {
    if (action != NET_FW_ACTION_ALLOW && action != NET_FW_ACTION_BLOCK) return E_INVALIDARG;
    return Put("action", action);
  }
  HRESULT get_Profiles(long* profiles) override { return GetNumber("profiles", profiles); }
  HRESULT put_Profiles(long profiles) override {
    if (profiles == 0) return E_INVALIDARG;
    return Put("profiles", profiles);
  }
  HRESULT get_Enabled(VARIANT_BOOL* enabled) override {
    if (enabled == nullptr) return E_POINTER;
    json r;
    HRESULT hr = Read(&r);
    if (SUCCEEDED(hr)) *enabled = r.value("enabled", false) ? VARIANT_TRUE : VARIANT_FALSE;
    return hr;
  }
  HRESULT put_Enabled(VARIANT_BOOL enabled) override { return Put("enabled", enabled != VARIANT_FALSE); }
  HRESULT get_Direction(NET_FW_RULE_DIRECTION* direction) override { return GetNumber("direction", direction); }

  const json& data() const { return data_; }

 private:
  // A view reads its entry afresh under the store lock on each call, so changes made by other
  // handles or processes show at once.
  HRESULT Read(json* out) {
    if (stored_id_ == 0) {
      *out = data_;
      return S_OK;
    }
    return WithStore([&](json& rules, bool*) -> HRESULT {
      for (const auto& r : rules) {
        if (r.is_object() && r.value("id", std::uint64_t{0}) == stored_id_) {
          *out = r;
          return S_OK;
        }
      }
      return kNotFound;
    });
  }

  HRESULT Put(const char* key, const json& value) {
    if (stored_id_ == 0) {
      if (value.is_null()) {
        data_.erase(key);
      } else {
        data_[key] = value;
      }
      return S_OK;
    }
    // Only views need elevation and respect "locked"; a stand-alone rule can be edited freely
    // until it is added.
    if (!IsProcessElevated()) return E_ACCESSDENIED;
    return WithStore([&](json& rules, bool* changed) -> HRESULT {
      for (auto& r : rules) {
        if (!r.is_object() || r.value("id", std::uint64_t{0}) != stored_id_) continue;
        if (r.value("locked", false)) return E_ACCESSDENIED;
        if (value.is_null()) {
          r.erase(key);
        } else {
          r[key] = value;
        }
        *changed = true;
        return S_OK;
      }
      return kNotFound;
    });
  }

  HRESULT GetText(const char* key, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    json r;
    HRESULT hr = Read(&r);
    if (FAILED(hr)) return hr;
    auto it = r.find(key);
    if (it != r.end() && it->is_string()) *out = SysAllocString(Utf8ToWide(it->get<std::string>()).c_str());
    return S_OK;
  }

  template <typename T>
  HRESULT GetNumber(const char* key, T* out) {
    if (out == nullptr) return E_POINTER;
    json r;
    HRESULT hr = Read(&r);
    if (FAILED(hr)) return hr;
    auto it = r.find(key);
    *out = (it != r.end() && it->is_number()) ? it->get<T>() : T{};
    return S_OK;
  }

  std::uint64_t stored_id_;
  json data_;
};

class Rules : public RefCounted<INetFwRules> {
 public:
  HRESULT get_Count(long* count) override {
    if (count == nullptr) return E_POINTER;
    return WithStore([&](json& rules, bool*) -> HRESULT {
      *count = static_cast<long>(rules.size());
      return S_OK;
    });
  }

  HRESULT Add(INetFwRule* rule) override {
    if (rule == nullptr) return E_POINTER;
    BSTR name = nullptr;
    HRESULT hr = rule->get_Name(&name);
    bool has_name = SUCCEEDED(hr) && name != nullptr && *name != 0;
    SysFreeString(name);
    if (!has_name) return E_INVALIDARG;
    // The fields are copied from the concrete object's JSON, so an INetFwRule implemented
    // elsewhere fails with E_INVALIDARG.
    auto* own = dynamic_cast<Rule*>(rule);
    if (own == nullptr) return E_INVALIDARG;
    if (!IsProcessElevated()) return E_ACCESSDENIED;
    json copy = own->data();
    return WithStore([&](json& rules, bool* changed) -> HRESULT {
      // Existing rules are numbered first so the new id is above every stored one. "locked" is
      // dropped so the added rule can be changed later. The store keeps a copy, so later puts on
      // the stand-alone rule do not reach it.
      NumberRules(rules, changed);
      copy["id"] = NextId(rules);
      copy.erase("locked");
      rules.push_back(copy);
      *changed = true;
      return S_OK;
    });
  }

  HRESULT Remove(BSTR name) override {
    if (name == nullptr) return E_INVALIDARG;
    if (!IsProcessElevated()) return E_ACCESSDENIED;
    std::wstring wanted(name);
    return WithStore([&](json& rules, bool* changed) -> HRESULT {
      // Locked rules are removed like any other; when nothing matches, `changed` stays false and
      // nothing is written.
      json kept = json::array();
      for (auto& r : rules) {
        if (SameName(r, wanted)) {
          *changed = true;
        } else {
          kept.push_back(std::move(r));
        }
      }
      rules = std::move(kept);
      return S_OK;
    });
  }

  HRESULT Item(BSTR name, INetFwRule** rule) override {
    if (rule == nullptr) return E_POINTER;
    *rule = nullptr;
    if (name == nullptr) return E_INVALIDARG;
    std::wstring wanted(name);
    std::uint64_t id = 0;
    HRESULT hr = WithStore([&](json& rules, bool* changed) -> HRESULT {
      // Numbering here may store ids for staged rules, so the returned view's id stays valid; Item
      // can therefore write without elevation.
      NumberRules(rules, changed);
      for (const auto& r : rules) {
        if (SameName(r, wanted)) {
          id = r["id"].get<std::uint64_t>();
          return S_OK;
        }
      }
      return kNotFound;
    });
    if (FAILED(hr)) return hr;
    *rule = new Rule(id);
    return S_OK;
  }
};

class Policy : public RefCounted<INetFwPolicy2> {
 public:
  HRESULT get_Rules(INetFwRules** rules) override {
    if (rules == nullptr) return E_POINTER;
    *rules = new Rules();
    return S_OK;
  }
};

}  // namespace

HRESULT CreateFirewallObject(const GUID& clsid, const GUID& iid, void** object) {
  if (clsid == CLSID_NetFwPolicy2) {
    if (!(iid == IID_INetFwPolicy2)) return E_NOINTERFACE;
    // A nonzero setting fails creation with that code; the value is cut to 32 bits, so an unsigned
    // HRESULT keeps its bit pattern.
    auto error = MachineSetting<std::int64_t>("firewall/policy_error", 0);
    if (error != 0) return static_cast<HRESULT>(static_cast<std::uint32_t>(error));
    *object = static_cast<INetFwPolicy2*>(new Policy());
    return S_OK;
  }
  if (clsid == CLSID_NetFwRule) {
    if (!(iid == IID_INetFwRule)) return E_NOINTERFACE;
    *object = static_cast<INetFwRule*>(new Rule());
    return S_OK;
  }
  return REGDB_E_CLASSNOTREG;
}

}  // namespace platform
