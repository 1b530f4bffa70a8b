#include "base/user_folders.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

#include "base/log_line.h"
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

constexpr wchar_t kTempPlace[] = L"AppData\\Local\\Temp";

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

// One folder as this run takes it: judged at its first ask, the same answer
// for the rest of the run (as a process keeps the environment it started
// with), so that a value a user's program changes meanwhile changes nothing.
struct Judgement {
  std::optional<std::wstring> value;  // as the layer gave it
  std::optional<std::wstring> used;   // as the run takes it
  std::string note;                   // the passed-over line; empty when the value is taken
  bool said = false;
};

// The judgements of this run, for the machine and elevation they were made
// on. Guards everything in it with mu.
struct Judgements {
  std::mutex mu;
  std::filesystem::path root;
  bool elevated = false;
  std::map<int, Judgement> by_folder;  // by CSIDL; kTempFolder for the temporary folder
};

constexpr int kTempFolder = -1;

Judgements& Judged() {
  static Judgements* judged = new Judgements();  // asked by walks while the process ends
  return *judged;
}

// The judgement of one folder: `value` is the layer's answer, asked only at
// the first ask of a run. The passed-over line is said once the log writes.
Judgement Judge(int folder, const char* what, const wchar_t* place,
                const std::function<std::optional<std::wstring>()>& value) {
  Judgements& j = Judged();
  const std::filesystem::path root = platform::MachineRoot();
  const bool elevated = platform::IsProcessElevated();
  {
    std::lock_guard<std::mutex> lock(j.mu);
    if (j.root != root || j.elevated != elevated) {
      j.by_folder.clear();
      j.root = root;
      j.elevated = elevated;
    }
    auto it = j.by_folder.find(folder);
    if (it != j.by_folder.end()) {
      if (it->second.note.empty() || it->second.said || !LogEnabled()) return it->second;
      it->second.said = true;
      LOG("{}", it->second.note);
      return it->second;
    }
  }
  Judgement judgement;
  judgement.value = value();
  judgement.used = judgement.value;
  if (judgement.value && elevated) {
    const std::wstring profile = PersonsProfileFolder();
    if (profile.empty()) {
      judgement.used = std::nullopt;
    } else if (!LiesInProfile(*judgement.value, profile)) {
      judgement.used = profile + L"\\" + place;
      judgement.note = fmt::format("{} {} named by the user's value is not in the person's profile {} or lies behind "
                                   "a link: {} used",
                                   what, platform::WideToUtf8(*judgement.value), platform::WideToUtf8(profile),
                                   platform::WideToUtf8(*judgement.used));
    }
  }
  std::lock_guard<std::mutex> lock(j.mu);
  if (j.root != root || j.elevated != elevated) return judgement;
  auto [it, fresh] = j.by_folder.emplace(folder, judgement);
  if (!it->second.note.empty() && !it->second.said && LogEnabled()) {
    it->second.said = true;
    LOG("{}", it->second.note);
  }
  return it->second;
}

std::optional<std::wstring> TempFolderAsGiven() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD n = platform::GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return std::nullopt;
  return std::wstring(buffer, n);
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

const wchar_t* UserFolderDefaultPlace(int csidl) {
  switch (csidl) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: return L"Desktop";
    case CSIDL_PROGRAMS: return L"AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
    case CSIDL_PERSONAL: return L"Documents";
    case CSIDL_STARTMENU: return L"AppData\\Roaming\\Microsoft\\Windows\\Start Menu";
    case CSIDL_MYMUSIC: return L"Music";
    case CSIDL_MYVIDEO: return L"Videos";
    case CSIDL_APPDATA: return L"AppData\\Roaming";
    case CSIDL_LOCAL_APPDATA: return L"AppData\\Local";
    case CSIDL_MYPICTURES: return L"Pictures";
    default: return nullptr;
  }
}

std::wstring UserTempPath() {
  std::optional<std::wstring> temp =
      Judge(kTempFolder, "the temporary folder (TMP, TEMP)", kTempPlace, TempFolderAsGiven).used;
  if (!temp || temp->empty()) return std::wstring();
  if (temp->back() != L'\\') temp->push_back(L'\\');
  return *temp;
}

std::optional<std::wstring> UserKnownFolderPath(int csidl) {
  const int id = csidl & ~CSIDL_FLAG_MASK;
  const wchar_t* place = UserFolderDefaultPlace(id);
  if (place == nullptr) return platform::KnownFolderPath(id);
  return Judge(id, ShellFolderWhat(id).c_str(), place, [id] { return platform::KnownFolderPath(id); }).used;
}

void ForgetUserFolders() {
  Judgements& j = Judged();
  std::lock_guard<std::mutex> lock(j.mu);
  j.by_folder.clear();
}
