/*
 * Creates, repairs and removes the product's launcher shortcuts on the user's desktop and in the
 * common Start-menu programs folder, through the shell's IShellLinkW and IPersistFile objects.
 * CreateShortcut fills a LinkSpec with the launcher and a bare file name, then hands it to a
 * placer, which adds the folder, steps around a foreign file of that name and saves. A shortcut
 * counts as the product's when its target path contains a fixed name, and only such files are
 * retargeted or deleted; deletions use the person's rights. Links that could not be saved are kept
 * as bits in HKCU and retried by CreateOwedLinks, which also settles links still leading to a
 * former install root.
 */
#include "src/shell/shortcut.h"

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <map>
#include <vector>

#include "base/file_io.h"
#include "base/logger.h"
#include "base/act_as_person.h"
#include "base/scoped_handle.h"
#include "base/user_folder_path.h"
#include "common/env/multi_inst.h"
#include "common/env/product_settings.h"
#include "common/env/registry_access.h"
#include "common/env/registry_mark.h"
#include "common/process/command_builder.h"
#include "common/system/module_files.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/shell_link.h"
#include "platform/text.h"
#include "src/shell/shell_integration.h"

namespace {

constexpr wchar_t kDefaultLinkName[] = L"墨岚舟匣-畅玩手机软件游戏";
// This is inserted before the extension when a file that is not the product's shortcut already
// holds the name, e.g. "A.lnk" becomes "A" + suffix + ".lnk".
constexpr wchar_t kForeignNameSuffix[] = L"-手机版";
constexpr wchar_t kOwedLinksValue[] = L"OwedLinks";

// Returns an in-process shell link object, or an empty holder when creation fails; every caller
// checks for empty before using it.
ScopedCom<IShellLinkW> NewShellLink() {
  ScopedCom<IShellLinkW> link;
  if (platform::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(link.receive())) != S_OK) {
    link.reset();
  }
  return link;
}

ScopedCom<IPersistFile> PersistFileOf(IShellLinkW* link) {
  ScopedCom<IPersistFile> file;
  // The result is empty when the link object does not expose IPersistFile.
  if (link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.receive())) != S_OK) file.reset();
  return file;
}

// The person's desktop (made with CSIDL_FLAG_CREATE in `flags`), the common
// Start-menu programs folder; empty when the system gives none.
std::wstring DesktopFolder(int flags) {
  wchar_t folder[MAX_PATH] = {};
  return SUCCEEDED(UserFolderPathW(CSIDL_DESKTOP | flags, folder)) ? std::wstring(folder) : std::wstring();
}

std::wstring StartMenuFolder() {
  wchar_t folder[MAX_PATH] = {};
  // Only S_OK counts, so S_FALSE, which means the folder does not exist, also gives an empty
  // string.
  return platform::SHGetFolderPathW(nullptr, CSIDL_COMMON_PROGRAMS, nullptr, SHGFP_TYPE_CURRENT, folder) == S_OK
             ? std::wstring(folder)
             : std::wstring();
}

