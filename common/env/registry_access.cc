/*
 * Thin wrappers over the registry API. Each public function opens its key into a scoped handle,
 * does one query, write or delete, and lets the handle close on return. Every key path, value name
 * and text first passes through ToRegText, so an embedded NUL cuts it where the registry would.
 * Reads that fail at any step return the caller's default, and writes open or create their key
 * through OpenForWriting. All functions but RegHasQword hold a RegImpersonationGuard for their
 * root, directly or through the overload they call.
 */
#include "common/env/registry_access.h"

#include <cstring>

#include "base/scoped_handle.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

constexpr REGSAM kReadAccess = KEY_READ | KEY_WOW64_64KEY;             // 0x20119
constexpr REGSAM kWriteAccess = KEY_WRITE;                             // 0x20006
constexpr REGSAM kCreateAccess = KEY_READ | KEY_WRITE;                 // 0x2001F
constexpr REGSAM kDeleteValuesAccess = KEY_ALL_ACCESS | KEY_WOW64_64KEY;  // 0xF013F

// The registry sees a text up to its first NUL.
std::wstring ToRegText(std::wstring_view text) {
  const std::size_t nul = text.find(L'\0');
  return std::wstring(nul == std::wstring_view::npos ? text : text.substr(0, nul));
}

LONG OpenKey(HKEY root, const std::wstring& path, REGSAM access, ScopedRegKey* key) {
  return platform::RegOpenKeyExW(root, path.c_str(), 0, access, key->receive());
}

// Opens the key for writing, creating it when missing; false when no handle
// results.
bool OpenForWriting(HKEY root, const std::wstring& path, ScopedRegKey* key) {
  // An existing key is opened with write access first; creation is tried only when that open
  // fails.
  if (OpenKey(root, path, kWriteAccess, key) == ERROR_SUCCESS) return true;
  if (platform::RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, kCreateAccess, nullptr,
                                key->receive(), nullptr) == ERROR_SUCCESS) {
    return true;
  }
  // After a failed create, one last plain open is tried. It succeeds only with a success code and
  // a non-null handle.
  return OpenKey(root, path, kWriteAccess, key) == ERROR_SUCCESS && key->get() != nullptr;
}

// An 8-byte query of a REG_QWORD value of an open key.
bool QueryQword(HKEY key, const std::wstring& name, std::uint64_t* value) {
  unsigned char data[8] = {};
  DWORD type = REG_NONE;
  DWORD size = sizeof(data);
  if (platform::RegQueryValueExW(key, name.c_str(), nullptr, &type, data, &size) != ERROR_SUCCESS) return false;
  // A REG_QWORD whose data is not exactly 8 bytes is rejected rather than partly read.
  if (type != REG_QWORD || size != sizeof(data)) return false;
  std::uint64_t v = 0;
  // Assembles the bytes little-endian, with data[7] the most significant: bytes 01 00 00 00 00 00
  // 00 00 give 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | data[i];
  *value = v;
  return true;
}

bool IsTextType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

}  // namespace

DWORD RegValueType(HKEY root, std::wstring_view key_path, std::wstring_view value_name) {
  RegImpersonationGuard guard(root);
  ScopedRegKey key;
  if (OpenKey(root, ToRegText(key_path), kReadAccess, &key) != ERROR_SUCCESS) return REG_NONE;
  DWORD type = REG_NONE;
  DWORD size = 0;
  const std::wstring name = ToRegText(value_name);
  // A null buffer with size 0 asks only for the type, so no data is copied.
  if (platform::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    return REG_NONE;
  }
  return type;
}

std::wstring RegReadString(HKEY root, std::wstring_view key_path, std::wstring_view value_name,
                           std::wstring_view default_text) {
  RegImpersonationGuard guard(root);
  const std::wstring fallback = ToRegText(default_text);
  ScopedRegKey key;
  if (OpenKey(root, ToRegText(key_path), kReadAccess, &key) != ERROR_SUCCESS) return fallback;
  const std::wstring name = ToRegText(value_name);
  DWORD type = REG_NONE;
  DWORD size = 0;
  // This first query learns only the type and byte size; the data is fetched by the second query
  // below.
  if (platform::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    return fallback;
  }
  // Fewer than 2 bytes cannot hold even the terminating UTF-16 NUL.
  if (!IsTextType(type) || size < 2) return fallback;
  // size / 2 UTF-16 units: the size rounded down to an even number of bytes.
  std::string buffer(size & ~DWORD{1}, '\0');
  DWORD got = static_cast<DWORD>(buffer.size());
  if (platform::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                                 &got) != ERROR_SUCCESS) {
    return fallback;
  }
  // The type is checked again because the value may have changed between the two queries.
  if (!IsTextType(type)) return fallback;
  // Zero bytes read give empty text, not the default.
  if (got == 0) return std::wstring();
  // The data must be whole UTF-16 units ending in a NUL unit. Example: got 6 holds "ab" plus NUL,
  // and bytes 4 and 5 must both be zero.
  if (got % 2 != 0 || got > buffer.size() || buffer[got - 2] != '\0' || buffer[got - 1] != '\0') return fallback;
  std::wstring text = platform::Utf16LeBytesToWide(std::string_view(buffer.data(), got));
  // ToRegText cuts the converted text at its first NUL, so anything after an embedded NUL is
  // dropped.
  return ToRegText(text);
}

