/*
 * Resolves CSIDL folders in three steps: a folder the user moved under HKCU's User Shell Folders,
 * then the answer staged in machine.json, then the fixed Windows layout under the configured user
 * name. KnownFolderPath only reports a path. SHGetFolderPathW also checks or creates the folder
 * and copies it into a MAX_PATH buffer, and the ANSI and special-folder calls wrap it. The temp,
 * profile, Windows and system directory calls all follow the Win32 length rule through CopyOut.
 */
#include "platform/known_folders.h"

#include <string>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

std::wstring Setting(const char* key, const char* fallback) {
  std::string v = MachineSetting<std::string>(key, fallback);
  // An empty setting also takes the fallback, so "windows/user_name": "" still yields "User".
  return Utf8ToWide(v.empty() ? fallback : v);
}

std::wstring Profile() { return L"C:\\Users\\" + WindowsUserName(); }
std::wstring Roaming() { return Profile() + L"\\AppData\\Roaming"; }

// The folder Windows keeps for a CSIDL, or empty for one the layer does not
// know.
std::wstring StandardFolder(int csidl) {
  switch (csidl) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: return Profile() + L"\\Desktop";
    case CSIDL_PROGRAMS: return Roaming() + L"\\Microsoft\\Windows\\Start Menu\\Programs";
    case CSIDL_STARTMENU: return Roaming() + L"\\Microsoft\\Windows\\Start Menu";
    case CSIDL_COMMON_STARTMENU: return L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu";
    case CSIDL_COMMON_PROGRAMS: return L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
    case CSIDL_COMMON_DESKTOPDIRECTORY: return L"C:\\Users\\Public\\Desktop";
    case CSIDL_APPDATA: return Roaming();
    case CSIDL_LOCAL_APPDATA: return Profile() + L"\\AppData\\Local";
    case CSIDL_COMMON_APPDATA: return L"C:\\ProgramData";
    case CSIDL_WINDOWS: return L"C:\\Windows";
    case CSIDL_SYSTEM: return L"C:\\Windows\\System32";
    case CSIDL_PROGRAM_FILES: return L"C:\\Program Files";
    case CSIDL_PROFILE: return Profile();
    case CSIDL_PROGRAM_FILESX86: return L"C:\\Program Files (x86)";
    default: return std::wstring();
  }
}

// The name of a CSIDL's value in the user's "User Shell Folders" key; null
// for a folder that is not the user's to move.
const wchar_t* UserShellFolderName(int csidl) {
  switch (csidl) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: return L"Desktop";
    case CSIDL_PROGRAMS: return L"Programs";
    case CSIDL_PERSONAL: return L"Personal";
    case CSIDL_STARTMENU: return L"Start Menu";
    case CSIDL_MYMUSIC: return L"My Music";
    case CSIDL_MYVIDEO: return L"My Video";
    case CSIDL_APPDATA: return L"AppData";
    case CSIDL_LOCAL_APPDATA: return L"Local AppData";
    case CSIDL_MYPICTURES: return L"My Pictures";
    default: return nullptr;
  }
}

constexpr wchar_t kUserShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr wchar_t kProfileList[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";

// kNone means nothing overrides the standard folder, kMissing means the machine stages no path,
// and kPath means *path was filled.
enum class Staged { kNone, kMissing, kPath };

// The folder the user moved a CSIDL's folder to (HKCU's User Shell Folders),
// else the machine's staged answer for it, if any.
Staged StagedFolder(int csidl, std::wstring* path) {
  if (const wchar_t* name = UserShellFolderName(csidl)) {
    // A registry value the user wrote takes precedence over the machine.json staging.
    if (auto moved = RegReadPathValue(HKEY_CURRENT_USER, kUserShellFolders, name)) {
      *path = *moved;
      return Staged::kPath;
    }
  }
  auto cfg = MachineConfig();
  const nlohmann::json* folders = MachineValue(*cfg, "windows/shell_folders");
  if (folders == nullptr || !folders->is_object()) return Staged::kNone;
  auto it = folders->find(std::to_string(csidl));
  if (it == folders->end()) return Staged::kNone;
  // A null, non-string or empty value means missing. For example, "5": "" makes CSIDL_PERSONAL
  // fail. An absent key falls through to StandardFolder, which has no entry for CSIDL_PERSONAL.
  if (!it->is_string() || it->get<std::string>().empty()) return Staged::kMissing;
  *path = Utf8ToWide(it->get<std::string>());
  return Staged::kPath;
}

// Copies text with its terminator when it fits; the Win32 length rule.
DWORD CopyOut(const std::wstring& text, wchar_t* buffer, DWORD size) {
  // Under the Win32 rule, "C:\Windows" (10 characters) returns 11 for a size of 10 and writes
  // nothing; for a size of 11 it copies the text and returns 10.
  if (buffer == nullptr || size < text.size() + 1) return static_cast<DWORD>(text.size() + 1);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = L'\0';
  return static_cast<DWORD>(text.size());
}

bool IsFolder(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  // A failed lookup is rejected before the directory bit is tested, so a missing path is never
  // taken for a folder.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::wstring WindowsUserName() { return Setting("windows/user_name", "User"); }
std::wstring WindowsComputerName() { return Setting("windows/computer_name", "DESKTOP"); }

std::optional<std::wstring> KnownFolderPath(int csidl) {
  // Flag bits are dropped, so CSIDL_APPDATA | CSIDL_FLAG_CREATE (0x801a) resolves as 0x001a.
  csidl &= ~CSIDL_FLAG_MASK;
  std::wstring staged;
  switch (StagedFolder(csidl, &staged)) {
    case Staged::kMissing: return std::nullopt;
    case Staged::kPath: return staged;
    case Staged::kNone: break;
  }
  std::wstring path = StandardFolder(csidl);
  if (path.empty()) return std::nullopt;
  return path;
}

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, wchar_t* path) {
  if (path == nullptr) return E_INVALIDARG;
  // The buffer is emptied first so that every failure leaves an empty string.
  path[0] = L'\0';
  const bool create = (csidl & CSIDL_FLAG_CREATE) != 0;
  const bool verify = (csidl & CSIDL_FLAG_DONT_VERIFY) == 0;
  int id = csidl & ~CSIDL_FLAG_MASK;
  std::wstring folder;
  Staged staged = StagedFolder(id, &folder);
  if (staged == Staged::kMissing) return E_FAIL;
  if (staged == Staged::kNone) {
    folder = StandardFolder(id);
    if (folder.empty()) return E_INVALIDARG;
  }
  // The path plus its terminator must fit in the caller's MAX_PATH buffer.
  if (folder.size() >= MAX_PATH) return E_FAIL;
  // A standard folder exists on Windows; a staged one only when it does.
  if ((verify || create) && !IsFolder(folder)) {
    // For example, a Desktop moved to a folder that is missing gives E_FAIL; adding
    // CSIDL_FLAG_CREATE makes the folder instead.
    if (staged == Staged::kPath && !create) return E_FAIL;
    int rc = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    // A folder that already exists counts as success.
    if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS) return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
  }
  CopyOut(folder, path, MAX_PATH);
  return S_OK;
}