// Saves the shortcut in `folder` under its name, or beside a foreign file of
// that name under the "-手机版" name.
bool PlaceIn(const std::wstring& folder, LinkSpec& shortcut) {
  // From here on, `link` is a full path, so the caller sees where the file went even when the save
  // fails.
  shortcut.link = folder + L"\\" + shortcut.link;
  // A file already there that is the product's own shortcut is simply overwritten by the save
  // below.
  if (FileExists(shortcut.link) && !IsShortcutToVeltris(shortcut.link)) {
    const std::size_t slash = shortcut.link.find_last_of(L"\\/");
    const std::size_t dot = shortcut.link.rfind(L'.');
    // A dot before the last slash belongs to a folder name, not to an extension. For "C:\a.b\Link"
    // there is no extension, so the suffix goes at the end.
    const bool has_extension = dot != std::wstring::npos && dot > slash;
    const std::wstring stem = has_extension ? shortcut.link.substr(0, dot) : shortcut.link;
    const std::wstring extension = has_extension ? shortcut.link.substr(dot) : std::wstring();
    shortcut.link = stem + kForeignNameSuffix + extension;
    // The person's desktop or Start menu: removed only as the person could,
    // and what the person could not remove is not saved over either.
    ActAsPersonWhereUsersChange person(shortcut.link);
    // The suffixed path is deleted before the save. When acting as the person fails, or the delete
    // does not return ERROR_SUCCESS, nothing is saved and false is returned.
    if (!person.acting() || DeleteOwnFile(shortcut.link) != ERROR_SUCCESS) {
      LOG("{} is left as it is: the person could not remove it, no link made there",
          platform::WideToUtf8(shortcut.link));
      return false;
    }
  }
  if (SaveShortcut(shortcut)) return true;
  // Never an older link of the product's that leads elsewhere in its place.
  RemoveLinkLeadingElsewhere(shortcut.link, shortcut.target);
  return false;
}

// The target a link file names; empty when it is no link the layer reads.
std::wstring TargetOf(const std::wstring& path) {
  ScopedCom<IShellLinkW> link = NewShellLink();
  if (!link) return std::wstring();
  ScopedCom<IPersistFile> file = PersistFileOf(link.get());
  // Load with mode 0 only reads the file; a missing file, or one that is not a shell link, fails
  // here.
  if (!file || file.get()->Load(path.c_str(), 0) != S_OK) return std::wstring();
  wchar_t target[MAX_PATH] = {};
  // SLGP_RAWPATH returns the stored path without expanding environment strings, and
  // SLGP_UNCPRIORITY prefers the UNC form.
  if (link.get()->GetPath(target, MAX_PATH, nullptr, SLGP_UNCPRIORITY | SLGP_RAWPATH) != S_OK) return std::wstring();
  return target;
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
  // The comparison is case-insensitive through towlower and does no normalisation: "C:\A\x.exe"
  // matches "c:\a\X.EXE" but not "C:/A/x.exe".
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towlower(x) == std::towlower(y);
         });
}

// The product's link at `path` saved again with `launcher` as its target,
// its other fields kept.
bool Retarget(const std::wstring& path, const std::wstring& launcher) {
  ScopedCom<IShellLinkW> link = NewShellLink();
  if (!link) return false;
  ScopedCom<IPersistFile> file = PersistFileOf(link.get());
  if (!file || file.get()->Load(path.c_str(), 0) != S_OK) return false;
  if (link.get()->SetPath(launcher.c_str()) != S_OK) return false;
  // As in SaveShortcut, links on the path are cleared before the save; a failure here abandons the
  // retarget and leaves the file as it was.
  if (ClearLinksOnPath(path) != ERROR_SUCCESS) return false;
  // TRUE makes the saved path the object's current file.
  return file.get()->Save(path.c_str(), TRUE) == S_OK;
}

// The names the installer gives its links in `folder`: the default and the
// game box client's, each also with the name beside a foreign file.
std::vector<std::wstring> OwnLinkPaths(const std::wstring& folder, bool desktop) {
  std::vector<std::wstring> stems = {kDefaultLinkName};
  // The client-type name is added only for the desktop, because CreateShortcut uses it only for
  // the desktop origin. With client type 4 the desktop list holds four paths; otherwise it holds
  // two.
  if (desktop && GetShortcutName() != kDefaultLinkName) stems.push_back(GetShortcutName());
  std::vector<std::wstring> paths;
  for (const std::wstring& stem : stems) {
    paths.push_back(folder + L"\\" + stem + L".lnk");
    paths.push_back(folder + L"\\" + stem + kForeignNameSuffix + L".lnk");
  }
  return paths;
}

