// The installer's Windows Firewall rule: an enabled allow rule for its own
// executable while it runs. Adding refreshes a rule of the same name instead
// of making a second one. Every failure is silent.
#pragma once

#include <string>
#include <string_view>

#include "base/path_walk.h"
#include "base/scoped_handle.h"
#include "platform/win_types.h"

// Makes sure an enabled allow rule `name` exists for `application_path`.
void AddFirewallRule(std::wstring_view name, std::wstring_view application_path);
// Removes the rule `name` when one exists.
void RemoveFirewallRule(std::wstring_view name);

// The rule for the installer's own program, its file held for as long as
// the rule names it: opened sharing reading only (no process of the machine
// can rename, delete, replace or write it), with the folders on its way that
// users can write (HoldPathAsFound), so that no other program can take the
// path the rule allows while it stands. One rule at a time; the rule is
// removed before the file is let go (Remove, or the object's end).
class ProgramFirewallRule {
 public:
  ProgramFirewallRule() = default;
  ~ProgramFirewallRule() { Remove(); }
  ProgramFirewallRule(const ProgramFirewallRule&) = delete;
  ProgramFirewallRule& operator=(const ProgramFirewallRule&) = delete;

  // Holds `program` and then makes sure the rule `name` allows it
  // (AddFirewallRule: a rule of that name an earlier run left is refreshed
  // or replaced). When the file cannot be held (a link where users can
  // write on its way, the file shared for writing by another process, no
  // such file) no rule names it: a rule `name` left behind is removed.
  // ERROR_SUCCESS when the file is held (the rule's own steps fail
  // silently), else the hold's error.
  DWORD Add(std::wstring_view name, const std::wstring& program);
  // Removes the rule, then lets go of the file. Nothing when none was added.
  void Remove();

  bool held() const { return file_.valid(); }

 private:
  std::wstring name_;
  PathHold way_;
  ScopedHandle file_;
};
