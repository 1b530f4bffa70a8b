#include "base/user_folders.h"

#include <mutex>
#include <set>
#include <string_view>

#include "base/file_io.h"
#include "base/logger.h"
#include "base/scoped_handle.h"
#include "base/windows_path.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/known_folders.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/token.h"
#include "platform/win_error.h"

namespace {

constexpr int kPersonal = 0x0005;
constexpr int kMyMusic = 0x000d;
constexpr int kMyVideo = 0x000e;
constexpr int kMyPictures = 0x0027;

constexpr wchar_t kTempPlace[] = L"AppData\\Local\\Temp";

// The default place in the profile of a folder the user can move; null for
// a folder that is not the user's to move.
const wchar_t* DefaultPlace(int csidl) {
  switch (csidl) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: return L"Desktop";
    case CSIDL_PROGRAMS: return L"AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
    case kPersonal: return L"Documents";
    case CSIDL_STARTMENU: return L"AppData\\Roaming\\Microsoft\\Windows\\Start Menu";
    case kMyMusic: return L"Music";
    case kMyVideo: return L"Videos";
    case CSIDL_APPDATA: return L"AppData\\Roaming";
    case CSIDL_LOCAL_APPDATA: return L"AppData\\Local";
    case kMyPictures: return L"Pictures";
    default: return nullptr;
  }
}

std::string ShellFolderWhat(int csidl) { return fmt::format("the shell folder {}", csidl); }

// `path` lexically normal, without a "\\?\" prefix or trailing separators;
// empty when it is no absolute drive path.
std::wstring DriveForm(const std::wstring& path) {
  std::wstring p = NormalizeDevicePath(LexicallyNormalPath(path));
  const bool drive = p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) &&
                     p[1] == L':' && p[2] == L'\\';
  if (!drive) return std::wstring();
  while (p.size() > 3 && p.back() == L'\\') p.pop_back();
  return p;
}

// Says once a run, for each folder, that a user's value was passed over.
// Said only once the log is open, so that a line asked for before (the log's
// own folder) is said by the next ask.
void NotePassedOver(const char* what, const std::wstring& value, const std::wstring& profile,
                    const std::wstring& used) {
  static std::mutex mu;                        // guards said
  static std::set<std::string>* said = new std::set<std::string>();  // used while the process ends
  if (!Logger::Instance().enabled()) return;
  const std::string line = fmt::format("{} {} named by the user's value is not in the person's profile {} or lies "
                                       "behind a link: {} used",
                                       what, platform::WideToUtf8(value), platform::WideToUtf8(profile), platform::WideToUtf8(used));
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!said->insert(line).second) return;
  }
  LOG("{}", line);
}

// The folder an elevated process uses for a user's `value` (nothing: the
// shell gives none): the value when it lies in the person's profile, else
// `place` in that profile.
std::optional<std::wstring> Judged(const char* what, const std::optional<std::wstring>& value,
                                   const wchar_t* place) {
  if (!value || !platform::IsProcessElevated()) return value;
  const std::wstring profile = PersonsProfileFolder();
  if (profile.empty()) return std::nullopt;
  if (LiesInProfile(*value, profile)) return value;
  const std::wstring used = profile + L"\\" + place;
  NotePassedOver(what, *value, profile, used);
  return used;
}

}  // namespace

std::wstring PersonsProfileFolder() {
  HANDLE raw = nullptr;
  if (!platform::OpenProcessToken(platform::GetCurrentProcess(), platform::TOKEN_QUERY, &raw)) return std::wstring();
  ScopedHandle token(raw);
  wchar_t buffer[MAX_PATH * 2] = {};
  DWORD size = MAX_PATH * 2;
  if (!platform::GetUserProfileDirectoryW(token.get(), buffer, &size)) return std::wstring();
  return DriveForm(buffer);
}