// Every link of the installer's in `folder` that leads elsewhere than to
// `launcher` is saved again leading there, or removed; false when one still
// leads elsewhere.
bool SettleLinksIn(const std::wstring& folder, bool desktop, const std::wstring& launcher) {
  bool settled = true;
  for (const std::wstring& path : OwnLinkPaths(folder, desktop)) {
    // This skips absent files, files that are not the product's shortcuts, and links already
    // leading to `launcher` by a case-insensitive comparison.
    if (!FileExists(path) || !IsShortcutToVeltris(path) || SamePath(TargetOf(path), launcher)) continue;
    if (Retarget(path, launcher)) {
      LOG("{} leads to {} again", platform::WideToUtf8(path), platform::WideToUtf8(launcher));
    } else if (!RemoveLinkLeadingElsewhere(path, launcher)) {
      settled = false;
    }
  }
  return settled;
}

}  // namespace

bool RemoveLinkLeadingElsewhere(const std::wstring& path, const std::wstring& launcher) {
  // When nothing is there, or the file is not the product's shortcut, the call counts as done and
  // the file is never touched.
  if (!FileExists(path) || !IsShortcutToVeltris(path)) return true;
  const std::wstring target = TargetOf(path);
  if (SamePath(target, launcher)) return true;
  // The person's desktop is removed from only as the person could.
  ActAsPersonWhereUsersChange person(path);
  // When the program fails to act as the person, this counts the same as a failed delete, and the
  // link stays.
  if (person.acting() && DeleteOwnFile(path) == ERROR_SUCCESS) {
    LOG("{} removed: it led to {}", platform::WideToUtf8(path), platform::WideToUtf8(target));
    return true;
  }
  LOG("{} still leads to {}: it could not be saved again nor removed", platform::WideToUtf8(path),
      platform::WideToUtf8(target));
  return false;
}

std::uint32_t SettleFormerLinks() {
  const std::wstring launcher = LauncherPath();
  // Bits are set per folder: the desktop failing alone returns 1, and both folders failing return
  // 3.
  std::uint32_t unsettled = 0;
  // Flags 0 mean the desktop folder is not created here; a missing desktop is skipped, the same as
  // an empty Start-menu path.
  const std::wstring desktop = DesktopFolder(0);
  if (!desktop.empty() && !SettleLinksIn(desktop, true, launcher)) unsettled |= kOwedDesktopLink;
  const std::wstring programs = StartMenuFolder();
  if (!programs.empty() && !SettleLinksIn(programs, false, launcher)) unsettled |= kOwedStartMenuLink;
  return unsettled;
}

bool CreateShortcut(const LinkPlacer& place, int origin) {
  LinkSpec shortcut;
  // The origin number becomes the "from" option, e.g. 4 for a Start-menu link.
  shortcut.arguments =
      BuildCommandLine({{"from", std::to_string(origin)}, {"launch-proc-name", "VeltrisStore.exe"}});
  shortcut.link = std::wstring(kDefaultLinkName) + L".lnk";
  shortcut.target = LauncherPath();
  // Only the desktop origin takes the client-type name and records it; every other origin keeps
  // the default name.
  if (origin == kLaunchFromDesktopLink) {
    const std::wstring name = GetShortcutName();
    shortcut.link = name + L".lnk";
    SaveLastLinkName(name);
  }
  // The placer receives the spec by reference and turns `link` into the full path before it saves.
  return place(shortcut);
}

bool PlaceDesktopLink(LinkSpec& shortcut) {
  const std::wstring folder = DesktopFolder(CSIDL_FLAG_CREATE);
  // CSIDL_FLAG_CREATE lets the desktop folder be made when it is missing. An empty result fails
  // without any save.
  return !folder.empty() && PlaceIn(folder, shortcut);
}

bool PlaceStartMenuLink(LinkSpec& shortcut) {
  const std::wstring folder = StartMenuFolder();
  return !folder.empty() && PlaceIn(folder, shortcut);
}

