/*
 * Manages Windows Firewall allow rules through the COM firewall policy object. Each public call
 * initialises COM for its own scope, fetches the rule collection and looks the rule up by name.
 * AddFirewallRule keeps an existing rule when its path and enabled state can be brought up to
 * date, and otherwise deletes and recreates it. ProgramFirewallRule pairs such a rule with open
 * handles on the program's file and folders, and removes the rule before letting them go.
 */
#include "common/system/firewall_rule.h"

#include <string>

#include "base/logger.h"
#include "base/scoped_handle.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/firewall.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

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

ScopedCom<INetFwRules> GetFirewallPolicy() {
  ScopedCom<INetFwPolicy2> policy;
  // A success code that comes with a null object is also treated as failure.
  if (FAILED(platform::CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                                        reinterpret_cast<void**>(policy.receive()))) ||
      !policy) {
    return ScopedCom<INetFwRules>();
  }
  ScopedCom<INetFwRules> rules;
  if (FAILED(policy->get_Rules(rules.receive()))) return ScopedCom<INetFwRules>();
  return rules;
}

ScopedCom<INetFwRule> FindFirewallRule(INetFwRules* rules, std::wstring_view name) {
  ScopedCom<INetFwRule> rule;
  if (FAILED(rules->Item(MakeBstr(name).get(), rule.receive()))) return ScopedCom<INetFwRule>();
  return rule;
}

bool RefreshFirewallRule(INetFwRule* rule, std::wstring_view path) {
  ScopedBstr current;
  if (FAILED(rule->get_ApplicationName(current.receive()))) return false;
  // A rule with no application name counts as different and is given the path.
  if (current.get() == nullptr || std::wstring_view(current.get()) != path) {
    if (FAILED(rule->put_ApplicationName(MakeBstr(path).get()))) return false;
  }
  VARIANT_BOOL enabled = VARIANT_FALSE;
  if (FAILED(rule->get_Enabled(&enabled))) return false;
  if (enabled != VARIANT_FALSE) return true;
  return SUCCEEDED(rule->put_Enabled(VARIANT_TRUE));
}

// The results of the property writes and of Add are not read.
void CreateFirewallRule(INetFwRules* rules, std::wstring_view name, std::wstring_view path) {
  ScopedCom<INetFwRule> rule;
  if (FAILED(platform::CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                                        reinterpret_cast<void**>(rule.receive()))) ||
      !rule) {
    return;
  }
  rule->put_Name(MakeBstr(name).get());
  rule->put_ApplicationName(MakeBstr(path).get());
  rule->put_Action(NET_FW_ACTION_ALLOW);
  rule->put_Profiles(NET_FW_PROFILE2_ALL);
  rule->put_Enabled(VARIANT_TRUE);
  rules->Add(rule.get());
}

void DeleteFirewallRule(INetFwRules* rules, std::wstring_view name) {
  rules->Remove(MakeBstr(name).get());
}

}  // namespace

void AddFirewallRule(std::wstring_view name, std::wstring_view application_path) {
  ComBracket com;
  if (!com.ready()) return;
  auto rules = GetFirewallPolicy();
  if (!rules) return;
  auto rule = FindFirewallRule(rules.get(), name);
  if (rule) {
    // A rule that cannot be refreshed is deleted and then created anew below, rather than left
    // partly updated.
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

DWORD ProgramFirewallRule::Add(std::wstring_view name, const std::wstring& program) {
  // Drops any rule and hold left from an earlier Add first, so one object owns at most one rule at
  // a time.
  Remove();
  // The folders first: while they are held, the file found at the path is
  // the one that stays there.
  PathHold way = HoldPathAsFound(program);
  DWORD error = way.error();
  ScopedHandle file;
  if (error == ERROR_SUCCESS) {
    file.reset(platform::CreateFileW(program.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      const DWORD open_error = platform::GetLastError();
      // A failed open that reports no error code becomes ERROR_ACCESS_DENIED, so a failure is
      // never returned as ERROR_SUCCESS.
      error = open_error != ERROR_SUCCESS ? open_error : ERROR_ACCESS_DENIED;
    }
  }
  if (error != ERROR_SUCCESS) {
    LOG("the program's file cannot be held, error {}: no firewall rule for {}", error, platform::WideToUtf8(program));
    // Any rule of this name left from an earlier run is removed, so it cannot go on allowing a
    // path that is not held.
    RemoveFirewallRule(name);
    return error;
  }
  // The members are set only after both holds succeed. Remove tests file_, so it stays a no-op
  // until this point.
  way_ = std::move(way);
  file_ = std::move(file);
  name_ = std::wstring(name);
  AddFirewallRule(name_, program);
  return ERROR_SUCCESS;
}

void ProgramFirewallRule::Remove() {
  if (!file_) return;
  RemoveFirewallRule(name_);
  file_.reset();
  way_ = PathHold();
  name_.clear();
}