std::uint64_t RegReadQword(HKEY root, std::wstring_view key_path, std::wstring_view value_name,
                           std::uint64_t default_value) {
  RegImpersonationGuard guard(root);
  ScopedRegKey key;
  if (OpenKey(root, ToRegText(key_path), kReadAccess, &key) != ERROR_SUCCESS) return default_value;
  std::uint64_t value = 0;
  return QueryQword(key.get(), ToRegText(value_name), &value) ? value : default_value;
}

bool RegWriteString(HKEY root, std::wstring_view key_path, std::wstring_view value_name, std::wstring_view text) {
  RegImpersonationGuard guard(root);
  ScopedRegKey key;
  if (!OpenForWriting(root, ToRegText(key_path), &key)) return false;
  const std::wstring name = ToRegText(value_name);
  const std::wstring value = ToRegText(text);
  // The test uses the cut strings, so a text of "\0abc" with an empty name also counts as empty
  // and writes nothing.
  if (name.empty() && value.empty()) return true;
  if (text.data() == nullptr) {
    // The error code is set by hand because no registry call failed here.
    platform::SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  const std::string bytes = platform::RegSzBytes(value);
  return platform::RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                  static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
}

bool RegWriteQword(HKEY root, std::wstring_view key_path, std::wstring_view value_name, std::uint64_t value) {
  RegImpersonationGuard guard(root);
  ScopedRegKey key;
  if (!OpenForWriting(root, ToRegText(key_path), &key)) return false;
  BYTE data[8];
  // Lays the value out little-endian, the inverse of QueryQword: 1 becomes 01 followed by seven
  // zero bytes.
  for (int i = 0; i < 8; ++i) data[i] = static_cast<BYTE>((value >> (8 * i)) & 0xFF);
  return platform::RegSetValueExW(key.get(), ToRegText(value_name).c_str(), 0, REG_QWORD, data, sizeof(data)) ==
         ERROR_SUCCESS;
}

bool RegHasQword(std::wstring_view key_path, std::wstring_view value_name) {
  ScopedRegKey key;
  // This read holds no RegImpersonationGuard and only ever looks in HKEY_LOCAL_MACHINE.
  if (OpenKey(HKEY_LOCAL_MACHINE, ToRegText(key_path), kReadAccess, &key) != ERROR_SUCCESS) return false;
  std::uint64_t value = 0;
  return QueryQword(key.get(), ToRegText(value_name), &value);
}

bool RegDeleteValues(std::wstring_view key_path, const std::vector<std::wstring>& value_names) {
  return RegDeleteValues(HKEY_CURRENT_USER, key_path, value_names);
}

bool RegDeleteValues(HKEY root, std::wstring_view key_path, const std::vector<std::wstring>& value_names) {
  RegImpersonationGuard guard(root);
  ScopedRegKey key;
  const LONG open = OpenKey(root, ToRegText(key_path), kDeleteValuesAccess, &key);
  // A missing key means the values are already gone, so ERROR_FILE_NOT_FOUND reports true; any
  // other open failure reports false.
  if (open != ERROR_SUCCESS) return open == static_cast<LONG>(ERROR_FILE_NOT_FOUND);
  bool all_gone = true;
  for (const std::wstring& name : value_names) {
    const LONG rc = platform::RegDeleteValueW(key.get(), ToRegText(name).c_str());
    // A missing value counts as deleted. Any other error makes the result false, but the loop
    // still tries the remaining names.
    if (rc != ERROR_SUCCESS && rc != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) all_gone = false;
  }
  return all_gone;
}

bool DeleteRegTree(HKEY root, std::wstring_view key_path) {
  RegImpersonationGuard guard(root);
  const std::wstring path = ToRegText(key_path);
  // A key without sub-keys is deleted at once; otherwise it is emptied depth-first first.
  if (platform::RegDeleteKeyW(root, path.c_str()) == ERROR_SUCCESS) return true;
  {
    ScopedRegKey key;
    const LONG open = OpenKey(root, path, kReadAccess, &key);
    if (open != ERROR_SUCCESS) return open == static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    // The prefix ends in exactly one backslash, so sub-key paths never get a doubled separator.
    const std::wstring prefix = (!path.empty() && path.back() == L'\\') ? path : path + L"\\";
    for (;;) {
      // Index 0 is enumerated every time because each successful recursive call removes that
      // sub-key, moving the next one to index 0. The loop ends when none are left or a deletion
      // fails.
      wchar_t name[260] = {};
      DWORD name_chars = 260;
      if (platform::RegEnumKeyExW(key.get(), 0, name, &name_chars, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
        break;
      }
      if (!DeleteRegTree(root, prefix + std::wstring(name, name_chars))) break;
    }
  }
  // Returns false when a sub-key was left behind, because the key then cannot be deleted.
  return platform::RegDeleteKeyW(root, path.c_str()) == ERROR_SUCCESS;
}

RegImpersonationGuard::RegImpersonationGuard(HKEY /*root*/) {}

RegImpersonationGuard::~RegImpersonationGuard() = default;
