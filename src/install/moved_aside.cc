#include "src/install/moved_aside.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <algorithm>
#include <mutex>

#include "base/person_rights.h"
#include "base/file_io.h"
#include "base/folder_listing.h"
#include "base/last_error.h"
#include "base/logger.h"
#include "base/own_roots.h"
#include "base/path_entries.h"
#include "base/person_rights.h"
#include "base/scoped_handle.h"
#include "base/windows_path.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/security.h"
#include "platform/text.h"

namespace {

using platform::WideToUtf8;

// The record: one value under an HKLM key of its own (only administrators
// can change it), beside the product key so that a rolled-back install
// keeps it. One entry a line, its fields split by tabs: the path moved to;
// the identity of the entry moved ("<volume serial>:<file id>",
// hexadecimal); the installer's names in a root moved whole, joined by "|";
// "entry" for one of the installer's entries, else a root moved whole; and
// "open" while the job that moved it has not ended with the product whole.
// A tab and "|" never stand in a Windows path or name. An older record has
// the first three fields (a root moved whole) or the path alone.
constexpr wchar_t kMovedAsideValue[] = L"MovedAside";
constexpr wchar_t kEntryKind[] = L"entry";
constexpr wchar_t kOpenState[] = L"open";
constexpr wchar_t kAsideMark[] = L".moved-";
std::mutex g_moved_aside_mutex;  // guards the read-change-write of the record within the process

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
  const std::wstring text = RegReadString(HKEY_LOCAL_MACHINE, key, kMovedAsideValue, L"");
  if (text.empty()) {
    const DWORD type = RegValueType(HKEY_LOCAL_MACHINE, key, kMovedAsideValue);
    if (type != REG_NONE && type != REG_SZ && type != REG_EXPAND_SZ) {
      LOG_ONCE("the record of folders moved aside ({}\\{}) is of registry type {}, not text: read as empty, nothing "
               "of it is removed",
               WideToUtf8(key), WideToUtf8(kMovedAsideValue), type);
    }
    return entries;
  }
  for (const std::wstring& line : Split(text, L'\n')) {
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
    entry.whole_root = fields.size() < 4 || fields[3] != kEntryKind;
    entry.open = fields.size() >= 5 && fields[4] == kOpenState;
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
      text += L'\t';
      text += entry.whole_root ? L"root" : kEntryKind;
      text += L'\t';
      text += entry.open ? kOpenState : L"done";
    }
    text += L'\n';
  }
  return RegWriteString(HKEY_LOCAL_MACHINE, key, kMovedAsideValue, text);
}

std::string Joined(const std::vector<std::wstring>& names) {
  std::string text;
  for (const std::wstring& name : names) text += (text.empty() ? "" : ", ") + WideToUtf8(name);
  return text;
}

// Whether nothing stands at `path`.
bool NothingAt(const std::wstring& path) { return LookupFoundNothing(platform::GetFileAttributesW(path.c_str())); }

// What stands at `path` (as itself) against the entry of `identity`: that
// folder (held in `*held`), that link or file (a user's link or file moved
// aside as it was), anything else, nothing. A look-up that fails for any
// other reason is unreadable: the entry is tried again by the next run,
// never dropped for it.
enum class Found { kThatFolder, kThatLeaf, kOther, kNothing, kUnreadable };
Found HoldMovedEntry(const std::wstring& path, const std::optional<EntryIdentity>& identity, ScopedHandle* held) {
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  ScopedHandle self = OpenEntry(path, &attributes);
  if (!self) return LookupFoundNothing(attributes) ? Found::kNothing : Found::kUnreadable;
  const std::optional<EntryIdentity> now = IdentityOf(self.get());
  if (!now) return Found::kUnreadable;
  if (!identity || now != identity) return Found::kOther;
  if (IsLink(attributes) || !IsFolder(attributes)) return Found::kThatLeaf;
  *held = std::move(self);
  return Found::kThatFolder;
}

// Removes, with the person's rights, what lies right in `folder` and below
// it; whether nothing is left.
bool EmptyAsPerson(const std::wstring& folder) {
  ActAsPerson person;
  if (!person.acting()) return false;
  bool all = true;
  for (const ListedEntry& entry : FolderEntries(folder)) all = RemoveFolderTree(folder + L"\\" + entry.name) && all;
  return all;
}

// Removes the entry at `path` itself (an empty folder, a link as a link, a
// file) with the rights where it lies (base/person_rights.h).
bool RemoveItself(const std::wstring& path) {
  ActAsPersonWhereUsersChange rights(path);
  if (!rights.acting()) return false;
  return platform::RemoveDirectoryW(path.c_str()) || platform::DeleteFileW(path.c_str());
}

enum class Outcome { kDone, kTryAgain };

