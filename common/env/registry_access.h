// The installer's registry access: seven free functions that open a key, do
// one thing and close it again. Every access lies in the 64-bit view. Numbers
// are always REG_QWORD (a value of another type reads as the default); texts
// are written as REG_SZ and read from REG_SZ or REG_EXPAND_SZ, unexpanded.
//
// Key paths, value names and texts end at their first NUL, as the registry
// sees them. No function throws or logs; each reports through its result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

// The value's text, or `default_text` when the key or value is missing, the
// type is neither REG_SZ nor REG_EXPAND_SZ, or the data is malformed (odd
// size, no terminating NUL). A value of exactly one NUL reads as empty text.
std::wstring RegReadString(HKEY root, std::wstring_view key_path, std::wstring_view value_name,
                           std::wstring_view default_text);

// The type of the value (REG_SZ, REG_BINARY, ...), or REG_NONE when the key
// or the value is missing.
DWORD RegValueType(HKEY root, std::wstring_view key_path, std::wstring_view value_name);

// The REG_QWORD value, or `default_value` for a missing key or value or a
// value of another type or size.
std::uint64_t RegReadQword(HKEY root, std::wstring_view key_path, std::wstring_view value_name,
                           std::uint64_t default_value);

// Opens the key for writing, creating it when missing, and writes REG_SZ with
// its terminating NUL. An empty name and an empty text only make sure the key
// exists. A text view without data (a null pointer) fails.
bool RegWriteString(HKEY root, std::wstring_view key_path, std::wstring_view value_name, std::wstring_view text);

// Opens (or creates) the key for writing and writes an 8-byte REG_QWORD.
bool RegWriteQword(HKEY root, std::wstring_view key_path, std::wstring_view value_name, std::uint64_t value);

// True when HKEY_LOCAL_MACHINE holds a REG_QWORD of that name under the key.
bool RegHasQword(std::wstring_view key_path, std::wstring_view value_name);

// Deletes the named values under HKEY_CURRENT_USER, going on after failures.
// True when none of them remains (a missing key or value counts as gone).
bool RegDeleteValues(std::wstring_view key_path, const std::vector<std::wstring>& value_names);
// The same under the given root.
bool RegDeleteValues(HKEY root, std::wstring_view key_path, const std::vector<std::wstring>& value_names);

// Deletes a key with everything below it, depth-first. True when the key is
// gone (also when it was missing); false, leaving the rest in place, when a
// sub-key cannot be deleted. The key path must not be empty.
bool DeleteRegTree(HKEY root, std::wstring_view key_path);

// A scope around an access to HKEY_CURRENT_USER that would run it as the
// active console user while the process-wide impersonation switch is set.
// Nothing in this program sets the switch, so the guard does nothing and
// every access runs under the process's own token.
class RegImpersonationGuard {
 public:
  explicit RegImpersonationGuard(HKEY root);
  ~RegImpersonationGuard();
  RegImpersonationGuard(const RegImpersonationGuard&) = delete;
  RegImpersonationGuard& operator=(const RegImpersonationGuard&) = delete;

  // Whether this guard impersonates (never, while the switch is off).
  bool impersonating() const { return impersonating_; }

 private:
  bool impersonating_ = false;
};