HRESULT SHGetFolderPathA(HWND window, int csidl, HANDLE token, DWORD flags, char* path) {
  if (path == nullptr) return E_INVALIDARG;
  path[0] = '\0';
  wchar_t wide[MAX_PATH];
  HRESULT hr = SHGetFolderPathW(window, csidl, token, flags, wide);
  if (FAILED(hr)) return hr;
  std::string narrow = WideToMultiByte(wide, CP_ACP);
  // The ANSI text can take more bytes than the wide text had characters, so its length is checked
  // again.
  if (narrow.size() >= MAX_PATH) return E_FAIL;
  std::copy(narrow.begin(), narrow.end(), path);
  path[narrow.size()] = '\0';
  return hr;
}

BOOL SHGetSpecialFolderPathW(HWND window, wchar_t* path, int csidl, BOOL create) {
  // The BOOL create becomes CSIDL_FLAG_CREATE, and the HRESULT collapses to TRUE or FALSE.
  return SUCCEEDED(SHGetFolderPathW(window, csidl | (create ? CSIDL_FLAG_CREATE : 0), nullptr, SHGFP_TYPE_CURRENT,
                                    path))
             ? TRUE
             : FALSE;
}

DWORD GetTempPathW(DWORD size, wchar_t* buffer) {
  std::wstring temp;
  // The first non-empty variable wins, in the order TMP, TEMP, USERPROFILE.
  for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE"}) {
    if (auto v = GetEnvironmentValue(name); v && !v->empty()) {
      temp = *v;
      break;
    }
  }
  if (temp.empty()) temp = L"C:\\Windows";
  wchar_t full[MAX_PATH * 4];
  DWORD n = GetFullPathNameW(temp.c_str(), MAX_PATH * 4, full, nullptr);
  // The full path is used only when it fits; otherwise the value is kept as it was given.
  if (n > 0 && n < MAX_PATH * 4) temp.assign(full, n);
  if (temp.back() != L'\\') temp.push_back(L'\\');
  std::wstring standard = Profile() + L"\\AppData\\Local\\Temp\\";
  // Only the standard per-user Temp folder is created on demand; a folder named by a variable is
  // returned whether or not it exists.
  if (EqualsNoCase(temp, standard) && !IsFolder(temp)) SHCreateDirectoryExW(nullptr, temp.c_str(), nullptr);
  // Success is reported even when the buffer turns out too small and only the needed size comes
  // back.
  SetLastError(ERROR_SUCCESS);
  return CopyOut(temp, buffer, size);
}

BOOL GetUserProfileDirectoryW(HANDLE, wchar_t* directory, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // kProfileList ends in a backslash, so appending the SID names the user's subkey.
  const std::wstring key = kProfileList + RegistryUserSid();
  std::optional<std::wstring> profile = RegReadPathValue(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath");
  if (!profile) profile = KnownFolderPath(CSIDL_PROFILE);
  if (!profile) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  const DWORD needed = static_cast<DWORD>(profile->size() + 1);
  // needed counts the terminator, so a 10-character profile needs *size of at least 11.
  if (directory == nullptr || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // *size is at least needed at this point, so CopyOut copies the whole path.
  CopyOut(*profile, directory, *size);
  *size = needed;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

UINT GetWindowsDirectoryW(wchar_t* buffer, UINT size) {
  SetLastError(ERROR_SUCCESS);
  return CopyOut(L"C:\\Windows", buffer, size);
}

UINT GetSystemDirectoryW(wchar_t* buffer, UINT size) {
  SetLastError(ERROR_SUCCESS);
  return CopyOut(L"C:\\Windows\\System32", buffer, size);
}

}  // namespace platform
