#include "platform/environment.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/known_folders.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// This process's changes, for the machine they were made on; a removed
// variable is kept as nothing.
struct Overlay {
  std::mutex mu;
  std::filesystem::path root;
  std::map<std::wstring, std::optional<std::wstring>> values;  // by upper-case name
};

Overlay& GetOverlay() {
  static Overlay* overlay = new Overlay();
  return *overlay;
}

// The machine's own values.
std::vector<std::pair<std::wstring, std::wstring>> MachineVariables() {
  std::wstring user = WindowsUserName();
  std::wstring profile = L"C:\\Users\\" + user;
  std::wstring temp = profile + L"\\AppData\\Local\\Temp";
  return {
      {L"ALLUSERSPROFILE", L"C:\\ProgramData"},
      {L"APPDATA", profile + L"\\AppData\\Roaming"},
      {L"CommonProgramFiles", L"C:\\Program Files\\Common Files"},
      {L"COMPUTERNAME", WindowsComputerName()},
      {L"ComSpec", L"C:\\Windows\\system32\\cmd.exe"},
      {L"HOMEDRIVE", L"C:"},
      {L"HOMEPATH", L"\\Users\\" + user},
      {L"LOCALAPPDATA", profile + L"\\AppData\\Local"},
      {L"OS", L"Windows_NT"},
      {L"ProgramData", L"C:\\ProgramData"},
      {L"ProgramFiles", L"C:\\Program Files"},
      {L"ProgramFiles(x86)", L"C:\\Program Files (x86)"},
      {L"ProgramW6432", L"C:\\Program Files"},
      {L"PUBLIC", L"C:\\Users\\Public"},
      {L"SystemDrive", L"C:"},
      {L"SystemRoot", L"C:\\Windows"},
      {L"TEMP", temp},
      {L"TMP", temp},
      {L"USERNAME", user},
      {L"USERPROFILE", profile},
      {L"windir", L"C:\\Windows"},
  };
}

// Set while a value of the user's environment key is expanded: a value that
// names its own variable (TEMP as "%TEMP%\\x") takes the machine's default.
thread_local bool g_expanding_user_value = false;

// The user's own value of TEMP or TMP, as Windows keeps it: HKCU\Environment,
// which any program of the user can write; nothing for other names.
std::optional<std::wstring> UserEnvironmentValue(const std::wstring& upper_name) {
  if (g_expanding_user_value || (upper_name != L"TEMP" && upper_name != L"TMP")) return std::nullopt;
  g_expanding_user_value = true;
  std::optional<std::wstring> value = RegReadPathValue(HKEY_CURRENT_USER, L"Environment", upper_name.c_str());
  g_expanding_user_value = false;
  return value;
}

}  // namespace

std::optional<std::wstring> GetEnvironmentValue(std::wstring_view name) {
  std::wstring key = ToUpperWide(name);
  {
    auto& o = GetOverlay();
    std::lock_guard<std::mutex> lock(o.mu);
    if (o.root != MachineRoot()) {
      o.values.clear();
      o.root = MachineRoot();
    }
    auto it = o.values.find(key);
    if (it != o.values.end()) return it->second;
  }
  if (auto user = UserEnvironmentValue(key)) return user;
  // machine.json's "environment" stages values of its own (a TEMP moved to
  // another drive), over the defaults below.
  {
    auto cfg = MachineConfig();
    const nlohmann::json* staged = MachineValue(*cfg, "environment");
    if (staged != nullptr && staged->is_object()) {
      for (auto it = staged->begin(); it != staged->end(); ++it) {
        if (it.value().is_string() && ToUpperWide(Utf8ToWide(it.key())) == key) {
          return Utf8ToWide(it.value().get<std::string>());
        }
      }
    }
  }
  for (auto& [n, v] : MachineVariables()) {
    if (ToUpperWide(n) == key) return v;
  }
  return std::nullopt;
}

DWORD GetEnvironmentVariableW(const wchar_t* name, wchar_t* buffer, DWORD size) {
  if (name == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  auto value = GetEnvironmentValue(name);
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  if (buffer == nullptr || size < value->size() + 1) return static_cast<DWORD>(value->size() + 1);
  std::copy(value->begin(), value->end(), buffer);
  buffer[value->size()] = L'\0';
  return static_cast<DWORD>(value->size());
}

BOOL SetEnvironmentVariableW(const wchar_t* name, const wchar_t* value) {
  if (name == nullptr || *name == L'\0' || std::wstring_view(name).find(L'=') != std::wstring_view::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto& o = GetOverlay();
  std::lock_guard<std::mutex> lock(o.mu);
  if (o.root != MachineRoot()) {
    o.values.clear();
    o.root = MachineRoot();
  }
  if (value == nullptr) {
    o.values[ToUpperWide(name)] = std::nullopt;
  } else {
    o.values[ToUpperWide(name)] = std::wstring(value);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

std::wstring ExpandEnvironmentText(std::wstring_view text) {
  std::wstring out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != L'%') {
      out.push_back(text[i++]);
      continue;
    }
    size_t close = text.find(L'%', i + 1);
    if (close == std::wstring_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::wstring_view name = text.substr(i + 1, close - i - 1);
    std::optional<std::wstring> value;
    if (!name.empty()) value = GetEnvironmentValue(name);
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      // Unknown: the text up to the second sign stays; that sign may open
      // the next name.
      out.append(text.substr(i, close - i));
      i = close;
    }
  }
  return out;
}

DWORD ExpandEnvironmentStringsW(const wchar_t* source, wchar_t* destination, DWORD size) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring out = ExpandEnvironmentText(source);
  SetLastError(ERROR_SUCCESS);
  if (destination != nullptr && size >= out.size() + 1) {
    std::copy(out.begin(), out.end(), destination);
    destination[out.size()] = L'\0';
  }
  return static_cast<DWORD>(out.size() + 1);
}

}  // namespace platform
