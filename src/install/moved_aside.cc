#include "src/install/moved_aside.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <algorithm>
#include <cwchar>
#include <mutex>

#include "base/person_rights.h"
#include "base/file_io.h"
#include "base/logger.h"
#include "base/scoped_handle.h"
#include "base/windows_path.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "src/config/global_config.h"

namespace {

using platform::WideToUtf8;

// The record: one value under an HKLM key of its own (only administrators
// can change it), beside the product key so that a rolled-back install
// keeps it. One folder a line: its path, a tab, the identity of the entry
// moved ("<volume serial>:<file id>", hexadecimal), a tab, the names the
// installer lays down in it joined by "|". A tab and "|" never stand in a
// Windows path or name. An older record has the path alone.
constexpr wchar_t kMovedAsideValue[] = L"MovedAside";
std::mutex g_moved_aside_mutex;  // guards the read-change-write of the record within the process

// The components' and archives' folder right in the data folder.
constexpr wchar_t kComponentFolder[] = L"Component";

std::wstring MovedAsideKey() {
  const std::wstring product = MultiInst::Instance().product_key();
  return product.empty() ? product : product + L"Installer";
}

std::vector<std::wstring> Split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find(separator, at);
    if (end == std::wstring::npos) end = text.size();
    parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

std::optional<EntryIdentity> ParseIdentity(const std::wstring& text) {
  const std::size_t colon = text.find(L':');
  if (colon == std::wstring::npos || colon == 0 || colon + 1 >= text.size()) return std::nullopt;
  auto hex = [](const std::wstring& digits, std::uint64_t* value) {
    if (digits.empty() || digits.size() > 16) return false;
    *value = 0;
    for (const wchar_t c : digits) {
      const int digit = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10 : -1;
      if (digit < 0) return false;
      *value = (*value << 4) | static_cast<std::uint64_t>(digit);
    }
    return true;
  };
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  if (!hex(text.substr(0, colon), &volume) || volume > 0xFFFFFFFFull || !hex(text.substr(colon + 1), &file)) {
    return std::nullopt;
  }
  return EntryIdentity{static_cast<DWORD>(volume), file};
}

std::vector<MovedAsideEntry> ReadRecord() {
  std::vector<MovedAsideEntry> entries;
  const std::wstring key = MovedAsideKey();
  if (key.empty()) return entries;
  for (const std::wstring& line : Split(RegReadString(HKEY_LOCAL_MACHINE, key, kMovedAsideValue, L""), L'\n')) {
    if (line.empty()) continue;
    const std::vector<std::wstring> fields = Split(line, L'\t');
    MovedAsideEntry entry;
    entry.folder = fields[0];
    if (fields.size() >= 2) entry.identity = ParseIdentity(fields[1]);
    if (fields.size() >= 3) {
      for (std::wstring& name : Split(fields[2], L'|')) {
        if (!name.empty()) entry.installers.push_back(std::move(name));
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool WriteRecord(const std::vector<MovedAsideEntry>& entries) {
  const std::wstring key = MovedAsideKey();
  if (key.empty()) return false;
  if (entries.empty()) return RegDeleteValues(HKEY_LOCAL_MACHINE, key, {kMovedAsideValue});
  std::wstring text;
  for (const MovedAsideEntry& entry : entries) {
    text += entry.folder;
    if (entry.identity) {
      text += fmt::format(L"\t{:x}:{:x}\t", entry.identity->volume, entry.identity->file);
      for (std::size_t i = 0; i < entry.installers.size(); ++i) {
        if (i > 0) text += L'|';
        text += entry.installers[i];
      }
    }
    text += L'\n';
  }
  return RegWriteString(HKEY_LOCAL_MACHINE, key, kMovedAsideValue, text);
}

bool IsLinkEntry(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
bool IsFolderEntry(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Opens the entry at `path` as itself (a link as the link), held against
// renames and removals by any process while the handle lives.
ScopedHandle HoldAsItself(const std::wstring& path, DWORD* attributes) {
  ScopedHandle entry(platform::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING,
                                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  *attributes = INVALID_FILE_ATTRIBUTES;
  BY_HANDLE_FILE_INFORMATION info;
  if (entry && platform::GetFileInformationByHandle(entry.get(), &info)) *attributes = info.dwFileAttributes;
  return entry;
}

struct Entry {
  std::wstring name;
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
};

// The entries right in `folder`.
std::vector<Entry> EntriesIn(const std::wstring& folder) {
  std::vector<Entry> entries;
  WIN32_FIND_DATAW found;
  ScopedFind find(platform::FindFirstFileW((folder + L"\\*").c_str(), &found));
  if (!find) return entries;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") entries.push_back({name, found.dwFileAttributes});
  } while (platform::FindNextFileW(find.get(), &found));
  return entries;
}

bool NamedIn(const std::vector<std::wstring>& names, const std::wstring& name) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::wstring& n) { return platform::EqualsNoCase(n, name); });
}

std::string Joined(const std::vector<std::wstring>& names) {
  std::string text;
  for (const std::wstring& name : names) text += (text.empty() ? "" : ", ") + WideToUtf8(name);
  return text;
}

// What stands at `folder` (as itself) against the entry of `identity`: that
// folder (held in `*held`), that link (a user's link moved aside as the
// link it was), anything else, nothing.
enum class Found { kThatFolder, kThatLink, kOther, kNothing, kUnreadable };
Found HoldMovedFolder(const std::wstring& folder, const std::optional<EntryIdentity>& identity, ScopedHandle* held) {
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  ScopedHandle self = HoldAsItself(folder, &attributes);
  if (!self) {
    const DWORD error = platform::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Found::kNothing : Found::kUnreadable;
  }
  if (!identity || IdentityOf(self.get()) != identity) return Found::kOther;
  if (IsLinkEntry(attributes)) return Found::kThatLink;
  if (!IsFolderEntry(attributes)) return Found::kOther;
  *held = std::move(self);
  return Found::kThatFolder;
}

// Moves what `from` holds into `to`, entry by entry, each renamed as it is,
// with the person's own rights; then removes `from` when it is empty. The
// entries that stay.
std::vector<std::wstring> MoveEntriesAsPerson(const std::wstring& from, const std::wstring& to) {
  ActAsPerson person;
  if (!person.acting()) {
    LOG("{} stays where it is: the person's own rights could not be taken to move what it holds", WideToUtf8(from));
    return {L"*"};
  }
  std::vector<std::wstring> stayed;
  for (const Entry& entry : EntriesIn(from)) {
    const std::wstring source = from + L"\\" + entry.name;
    if (!platform::MoveFileExW(source.c_str(), (to + L"\\" + entry.name).c_str(), 0)) {
      LOG("{} stays where it is, the person could not move it to {}, error {}", WideToUtf8(source), WideToUtf8(to),
          platform::GetLastError());
      stayed.push_back(entry.name);
    }
  }
  if (stayed.empty()) platform::RemoveDirectoryW(from.c_str());
  return stayed;
}

enum class Outcome { kDone, kTryAgain };

Outcome RemoveMovedFolder(const MovedAsideEntry& entry) {
  const std::string folder = WideToUtf8(entry.folder);
  if (!entry.identity) {
    LOG("{} in the record of folders moved aside has no identity of the folder moved (an older record): nothing "
        "of it is removed by its path alone, forgotten",
        folder);
    return Outcome::kDone;
  }
  if (entry.folder.size() <= 3 || entry.folder[1] != L':') {
    LOG("{} in the record of folders moved aside is no such folder: left alone and forgotten", folder);
    return Outcome::kDone;
  }
  // The way held: nothing on it can be swapped while the folder is looked
  // at and emptied.
  PathHold way = HoldPath(PathParent(entry.folder), true);
  if (!way.ok()) {
    LOG("{}, moved aside by the installer, lies behind a link that is not the installer's: nothing of it removed, "
        "forgotten",
        folder);
    return Outcome::kDone;
  }
  ScopedHandle self;
  switch (way.whole() ? HoldMovedFolder(entry.folder, entry.identity, &self) : Found::kNothing) {
    case Found::kNothing:
      LOG("{}, moved aside by the installer, is no longer there: forgotten", folder);
      return Outcome::kDone;
    case Found::kUnreadable:
      LOG("{}, moved aside by the installer, cannot be looked at, error {}: left, tried again by the next run",
          folder, platform::GetLastError());
      return Outcome::kTryAgain;
    case Found::kOther:
      LOG("{} is not the folder the installer moved aside there (another entry stands at its name): nothing of it "
          "removed, forgotten",
          folder);
      return Outcome::kDone;
    case Found::kThatLink: {
      // A user's link that stood at the folder's name: it goes as a link,
      // what it leads to is never entered.
      bool removed = false;
      {
        ActAsPerson person;
        removed = person.acting() && (platform::RemoveDirectoryW(entry.folder.c_str()) ||
                                      platform::DeleteFileW(entry.folder.c_str()));
      }
      if (removed) {
        LOG("{}, moved aside by the installer, removed", folder);
        return Outcome::kDone;
      }
      LOG("{}, moved aside by the installer, could not be removed whole: left, tried again by the next run", folder);
      return Outcome::kTryAgain;
    }
    case Found::kThatFolder:
      break;
  }
  // Held: it cannot be renamed away or replaced while the installer's names
  // in it go, as the person could remove them.
  bool installers_left = false;
  for (const std::wstring& name : entry.installers) {
    const std::wstring child = entry.folder + L"\\" + name;
    if (platform::GetFileAttributesW(child.c_str()) == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = platform::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) continue;
    }
    if (!RemoveFolderTreeAsPerson(child)) installers_left = true;
  }
  std::vector<std::wstring> others;
  for (const Entry& left : EntriesIn(entry.folder)) others.push_back(left.name);
  self.reset();
  if (others.empty()) {
    bool removed = false;
    {
      ActAsPerson person;
      removed = person.acting() && platform::RemoveDirectoryW(entry.folder.c_str());
    }
    if (removed) {
      LOG("{}, moved aside by the installer, removed", folder);
      return Outcome::kDone;
    }
    installers_left = true;
  }
  if (installers_left) {
    LOG("{}, moved aside by the installer, could not be removed whole: left, tried again by the next run", folder);
    return Outcome::kTryAgain;
  }
  LOG("{}, moved aside by the installer: what the installer laid down in it removed, what it did not lay down "
      "stays there: {}",
      folder, Joined(others));
  return Outcome::kDone;
}

}  // namespace

std::vector<MovedAsideEntry> ReadMovedAside() {
  std::lock_guard<std::mutex> lock(g_moved_aside_mutex);
  return ReadRecord();
}

bool RecordMovedAside(const MovedAsideEntry& entry) {
  std::lock_guard<std::mutex> lock(g_moved_aside_mutex);
  std::vector<MovedAsideEntry> entries = ReadRecord();
  entries.push_back(entry);
  return WriteRecord(entries);
}

void ForgetMovedAside(const std::wstring& folder) {
  std::lock_guard<std::mutex> lock(g_moved_aside_mutex);
  std::vector<MovedAsideEntry> entries = ReadRecord();
  std::erase_if(entries, [&](const MovedAsideEntry& e) { return platform::EqualsNoCase(e.folder, folder); });
  WriteRecord(entries);
}

std::vector<std::wstring> InstallersNamesIn(const std::wstring& root, const std::wstring& install_dir,
                                            const std::wstring& data_dir) {
  std::vector<std::wstring> names;
  auto add = [&names](const std::wstring& name) {
    if (!name.empty() && !NamedIn(names, name)) names.push_back(name);
  };
  if (platform::EqualsNoCase(root, install_dir)) {
    for (const ComponentKind kind : {kComponentProductData, kComponentApplication, kComponentBox, kComponentImage,
                                     kComponentZelkRuntime, kComponentMoGamer, kComponentVexoApplet,
                                     kComponentHybridCloud, kComponentEngine, kComponentKnowledgebase,
                                     kComponentOrvil}) {
      add(ComponentFolderName(kind));
    }
  }
  if (platform::EqualsNoCase(root, data_dir)) {
    add(kComponentFolder);
    // The archives' folder, where it lies in the data folder.
    const std::wstring download = g_config->download_dir();
    if (download.size() > root.size() + 1 && download[root.size()] == L'\\' &&
        platform::EqualsNoCase(download.substr(0, root.size()), root)) {
      const std::wstring below = download.substr(root.size() + 1);
      add(below.substr(0, below.find(L'\\')));
    }
  }
  return names;
}

std::vector<std::wstring> KeepWhatTheInstallerDoesNotLayDown(const MovedAsideEntry& moved, const std::wstring& root) {
  const std::string aside = WideToUtf8(moved.folder);
  PathHold way = HoldPath(PathParent(moved.folder), true);
  ScopedHandle self;
  const Found found = way.whole() ? HoldMovedFolder(moved.folder, moved.identity, &self) : Found::kNothing;
  if (found == Found::kThatLink) return {};  // a user's link moved aside holds nothing
  if (found != Found::kThatFolder) {
    // What stands there now is not what was moved: nothing of it is the
    // product's or the person's to put back.
    LOG("{} is not the folder just moved aside: nothing of it is put back into {}", aside, WideToUtf8(root));
    return {};
  }
  std::vector<std::wstring> stays;
  std::vector<std::wstring> stayed_names;
  for (const Entry& entry : EntriesIn(moved.folder)) {
    if (NamedIn(moved.installers, entry.name)) continue;
    const std::wstring from = moved.folder + L"\\" + entry.name;
    const std::wstring to = root + L"\\" + entry.name;
    // A file or a link right in it would need a place in the admin-only
    // folder, which only administrators may make: it stays.
    if (IsLinkEntry(entry.attributes) || !IsFolderEntry(entry.attributes)) {
      stayed_names.push_back(entry.name);
      continue;
    }
    // A folder of the same name that users can write, as the old one was,
    // made by the installer in its own folder (nothing else can be there).
    if (!platform::CreateDirectoryW(to.c_str(), nullptr) || !platform::SetFolderUsersCanWrite(to.c_str())) {
      LOG("{} cannot be made for what {} holds, error {}: it stays there", WideToUtf8(to), WideToUtf8(from),
          platform::GetLastError());
      stays.push_back(from);
      continue;
    }
    const std::vector<std::wstring> stayed = MoveEntriesAsPerson(from, to);
    if (stayed.empty()) {
      LOG("{}, not laid down by the installer, is kept at {}", WideToUtf8(from), WideToUtf8(to));
    } else {
      LOG("{}, not laid down by the installer, is kept at {}, but for what stays at {}: {}", WideToUtf8(from),
          WideToUtf8(to), WideToUtf8(from), Joined(stayed));
      stays.push_back(from);
    }
  }
  if (!stayed_names.empty()) {
    LOG("what the installer does not lay down right in {} stays in {}: {}", WideToUtf8(root), aside,
        Joined(stayed_names));
    stays.insert(stays.begin(), moved.folder);
  }
  return stays;
}

void RemoveRecordedMovedAside() {
  // Only an elevated run moves folders aside or can change the record.
  if (!platform::IsProcessElevated()) return;
  std::lock_guard<std::mutex> lock(g_moved_aside_mutex);
  const std::vector<MovedAsideEntry> recorded = ReadRecord();
  if (recorded.empty()) return;
  std::vector<MovedAsideEntry> kept;
  for (const MovedAsideEntry& entry : recorded) {
    if (RemoveMovedFolder(entry) == Outcome::kTryAgain) kept.push_back(entry);
  }
  if (!WriteRecord(kept)) LOG("the record of folders moved aside could not be written");
}
