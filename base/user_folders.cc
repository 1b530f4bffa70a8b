#include "base/user_folders.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/act_as_person.h"
#include "base/drive_path.h"
#include "base/last_error.h"
#include "base/log_line.h"
#include "base/scoped_handle.h"
#include "base/system_temp.h"
#include "base/windows_path.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/known_folders.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/token.h"
#include "platform/win_error.h"

namespace {

// How the log names a shell folder of the user's.
std::string ShellFolderLogName(int csidl) { return fmt::format("the shell folder {}", csidl); }


// The folder this run uses for one of the person's folders: chosen at its
// first ask, the same answer for the rest of the run (as a process keeps the
// environment it started with), so that a value a user's program changes
// meanwhile changes nothing.
struct ChosenFolder {
  std::optional<std::wstring> value;  // as the layer gave it
  std::optional<std::wstring> used;   // as the run takes it
  std::string note;                   // the passed-over line; empty when the value is taken
  bool said = false;
};

// The folders this run chose, for the machine and elevation they were
// chosen on. Guards everything in it with mu.
struct ChosenFolders {
  std::mutex mu;
  std::filesystem::path root;
  bool elevated = false;
  std::map<int, ChosenFolder> by_folder;  // by CSIDL; kTempFolder for the temporary folder
};

constexpr int kTempFolder = -1;

ChosenFolders& ChosenThisRun() {
  static ChosenFolders* chosen = new ChosenFolders();  // asked by walks while the process ends
  return *chosen;
}

// Chooses the folder this run uses for one of the person's folders:
// `value` is the layer's answer, asked only at the first ask of a run. The line of a folder not taken is said once the
// log writes.
ChosenFolder ChooseFolder(int folder, const char* what, const std::function<std::optional<std::wstring>()>& value) {
  ChosenFolders& j = ChosenThisRun();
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
  ChosenFolder chosen;
  chosen.value = value();
  chosen.used = chosen.value;
  if (chosen.value && elevated) {
    const std::string why = WhyNotThePersonsFolder(*chosen.value, PersonsProfileFolder());
    if (!why.empty()) {
      chosen.used = std::nullopt;
      chosen.note = fmt::format("{} {} is not used: {}; the run goes on without it", what,
                                   platform::WideToUtf8(*chosen.value), why);
    }
  }
  std::lock_guard<std::mutex> lock(j.mu);
  if (j.root != root || j.elevated != elevated) return chosen;
  auto [it, fresh] = j.by_folder.emplace(folder, chosen);
  if (!it->second.note.empty() && !it->second.said && LogEnabled()) {
    it->second.said = true;
    LOG("{}", it->second.note);
  }
  return it->second;
}

// Whether `folder` (drive form) lies at or below `base` (drive form).
bool AtOrBelow(const std::wstring& folder, const std::wstring& base) {
  if (base.empty() || folder.size() < base.size()) return false;
  if (!platform::EqualsNoCase(std::wstring_view(folder).substr(0, base.size()), base)) return false;
  return folder.size() == base.size() || base.back() == L'\\' || folder[base.size()] == L'\\';
}

constexpr wchar_t kProfileList[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

// The folders of the machine that hold profiles: the profiles' folder
// (ProfileList "ProfilesDirectory", C:\Users by default) and every profile
// of the profile list, in drive form.
std::vector<std::wstring> ProfileFolders() {
  std::vector<std::wstring> folders;
  const std::optional<std::wstring> directory =
      platform::RegReadPathValue(HKEY_LOCAL_MACHINE, kProfileList, L"ProfilesDirectory");
  folders.push_back(DrivePath::Of(directory.value_or(L"C:\\Users")).text());
  HKEY list = nullptr;
  if (platform::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfileList, 0, KEY_READ, &list) != ERROR_SUCCESS) return folders;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256] = {};
    DWORD chars = 256;
    if (platform::RegEnumKeyExW(list, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const std::wstring key = std::wstring(kProfileList) + L"\\" + std::wstring(name, chars);
    if (auto profile = platform::RegReadPathValue(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath")) {
      folders.push_back(DrivePath::Of(*profile).text());
    }
  }
  platform::RegCloseKey(list);
  return folders;
}

// Whether `name`, one name of a path, is a plain folder name: not "." or
// "..", not made of dots and spaces only, not ending in a dot or a space
// (Windows drops those), no stream's colon.
bool IsPlainName(std::wstring_view name) {
  return !name.empty() && name.find_first_not_of(L". ") != std::wstring_view::npos && name.back() != L'.' &&
         name.back() != L' ' && name.find(L':') == std::wstring_view::npos;
}

std::optional<std::wstring> TempFolderAsGiven() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD n = platform::GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return std::nullopt;
  return std::wstring(buffer, n);
}

// What the person could do in a folder, asked as Windows' access check
// would answer it: under the person's own token.
struct PersonsProbe {
  bool person = false;          // the run has a person to act as
  DWORD error = ERROR_SUCCESS;  // making a file there as the person
  std::wstring account;         // the person's account, the owner of what the person makes
};

// Makes a file of a new name in `folder` as the person, reads whose it is,
// and removes it again: nothing stays. The layer checks the person's rights
// there as Windows does (the folder's rights and the person's token), so
// the answer is the one every later file call of the person's would meet.
PersonsProbe ProbeAsPerson(const std::wstring& folder) {
  static std::atomic<unsigned> next{0};
  PersonsProbe probe;
  ActAsPerson person;
  if (!person.acting()) return probe;
  probe.person = true;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string leaf =
        fmt::format("~veltris-probe-{}-{}.tmp", platform::GetCurrentProcessId(), next.fetch_add(1));
    const std::wstring name = folder + (folder.back() == L'\\' ? L"" : L"\\") + platform::Utf8ToWide(leaf);
    ScopedHandle made(platform::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!made) {
      probe.error = LastErrorOr(ERROR_ACCESS_DENIED);
      if (probe.error == ERROR_FILE_EXISTS) continue;  // another program's name: never touched
      return probe;
    }
    probe.error = ERROR_SUCCESS;
    if (!platform::GetFileOwnerByHandle(made.get(), &probe.account)) probe.error = LastErrorOr(ERROR_ACCESS_DENIED);
    made.reset();
    platform::DeleteFileW(name.c_str());
    return probe;
  }
  return probe;
}

}  // namespace