bool SaveShortcut(const LinkSpec& shortcut) {
  ScopedCom<IShellLinkW> link = NewShellLink();
  if (!link) return false;
  if (link.get()->SetPath(shortcut.target.c_str()) != S_OK) return false;
  // The description is always set, even when it is empty.
  if (link.get()->SetDescription(shortcut.description.c_str()) != S_OK) return false;
  if (!shortcut.arguments.empty() && link.get()->SetArguments(shortcut.arguments.c_str()) != S_OK) return false;
  if (!shortcut.icon.empty() && link.get()->SetIconLocation(shortcut.icon.c_str(), 0) != S_OK) return false;
  ScopedCom<IPersistFile> file = PersistFileOf(link.get());
  if (!file) return false;
  // The link file is the installer's own: never saved through a link.
  if (ClearLinksOnPath(shortcut.link) != ERROR_SUCCESS) return false;
  return file.get()->Save(shortcut.link.c_str(), TRUE) == S_OK;
}

// This is a plain, case-sensitive substring test on the target. A file that is not a readable link
// has an empty target and so never matches.
bool IsShortcutToVeltris(const std::wstring& path) { return TargetOf(path).find(L"Veltris") != std::wstring::npos; }

std::wstring GetShortcutName() {
  // Only client type 4 has its own name; every other type, unknown ones included, gets the default
  // name.
  static const std::map<std::int32_t, std::wstring> names = {{4, L"舟匣：小游戏盒子"}};
  auto it = names.find(GetClientType());
  return it != names.end() ? it->second : std::wstring(kDefaultLinkName);
}

void SaveLastLinkName(const std::wstring& name) {
  // The name is written under HKCU, so each user keeps the name last used for their own desktop
  // link.
  RegWriteString(HKEY_CURRENT_USER, MultiInst::Instance().EnvRegKey() + L"\\Values", L"LastLnk", name);
}

bool CreateSdkDesktopLinkOnce() {
  if (!CreateShortcut(PlaceDesktopLink, kLaunchFromDesktopLink)) return false;
  // The mark is set only after a saved link, so a failed attempt leaves it unset.
  RegistryMark(L"pczqx.sdk.desktop_link.mark").Set();
  return true;
}

std::uint32_t OwedLinks() {
  const std::uint64_t owed = RegReadQword(HKEY_CURRENT_USER, MultiInst::Instance().product_key(), kOwedLinksValue, 0);
  // Bits other than the two known ones are dropped, so a stored 7 reads as 3; a missing value
  // reads as 0.
  return static_cast<std::uint32_t>(owed & (kOwedDesktopLink | kOwedStartMenuLink));
}

void RecordOwedLinks(std::uint32_t owed) {
  const std::wstring key = MultiInst::Instance().product_key();
  if (owed == 0) {
    // The value is deleted rather than stored as 0, so nothing remains once no link is owed.
    RegDeleteValues(HKEY_CURRENT_USER, key, {kOwedLinksValue});
  } else {
    RegWriteQword(HKEY_CURRENT_USER, key, kOwedLinksValue, owed);
  }
}

void CreateOwedLinks() {
  const std::uint32_t owed = OwedLinks();
  if (owed == 0) return;
  std::uint32_t still = 0;
  // Each owed kind is retried on its own, and a kind that is not owed is not created here.
  if ((owed & kOwedDesktopLink) != 0 && !CreateSdkDesktopLinkOnce()) still |= kOwedDesktopLink;
  if ((owed & kOwedStartMenuLink) != 0 && !CreateShortcut(PlaceStartMenuLink, kLaunchFromStartMenuLink)) {
    still |= kOwedStartMenuLink;
  }
  // A folder where a former link could not be settled is marked owed too, so the next run creates
  // its link and settles it again.
  still |= SettleFormerLinks();
  if (still != 0) {
    LOG("links still not saved: desktop {}, start menu {}", (still & kOwedDesktopLink) != 0,
        (still & kOwedStartMenuLink) != 0);
  } else {
    LOG("owed links saved");
  }
  // The stored bits are replaced with only what still failed, and 0 deletes the value.
  RecordOwedLinks(still);
}
