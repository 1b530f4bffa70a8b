// The installer's Windows Firewall rule: an enabled allow rule for its own
// executable while it runs. Adding refreshes a rule of the same name instead
// of making a second one. Every failure is silent.
#pragma once

#include <string_view>

// Makes sure an enabled allow rule `name` exists for `application_path`.
void AddFirewallRule(std::wstring_view name, std::wstring_view application_path);
// Removes the rule `name` when one exists.
void RemoveFirewallRule(std::wstring_view name);