bool LiesInProfile(const std::wstring& folder, const std::wstring& profile) {
  const std::wstring base = DriveForm(profile);
  if (base.empty() || base.size() <= 3) return false;  // a drive's root is no profile
  // Every name as written: "C:\Users\User\..\Other" is no folder of the
  // profile, whatever a lexical form would make of it.
  std::wstring p = folder;
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
  }
  p = NormalizeDevicePath(p);
  while (p.size() > 3 && p.back() == L'\\') p.pop_back();
  if (p.size() < base.size() || !platform::EqualsNoCase(std::wstring_view(p).substr(0, base.size()), base)) {
    return false;
  }
  if (p.size() > base.size() && p[base.size()] != L'\\') return false;
  std::wstring way = base;
  std::wstring_view rest = std::wstring_view(p).substr(base.size());
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == L'\\') rest.remove_prefix(1);
    const std::size_t end = rest.find(L'\\');
    const std::wstring_view name = rest.substr(0, end);
    rest.remove_prefix(end == std::wstring_view::npos ? rest.size() : end);
    if (name.empty()) continue;
    // "." and "..", names Windows takes as nothing (dots and spaces only),
    // a name that ends in a dot or a space (Windows drops those) and a
    // stream's colon name no plain folder of the profile.
    if (name.find_first_not_of(L". ") == std::wstring_view::npos || name.back() == L'.' || name.back() == L' ' ||
        name.find(L':') != std::wstring_view::npos) {
      return false;
    }
    way += L'\\';
    way += name;
  }
  // The way from the profile down: every folder there is the user's, so a
  // link on it is a user's link.
  std::wstring_view below = std::wstring_view(way).substr(base.size());
  std::size_t at = 0;
  while (at < below.size()) {
    const std::size_t next = below.find(L'\\', at + 1);
    const std::wstring component = base + std::wstring(below.substr(0, next));
    const DWORD attributes = platform::GetFileAttributesW(component.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) break;  // nothing further down exists
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    if (next == std::wstring_view::npos) break;
    at = next;
  }
  return true;
}

std::wstring UserTempPath() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD n = platform::GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return std::wstring();
  std::optional<std::wstring> temp = Judged("the temporary folder (TMP, TEMP)", std::wstring(buffer, n), kTempPlace);
  if (!temp || temp->empty()) return std::wstring();
  if (temp->back() != L'\\') temp->push_back(L'\\');
  return *temp;
}

std::optional<std::wstring> UserKnownFolderPath(int csidl) {
  const int id = csidl & ~CSIDL_FLAG_MASK;
  const wchar_t* place = DefaultPlace(id);
  std::optional<std::wstring> folder = platform::KnownFolderPath(id);
  if (place == nullptr) return folder;
  return Judged(ShellFolderWhat(id).c_str(), folder, place);
}

HRESULT UserFolderPathW(int csidl, wchar_t* path) {
  if (path == nullptr) return E_INVALIDARG;
  const int id = csidl & ~CSIDL_FLAG_MASK;
  const wchar_t* place = DefaultPlace(id);
  if (place == nullptr || !platform::IsProcessElevated()) {
    return platform::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
  }
  // Judged before the layer is asked: its CSIDL_FLAG_CREATE would make a
  // missing folder where the value points (in another profile).
  const std::optional<std::wstring> value = platform::KnownFolderPath(id);
  const std::optional<std::wstring> used = Judged(ShellFolderWhat(id).c_str(), value, place);
  path[0] = L'\0';
  if (!used) return value ? E_FAIL : platform::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
  if (value && *used == *value) return platform::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
  if (used->size() >= MAX_PATH) return E_FAIL;
  // The default place is there on Windows: made when missing, as the layer
  // makes the standard folders.
  if ((csidl & CSIDL_FLAG_CREATE) != 0 || (csidl & CSIDL_FLAG_DONT_VERIFY) == 0) {
    const DWORD attributes = platform::GetFileAttributesW(used->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD rc = CreateFolderTree(*used);
      if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return E_FAIL;
    }
  }
  std::copy(used->begin(), used->end(), path);
  path[used->size()] = L'\0';
  return S_OK;
}