Outcome RemoveMovedEntry(const MovedAsideEntry& entry) {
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
  // The way held: nothing on it can be swapped while the entry is looked at
  // and emptied.
  PathHold way = HoldPath(PathParent(entry.folder), true);
  if (!way.ok()) {
    LOG("{}, moved aside by the installer, lies behind a link that is not the installer's: nothing of it removed, "
        "forgotten",
        folder);
    return Outcome::kDone;
  }
  ScopedHandle self;
  switch (way.whole() ? HoldMovedEntry(entry.folder, entry.identity, &self) : Found::kNothing) {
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
    case Found::kThatLeaf:
      // A user's link or file that stood at the name: it goes as itself,
      // what a link leads to is never entered.
      if (RemoveItself(entry.folder)) {
        LOG("{}, moved aside by the installer, removed", folder);
        return Outcome::kDone;
      }
      LOG("{}, moved aside by the installer, could not be removed whole: left, tried again by the next run", folder);
      return Outcome::kTryAgain;
    case Found::kThatFolder:
      break;
  }
  // Held: it cannot be renamed away or replaced while what is the
  // installer's in it goes, as the person could remove it.
  std::vector<std::wstring> others;
  bool installers_left = false;
  if (entry.whole_root) {
    for (const std::wstring& name : entry.installers) {
      const std::wstring child = entry.folder + L"\\" + name;
      if (NothingAt(child)) continue;
      if (!RemoveFolderTreeAsPerson(child)) installers_left = true;
    }
    for (const ListedEntry& left : FolderEntries(entry.folder)) others.push_back(left.name);
  } else if (!EmptyAsPerson(entry.folder)) {
    installers_left = true;
  }
  self.reset();
  if (others.empty() && !installers_left) {
    if (RemoveItself(entry.folder)) {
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

// Moves one of the installer's entries an open job moved aside back to its
// name; whether its record entry goes.
bool MoveBack(const MovedAsideEntry& entry) {
  const std::string aside = WideToUtf8(entry.folder);
  const std::wstring original = OriginalPathOf(entry.folder);
  if (original.empty() || !entry.identity) return true;
  PathHold way = HoldPath(PathParent(entry.folder), true);
  ScopedHandle self;
  switch (way.whole() ? HoldMovedEntry(entry.folder, entry.identity, &self) : Found::kNothing) {
    case Found::kNothing:
    case Found::kOther:
      LOG("{}, moved aside by the installer, is no longer there as it was moved: nothing goes back to {}", aside,
          WideToUtf8(original));
      return true;
    case Found::kUnreadable:
      return false;
    case Found::kThatFolder:
    case Found::kThatLeaf:
      break;
  }
  // What the job made in its place: the installer's own, where only
  // administrators could put anything; else as the person could.
  if (!NothingAt(original)) {
    const bool own = platform::OnlyAdministratorsCanChange(original.c_str()) != FALSE;
    if (own ? !RemoveFolderTree(original) : !RemoveTreeWhereItLies(original)) {
      LOG("{} cannot go back to {}: what the job made there could not be removed, error {}; left, the next run lays "
          "the product out afresh",
          aside, WideToUtf8(original), platform::GetLastError());
      return false;
    }
  }
  self.reset();
  if (!platform::MoveFileExW(entry.folder.c_str(), original.c_str(), 0)) {
    LOG("{} cannot go back to {}, error {}: left, the next run lays the product out afresh", aside,
        WideToUtf8(original), LastErrorOr(ERROR_ACCESS_DENIED));
    return false;
  }
  LOG("{} moved back to {}: what the installer laid down there is as it was", aside, WideToUtf8(original));
  return true;
}

// Whether `path` is one of the installer's own entries in an admin-only
// root that needs nothing: an administrator's link (the link rule judges
// where it leads) or a folder only administrators can change. Missing
// entries need nothing there either: only administrators could make them.
// False with `*error` set when the entry cannot be looked at.
bool NeedsNothing(const std::wstring& path, DWORD* error) {
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  ScopedHandle self = OpenEntry(path, &attributes);
  if (!self) {
    if (LookupFoundNothing(attributes)) return true;
    *error = LastErrorOr(ERROR_ACCESS_DENIED);
    return false;
  }
  return IsLink(attributes) || (IsFolder(attributes) && AdminOnly(path));
}

std::string RootName(InstallerRoot which) {
  return which == InstallerRoot::kInstall ? "the install folder " : "the data folder ";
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

std::wstring OriginalPathOf(const std::wstring& aside) {
  const std::size_t mark = aside.rfind(kAsideMark);
  return mark == std::wstring::npos || mark == 0 ? std::wstring() : aside.substr(0, mark);
}

DWORD HoldInstallersEntries(const std::wstring& root, InstallerRoot which, bool root_users_can_change,
                            std::vector<PathHold>* holds, std::wstring* failed) {
  for (const std::wstring& name : InstallersEntries(which)) {
    const std::wstring path = AppendPath(root, name);
    if (!root_users_can_change) {
      DWORD error = ERROR_SUCCESS;
      if (NeedsNothing(path, &error)) continue;
      if (error != ERROR_SUCCESS) {
        *failed = path;
        return error;
      }
    }
    // Moved aside whole and made afresh (or made, when missing), held. The
    // move is recorded before it is made, so that a run cut off right after
    // it leaves the record of what it moved.
    MovedAsideEntry recorded;
    recorded.whole_root = false;
    recorded.open = true;
    std::wstring moved_to;
    PathHold hold = HoldOwnRoot(path, &moved_to, [&recorded](const std::wstring& aside, const EntryIdentity& moved) {
      recorded.folder = aside;
      recorded.identity = moved;
      return RecordMovedAside(recorded);
    });
    // The last move recorded and not made (it failed) is no entry.
    if (!recorded.folder.empty() && !platform::EqualsNoCase(recorded.folder, moved_to)) {
      ForgetMovedAside(recorded.folder);
    }
    if (!hold.ok()) {
      *failed = path;
      return hold.error();
    }
    holds->push_back(std::move(hold));
  }
  return ERROR_SUCCESS;
}

void MoveBackOpenMovedAside() {
  if (!platform::IsProcessElevated()) return;
  std::lock_guard<std::mutex> lock(g_moved_aside_mutex);
  const std::vector<MovedAsideEntry> recorded = ReadRecord();
  std::vector<MovedAsideEntry> kept;
  for (const MovedAsideEntry& entry : recorded) {
    if (entry.open && !entry.whole_root && MoveBack(entry)) continue;
    kept.push_back(entry);
  }
  if (kept.size() != recorded.size() && !WriteRecord(kept)) {
    LOG("the record of folders moved aside could not be written");
  }
}

bool AnyOpenMovedAside(std::wstring* which) {
  for (const MovedAsideEntry& entry : ReadMovedAside()) {
    if (!entry.open || entry.whole_root || NothingAt(entry.folder)) continue;
    *which = entry.folder;
    return true;
  }
  return false;
}

void RemoveRecordedMovedAside() {
  // Only an elevated run moves folders aside or can change the record.
  if (!platform::IsProcessElevated()) return;
  std::lock_guard<std::mutex> lock(g_moved_aside_mutex);
  const std::vector<MovedAsideEntry> recorded = ReadRecord();
  if (recorded.empty()) return;
  std::vector<MovedAsideEntry> kept;
  for (MovedAsideEntry entry : recorded) {
    if (RemoveMovedEntry(entry) == Outcome::kDone) continue;
    // The product is whole: what stays is no longer of an open job.
    entry.open = false;
    kept.push_back(std::move(entry));
  }
  if (!WriteRecord(kept)) LOG("the record of folders moved aside could not be written");
}

bool InstallersEntriesNeedLayingOutAfresh(const std::wstring& install_dir, const std::wstring& data_dir,
                                          std::string* why) {
  if (!platform::IsProcessElevated() || install_dir.empty()) return false;
  std::wstring open;
  if (AnyOpenMovedAside(&open)) {
    *why = WideToUtf8(open) + " was moved aside by a job of the installed product that did not end";
    return true;
  }
  const std::pair<std::wstring, InstallerRoot> roots[] = {{install_dir, InstallerRoot::kInstall},
                                                          {data_dir, InstallerRoot::kData}};
  for (const auto& [root, which] : roots) {
    if (root.empty()) continue;
    const DWORD attributes = platform::GetFileAttributesW(root.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) continue;
    const bool admins_root = platform::OnlyAdministratorsCanChange(root.c_str()) != FALSE;
    if (IsLink(attributes)) {
      // A link where users can write is theirs; an administrator's link is
      // the job's to judge where it leads.
      if (platform::OnlyAdministratorsCanChange(PathParent(root).c_str())) continue;
      *why = RootName(which) + WideToUtf8(root) + " of the installed product is a user's link";
      return true;
    }
    std::wstring owner;
    if (!admins_root && !(platform::GetFileOwner(root.c_str(), &owner) && platform::IsAdministratorsAccount(owner))) {
      *why = RootName(which) + WideToUtf8(root) + " of the installed product is a user's folder";
      return true;
    }
    for (const std::wstring& name : InstallersEntries(which)) {
      const std::wstring path = AppendPath(root, name);
      const DWORD entry = platform::GetFileAttributesW(path.c_str());
      if (entry == INVALID_FILE_ATTRIBUTES) continue;
      if (IsLink(entry) ? admins_root : platform::OnlyAdministratorsCanChange(path.c_str()) != FALSE) continue;
      *why = WideToUtf8(path) + " of the installed product is not only administrators' to change";
      return true;
    }
  }
  return false;
}