std::wstring PersonsProfileFolder() {
  HANDLE raw = nullptr;
  if (!platform::OpenProcessToken(platform::GetCurrentProcess(), platform::TOKEN_QUERY, &raw)) return std::wstring();
  ScopedHandle token(raw);
  wchar_t buffer[MAX_PATH * 2] = {};
  DWORD size = MAX_PATH * 2;
  if (!platform::GetUserProfileDirectoryW(token.get(), buffer, &size)) return std::wstring();
  return DrivePath::Of(buffer).text();
}

std::string WhyNotThePersonsFolder(const std::wstring& folder, const std::wstring& profile) {
  // Every name as written: "C:\\Users\\User\\..\\Other" names no folder of
  // the person's, whatever a lexical form would make of it.
  std::wstring p = folder;
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
  }
  if (p.size() > 4 && p[0] == L'\\' && p[1] == L'\\' && (p[2] == L'?' || p[2] == L'.') && p[3] == L'\\') {
    p = p.substr(4);
  }
  const bool drive = p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) &&
                     p[1] == L':' && p[2] == L'\\';
  if (!drive) return "it names no folder on a drive";
  for (std::size_t at = 3; at < p.size();) {
    const std::size_t end = std::min(p.find(L'\\', at), p.size());
    const std::wstring_view name = std::wstring_view(p).substr(at, end - at);
    if (!name.empty() && !IsPlainName(name)) return "one of its names is no plain folder name";
    at = end + 1;
  }
  const std::wstring form = DrivePath::Of(p).text();
  if (form.empty()) return "it names no folder on a drive";
  const std::wstring own = DrivePath::Of(profile).text();
  if (own.empty() || !AtOrBelow(form, own)) {
    for (const std::wstring& profiles : ProfileFolders()) {
      if (profiles.size() > 3 && AtOrBelow(form, profiles)) {
        return fmt::format("it lies in another profile, {} holds it", platform::WideToUtf8(profiles));
      }
    }
  }
  // The way from the drive's root down: a link in a folder users can change
  // is a user's (only a program that can change a folder can make a link in
  // it); one in a folder only administrators can change is an
  // administrator's, and the way goes on through it. The owner of each
  // folder on it below the root is kept, to be told from the person's.
  std::wstring deepest = form.substr(0, 3);
  std::vector<std::pair<std::wstring, std::wstring>> users_folders;  // a folder and its owner, a user's account
  for (std::size_t at = 3; at < form.size();) {
    const std::size_t end = std::min(form.find(L'\\', at), form.size());
    const std::wstring component = form.substr(0, end);
    const DWORD attributes = platform::GetFileAttributesW(component.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) break;  // nothing further down exists
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        !platform::OnlyAdministratorsCanChange(PathParent(component).c_str())) {
      return fmt::format("a user's link {} lies on its way", platform::WideToUtf8(component));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return fmt::format("{} is no folder", platform::WideToUtf8(component));
    }
    std::wstring owner;
    if (!platform::GetFileOwner(component.c_str(), &owner)) {
      return fmt::format("the owner of {} cannot be read, error {}", platform::WideToUtf8(component),
                         platform::GetLastError());
    }
    if (!platform::IsAdministratorsAccount(owner)) users_folders.emplace_back(component, owner);
    deepest = component;
    at = end + 1;
  }
  const PersonsProbe probe = ProbeAsPerson(deepest);
  if (!probe.person) {
    // No person to act as (no linked token): a folder of the person's is
    // used only where no user could have put or changed anything.
    if (!platform::OnlyAdministratorsCanChange(deepest.c_str())) {
      return "the run has no person to act as and users could change it";
    }
  } else if (probe.error != ERROR_SUCCESS) {
    return probe.error == ERROR_ACCESS_DENIED
               ? std::string("the person could not make files there")
               : fmt::format("the person could not make files there, error {}", probe.error);
  }
  for (const auto& [component, owner] : users_folders) {
    if (probe.person && platform::EqualsNoCase(owner, probe.account)) continue;
    return fmt::format("{} is another user's ({})", platform::WideToUtf8(component),
                       platform::WideToUtf8(platform::AccountName(owner)));
  }
  return std::string();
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
      ChooseFolder(kTempFolder, "the temporary folder (TMP, TEMP)", TempFolderAsGiven).used;
  if (!temp || temp->empty()) return std::wstring();
  if (temp->back() != L'\\') temp->push_back(L'\\');
  return *temp;
}

std::wstring LogTempPath() {
  std::wstring temp = UserTempPath();
  if (temp.empty()) temp = platform::IsProcessElevated() ? SystemTempPath() : std::wstring(L"C:\\Windows\\Temp\\");
  return temp;
}

std::optional<std::wstring> UserKnownFolderPath(int csidl) {
  const int id = csidl & ~CSIDL_FLAG_MASK;
  const wchar_t* place = UserFolderDefaultPlace(id);
  if (place == nullptr) return platform::KnownFolderPath(id);
  return ChooseFolder(id, ShellFolderLogName(id).c_str(), [id] { return platform::KnownFolderPath(id); }).used;
}

void ForgetUserFolders() {
  ChosenFolders& j = ChosenThisRun();
  std::lock_guard<std::mutex> lock(j.mu);
  j.by_folder.clear();
}
