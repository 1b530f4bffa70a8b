#include "common/system/firewall_rule.h"

#include <string>

#include "platform/com.h"
#include "platform/firewall.h"

namespace {

// Releases an interface pointer when the scope ends.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* p) : p_(p) {}
  ~ComRef() {
    if (p_ != nullptr) p_->Release();
  }
  ComRef(ComRef&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() { return &p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A system string for one call, freed when the scope ends.
class Bstr {
 public:
  explicit Bstr(std::wstring_view text) : s_(platform::SysAllocString(std::wstring(text).c_str())) {}
  Bstr() = default;
  ~Bstr() { platform::SysFreeString(s_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return s_; }
  BSTR* put() { return &s_; }

 private:
  BSTR s_ = nullptr;
};

// Initialises multi-threaded COM for the scope: work goes on when COM is
// ready (or was already there in another mode); only a successful
// initialisation is undone.
class ComBracket {
 public:
  ComBracket() : hr_(platform::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComBracket() {
    if (SUCCEEDED(hr_)) platform::CoUninitialize();
  }
  ComBracket(const ComBracket&) = delete;
  ComBracket& operator=(const ComBracket&) = delete;
  bool ready() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT hr_;
};

ComRef<INetFwRules> GetFirewallPolicy() {
  ComRef<INetFwPolicy2> policy;
  if (FAILED(platform::CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                                        reinterpret_cast<void**>(policy.put()))) ||
      !policy) {
    return ComRef<INetFwRules>();
  }
  ComRef<INetFwRules> rules;
  if (FAILED(policy->get_Rules(rules.put()))) return ComRef<INetFwRules>();
  return rules;
}

ComRef<INetFwRule> FindFirewallRule(INetFwRules* rules, std::wstring_view name) {
  ComRef<INetFwRule> rule;
  Bstr bname(name);
  if (FAILED(rules->Item(bname.get(), rule.put()))) return ComRef<INetFwRule>();
  return rule;
}

bool RefreshFirewallRule(INetFwRule* rule, std::wstring_view path) {
  Bstr current;
  if (FAILED(rule->get_ApplicationName(current.put()))) return false;
  if (current.get() == nullptr || std::wstring_view(current.get()) != path) {
    Bstr bpath(path);
    if (FAILED(rule->put_ApplicationName(bpath.get()))) return false;
  }
  VARIANT_BOOL enabled = VARIANT_FALSE;
  if (FAILED(rule->get_Enabled(&enabled))) return false;
  if (enabled != VARIANT_FALSE) return true;
  return SUCCEEDED(rule->put_Enabled(VARIANT_TRUE));
}

void CreateFirewallRule(INetFwRules* rules, std::wstring_view name, std::wstring_view path) {
  ComRef<INetFwRule> rule;
  if (FAILED(platform::CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                                        reinterpret_cast<void**>(rule.put()))) ||
      !rule) {
    return;
  }
  Bstr bname(name);
  Bstr bpath(path);
  rule->put_Name(bname.get());
  rule->put_ApplicationName(bpath.get());
  rule->put_Action(NET_FW_ACTION_ALLOW);
  rule->put_Profiles(NET_FW_PROFILE2_ALL);
  rule->put_Enabled(VARIANT_TRUE);
  rules->Add(rule.get());
}

void DeleteFirewallRule(INetFwRules* rules, std::wstring_view name) {
  Bstr bname(name);
  rules->Remove(bname.get());
}

}  // namespace

void AddFirewallRule(std::wstring_view name, std::wstring_view application_path) {
  ComBracket com;
  if (!com.ready()) return;
  auto rules = GetFirewallPolicy();
  if (!rules) return;
  auto rule = FindFirewallRule(rules.get(), name);
  if (rule) {
    if (RefreshFirewallRule(rule.get(), application_path)) return;
    DeleteFirewallRule(rules.get(), name);
  }
  CreateFirewallRule(rules.get(), name, application_path);
}

void RemoveFirewallRule(std::wstring_view name) {
  ComBracket com;
  if (!com.ready()) return;
  auto rules = GetFirewallPolicy();
  if (!rules) return;
  auto rule = FindFirewallRule(rules.get(), name);
  if (!rule) return;
  DeleteFirewallRule(rules.get(), name);
}
