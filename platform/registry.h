// The machine's registry, with the shape of the Win32 registry calls.
//
// One SQLite database in the machine root holds every key and value and is
// shared by all processes of the machine. Key and value names are
// case-insensitive and case-preserving. Values keep their type and raw bytes:
// a REG_SZ is whatever bytes were set (normally UTF-16LE with a terminating
// NUL unit), so a value of odd size or without terminator reads back as it was
// written.
//
// Roots: HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS (whose one sub-key,
// named by the user's SID, is HKEY_CURRENT_USER) and HKEY_CLASSES_ROOT, the
// merged view of HKCU\Software\Classes over HKLM\Software\Classes.
//
// Views: the process is a 64-bit process. KEY_WOW64_32KEY redirects
// HKLM\Software and the keys below it to HKLM\Software\WOW6432Node
// (Software\Classes and Software\WOW6432Node itself are shared); a handle
// opened in the 32-bit view stays there for the keys opened through it.
// KEY_WOW64_64KEY and no flag give the native view.
//
// Writes that land in HKLM (or in HKU outside the user's own key) fail with
// ERROR_ACCESS_DENIED unless the process is elevated; so does opening such a
// key with write access.
//
// Every call returns a Win32 error code (ERROR_SUCCESS on success).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win_types.h"

using REGSAM = DWORD;
using LSTATUS = LONG;

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<LONG>(0x80000000u)));
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<LONG>(0x80000001u)));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<LONG>(0x80000002u)));
inline const HKEY HKEY_USERS = reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<LONG>(0x80000003u)));

// Access rights of a key handle.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_WOW64_RES = 0x0300;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_EXECUTE = 0x00020019;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Options and dispositions of RegCreateKeyExW.
constexpr DWORD REG_OPTION_RESERVED = 0x0000;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0000;
constexpr DWORD REG_OPTION_VOLATILE = 0x0001;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;
constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

namespace platform {

// Name lengths (lpcchName and friends) count wchar_t units.

LONG RegOpenKeyExW(HKEY key, const wchar_t* sub_key, DWORD options, REGSAM desired, HKEY* result);

LONG RegCreateKeyExW(HKEY key, const wchar_t* sub_key, DWORD reserved, wchar_t* key_class, DWORD options,
                     REGSAM desired, const SECURITY_ATTRIBUTES* security, HKEY* result, DWORD* disposition);

LONG RegCloseKey(HKEY key);

LONG RegSetValueExW(HKEY key, const wchar_t* value_name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);

LONG RegQueryValueExW(HKEY key, const wchar_t* value_name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);

LONG RegDeleteValueW(HKEY key, const wchar_t* value_name);

// Deletes a key without sub-keys (ERROR_ACCESS_DENIED while it has some).
LONG RegDeleteKeyW(HKEY key, const wchar_t* sub_key);
LONG RegDeleteKeyExW(HKEY key, const wchar_t* sub_key, REGSAM desired, DWORD reserved);

// Deletes the named key with everything below it; with a null sub-key, the
// sub-keys and values of `key` but not `key` itself.
LONG RegDeleteTreeW(HKEY key, const wchar_t* sub_key);

// Sub-keys are enumerated in case-insensitive name order, values in the order
// they were first set.
LONG RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* name_chars, DWORD* reserved, wchar_t* key_class,
                   DWORD* class_chars, FILETIME* last_write);

LONG RegEnumValueW(HKEY key, DWORD index, wchar_t* value_name, DWORD* value_name_chars, DWORD* reserved,
                   DWORD* type, BYTE* data, DWORD* size);

LONG RegQueryInfoKeyW(HKEY key, wchar_t* key_class, DWORD* class_chars, DWORD* reserved, DWORD* sub_keys,
                      DWORD* max_sub_key_len, DWORD* max_class_len, DWORD* values, DWORD* max_value_name_len,
                      DWORD* max_value_len, DWORD* security_descriptor, FILETIME* last_write);

// Typed helpers over the calls above.

// A value's type and raw bytes.
struct RegValue {
  DWORD type = REG_NONE;
  std::string data;
};

// Reads a whole value, however large.
LONG RegReadValue(HKEY key, const wchar_t* value_name, RegValue* value);

// UTF-16LE bytes of a text with its terminating NUL, as a REG_SZ holds it.
std::string RegSzBytes(std::wstring_view text);

// The machine's user's security identifier as text ("windows/user_sid" in
// machine.json, else a fixed one): the name of HKCU below HKEY_USERS, and of
// the user's entry in HKLM's profile list.
std::wstring RegistryUserSid();

// A string value (REG_SZ, REG_EXPAND_SZ expanded with the process's
// variables) of `sub_key` below `root`; nothing when the key or value is
// missing, of another type, or empty.
std::optional<std::wstring> RegReadPathValue(HKEY root, const wchar_t* sub_key, const wchar_t* value_name);

// Makes this process's registry calls act as an elevated process's would,
// whatever the machine says (for tools that edit a machine's registry).
void RegActAsElevated(bool on);

}  // namespace platform
