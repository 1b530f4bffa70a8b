// Windows Firewall policy objects over the machine's rule store.
//
// The rules live in "firewall_rules.json" at the machine root:
//   {"rules": [{"name": ..., "application_name": ... (absent when none),
//               "action": 0 block / 1 allow, "profiles": bit mask,
//               "enabled": bool, "direction": 1 in / 2 out,
//               "protocol": 256 any, "locked": bool}, ...]}
// so a test can stage rules and read what the program left. A "locked" rule
// (as one managed by policy) cannot be changed (E_ACCESSDENIED) but can be
// removed. Every change is written at once, under a lock shared by the
// machine's processes. A new rule takes the firewall's defaults: inbound, any
// protocol, allow, all profiles, disabled until enabled.
//
// machine.json: "firewall": {"policy_error": HRESULT} makes the policy object
// fail to be created with that code (as when the firewall service is
// stopped). Changes need an elevated process (else E_ACCESSDENIED).
#pragma once

#include "platform/com.h"

using NET_FW_ACTION = int;
constexpr NET_FW_ACTION NET_FW_ACTION_BLOCK = 0;
constexpr NET_FW_ACTION NET_FW_ACTION_ALLOW = 1;
using NET_FW_RULE_DIRECTION = int;
constexpr NET_FW_RULE_DIRECTION NET_FW_RULE_DIR_IN = 1;
constexpr NET_FW_RULE_DIRECTION NET_FW_RULE_DIR_OUT = 2;
constexpr long NET_FW_PROFILE2_DOMAIN = 0x1;
constexpr long NET_FW_PROFILE2_PRIVATE = 0x2;
constexpr long NET_FW_PROFILE2_PUBLIC = 0x4;
constexpr long NET_FW_PROFILE2_ALL = 0x7FFFFFFF;

extern const GUID CLSID_NetFwPolicy2;  // {E2B3C97F-6AE1-41AC-817A-F6F92166D7DD}
extern const GUID IID_INetFwPolicy2;   // {98325047-C671-4174-8D81-DEFCD3F03186}
extern const GUID CLSID_NetFwRule;     // {2C5BC43E-3369-4C33-AB0C-BE9469677AF4}
extern const GUID IID_INetFwRule;      // {AF230D27-BABA-4E42-ACED-F524F22CFCE2}

// One rule. A rule made with CoCreateInstance stands alone until it is added;
// one from INetFwRules::Item is a view of the stored rule: every get reads the
// store and every put writes it (a removed rule fails with
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)). Texts come back as BSTRs the
// caller frees; a rule without an application name gives a null BSTR.
class INetFwRule : public IUnknown {
 public:
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT put_Name(BSTR name) = 0;
  virtual HRESULT get_ApplicationName(BSTR* path) = 0;
  virtual HRESULT put_ApplicationName(BSTR path) = 0;
  virtual HRESULT get_Action(NET_FW_ACTION* action) = 0;
  virtual HRESULT put_Action(NET_FW_ACTION action) = 0;
  virtual HRESULT get_Profiles(long* profiles) = 0;
  virtual HRESULT put_Profiles(long profiles) = 0;
  virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
  virtual HRESULT get_Direction(NET_FW_RULE_DIRECTION* direction) = 0;
};

// The rule collection. Names compare case-insensitively; several rules may
// share one name: Item gives the first, Remove removes them all (S_OK also
// when none matches). Item of a missing name fails with
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND). Add needs a rule with a name
// (E_INVALIDARG otherwise) and stores a copy of it.
class INetFwRules : public IUnknown {
 public:
  virtual HRESULT get_Count(long* count) = 0;
  virtual HRESULT Add(INetFwRule* rule) = 0;
  virtual HRESULT Remove(BSTR name) = 0;
  virtual HRESULT Item(BSTR name, INetFwRule** rule) = 0;
};

class INetFwPolicy2 : public IUnknown {
 public:
  virtual HRESULT get_Rules(INetFwRules** rules) = 0;
};

namespace platform {
// Used by CoCreateInstance.
HRESULT CreateFirewallObject(const GUID& clsid, const GUID& iid, void** object);
}  // namespace platform
