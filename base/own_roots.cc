#include "base/own_roots.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "base/drive_path.h"
#include "base/folder_listing.h"
#include "base/hex_text.h"
#include "base/last_error.h"
#include "base/log_line.h"
#include "base/path_entries.h"
#include "base/windows_path.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/random.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

// The known folders of the machine's user as the machine gives them (moved to
// another drive or not), with the folders that hold the user's files.
std::vector<DrivePath> UsersKnownFolders() {
  std::vector<DrivePath> folders = KnownRoots();
  auto add_form = [&folders](DrivePath form) {
    if (!form.empty()) folders.push_back(std::move(form));
  };
  auto add = [&add_form](const std::optional<std::wstring>& folder) {
    if (folder) add_form(DrivePath::Of(*folder));
  };
  for (int csidl : {CSIDL_DESKTOP, CSIDL_PROGRAMS, CSIDL_COMMON_PROGRAMS, CSIDL_PROFILE, CSIDL_PERSONAL,
                    CSIDL_MYMUSIC, CSIDL_MYVIDEO, CSIDL_MYPICTURES}) {
    add(platform::KnownFolderPath(csidl));
  }
  if (auto profile = platform::KnownFolderPath(CSIDL_PROFILE)) {
    for (const wchar_t* leaf : {L"Documents", L"Music", L"Pictures", L"Videos", L"Favorites", L"Links",
                                L"Saved Games", L"Contacts", L"Searches", L"OneDrive"}) {
      add(*profile + L"\\" + leaf);
    }
    // Every profile lies beside this one.
    add_form(DrivePath::Of(*profile).Parent());
  }
  add(std::wstring(L"C:\\Users"));
  return folders;
}

// The system's own folders: never moved nor changed themselves, though the
// installer's folders may lie in them.
std::vector<DrivePath> SystemFolders() {
  std::vector<DrivePath> folders;
  for (const wchar_t* fixed : {L"C:\\Windows", L"C:\\ProgramData", L"C:\\Program Files", L"C:\\Program Files (x86)"}) {
    folders.push_back(DrivePath::Of(fixed));
  }
  for (int csidl : {CSIDL_WINDOWS, CSIDL_SYSTEM, CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86, CSIDL_COMMON_APPDATA}) {
    if (auto folder = platform::KnownFolderPath(csidl)) {
      DrivePath form = DrivePath::Of(*folder);
      if (!form.empty()) folders.push_back(std::move(form));
    }
  }
  return folders;
}

// The name beside `folder` it is moved aside to: unique for this move, so
// that a name in the way is no folder of the installer's.
std::wstring AsideName(const DrivePath& folder) {
  unsigned char bytes[6] = {};
  platform::GenRandom(bytes, sizeof bytes);
  FILETIME now{};
  platform::GetSystemTimeAsFileTime(&now);
  const unsigned long long ticks = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return folder.text() + L".moved-" + std::to_wstring(ticks / 10000000ULL) + L"-" +
         Utf8ToWide(BytesToHexLower(bytes, sizeof bytes));
}

// Whether `form` is a drive's root or one of the known or system folders
// itself.
bool IsKnownOrSystemFolder(const DrivePath& form) {
  if (form.size() <= 3) return true;
  for (const std::vector<DrivePath>& list : {UsersKnownFolders(), SystemFolders()}) {
    for (const DrivePath& known : list) {
      if (known == form) return true;
    }
  }
  return false;
}

bool IsNeverMoved(const DrivePath& form) {
  if (form.size() <= 3) return true;
  for (const DrivePath& known : UsersKnownFolders()) {
    if (known.Holds(form) || form.Holds(known)) return true;
  }
  for (const DrivePath& system : SystemFolders()) {
    if (form.Holds(system)) return true;
  }
  return false;
}

}  // namespace

bool IsNeverMovedFolder(const std::wstring& folder) { return IsNeverMoved(DrivePath::Of(folder)); }

PathHold HoldOwnRoot(const std::wstring& folder, std::wstring* moved_to,
                     const std::function<bool(const std::wstring& aside, const EntryIdentity& moved)>& before_move,
                     bool* kept_in_place) {
  if (kept_in_place != nullptr) *kept_in_place = false;
  auto fail = [](DWORD error) { return PathHold::Refused(error); };
  const DrivePath form = DrivePath::Of(folder);
  if (form.empty() || form.size() <= 3) return fail(ERROR_BAD_PATHNAME);
  const bool never_moved = IsNeverMoved(form);
  // A link at or below it, where users can write, is replaced by the walks;
  // never in a folder of the user's or the system's.
  if (!never_moved) AddOwnFolder(form);
  // The folder's parent and every folder above it that users can write are
  // held while the folder is looked at, made or moved aside, and the folder
  // itself as the entry it is from the check on: a program that can write
  // there cannot swap any of them in between. Whatever stands at the name
  // after a move or a making is looked at again under the same kind of hold
  // before it is used.
  const DrivePath parent = form.Parent();
  for (int attempt = 0; attempt < 8; ++attempt) {
    PathHold hold = HoldPath(parent, true);
    if (!hold.ok()) return hold;
    if (!hold.whole()) {
      if (const DWORD error = CreateFolderTree(parent); error != ERROR_SUCCESS) return fail(error);
      continue;
    }
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    ScopedHandle self = OpenEntry(form.text(), &attributes);
    if (!self) {
      if (!LookupFoundNothing(attributes)) return fail(LastErrorOr(ERROR_ACCESS_DENIED));
      if (IsKnownOrSystemFolder(form)) {
        LOG("{} is missing and is no folder for the installer to make", WideToUtf8(form.text()));
        return fail(ERROR_PATH_NOT_FOUND);
      }
      // Made elevated, admin-only and owned by Administrators from its
      // making; looked at again, held, before it is used.
      if (!platform::CreateDirectoryW(form.c_str(), platform::AdminOnlyFolderSecurity()) &&
          platform::GetLastError() != ERROR_ALREADY_EXISTS) {
        const DWORD error = LastErrorOr(ERROR_ACCESS_DENIED);
        LOG("{} cannot be made, error {}", WideToUtf8(form.text()), error);
        return fail(error);
      }
      continue;
    }
    bool passes = false;
    if (IsLink(attributes)) {
      if (AdminOnly(parent.text())) {
        // An administrator's link (a product moved elsewhere): the root is
        // where it leads, held; whether that place may be used is the link
        // rule's (HoldLinkTargets).
        self = OpenFolderHeld(form.text());
        if (!self) return fail(LastErrorOr(ERROR_PATH_NOT_FOUND));
        hold.Keep(std::move(self));
        return hold;
      }
      // A link where users can write is theirs, whatever it leads to.
    } else {
      passes = AdminOnly(form.text());
    }
    if (passes) {
      if (!IsFolder(attributes)) return fail(ERROR_ALREADY_EXISTS);
      hold.Keep(std::move(self));
      return hold;
    }
    if (never_moved) {
      LOG("{} is not only administrators' to change and is never moved or changed by the installer: the job "
          "refused",
          WideToUtf8(form.text()));
      return fail(ERROR_ACCESS_DENIED);
    }
    // A folder of an administrators' account (no link: a link's owner is who
    // made it where users can write) stays where it stands, held as it is.
    if (kept_in_place != nullptr && !IsLink(attributes) && IsFolder(attributes)) {
      std::wstring owner;
      if (platform::GetFileOwnerByHandle(self.get(), &owner) && platform::IsAdministratorsAccount(owner)) {
        hold.Keep(std::move(self));
        *kept_in_place = true;
        return hold;
      }
    }
    // Moved aside whole, as the entry it is (a link as the link): nothing in
    // it is read, started, changed or deleted.
    const std::wstring aside = AsideName(form);
    // The entry held since the check: what a later job may remove as the
    // folder moved aside is only the entry of this identity.
    const std::optional<EntryIdentity> identity = IdentityOf(self.get());
    if (!identity) return fail(LastErrorOr(ERROR_ACCESS_DENIED));
    if (before_move && !before_move(aside, *identity)) {
      LOG("{} is not only administrators' to change and its move aside cannot be recorded: the job refused",
          WideToUtf8(form.text()));
      return fail(ERROR_ACCESS_DENIED);
    }
    self.reset();
    if (!platform::MoveFileExW(form.c_str(), aside.c_str(), 0)) {
      const DWORD error = LastErrorOr(ERROR_ACCESS_DENIED);
      LOG("{} is not only administrators' to change and cannot be moved aside to {}, error {}: the job refused",
          WideToUtf8(form.text()), WideToUtf8(aside), error);
      return fail(error);
    }
    LOG("{} was not only administrators' to change: moved aside to {} as it was, a folder of the installer's own "
        "made in its place",
        WideToUtf8(form.text()), WideToUtf8(aside));
    if (moved_to != nullptr) *moved_to = aside;
  }
  return fail(ERROR_STOPPED_ON_SYMLINK);
}

LinkRefusal HoldLinkTargets(const std::wstring& root, const std::vector<std::wstring>& cleared,
                            std::vector<PathHold>* holds) {
  // Whether `entry` lies inside a folder that stands in one of
  // the `cleared` folders: the job's clearing removes it as it is. The
  // folders are looked through at their real places, so each is known by
  // that too.
  std::vector<DrivePath> cleared_forms;
  for (const std::wstring& folder : cleared) {
    for (DrivePath form : {DrivePath::Of(folder), DrivePath::Of(RealFolderPath(folder))}) {
      if (!form.empty()) cleared_forms.push_back(std::move(form));
    }
  }
  auto left_to_clearing = [&cleared_forms](const DrivePath& entry) {
    for (const DrivePath& folder : cleared_forms) {
      if (entry.size() <= folder.size() + 1 || !folder.Holds(entry)) continue;
      const std::size_t first = folder.size() + (folder.IsDriveRoot() ? 0 : 1);
      if (entry.text().find(L'\\', first) != std::wstring::npos) return true;
    }
    return false;
  };
  std::vector<DrivePath> pending;  // real places only administrators can change, to look through
  std::vector<DrivePath> seen;
  // The place `at` (the root, or an administrator's link) leads to; a
  // refusal names `at` as its link.
  auto reach = [&](const DrivePath& at) -> LinkRefusal {
    const DrivePath real = DrivePath::Of(RealFolderPath(at.text()));
    if (real.empty()) {
      const DWORD error = LastErrorOr(ERROR_PATH_NOT_FOUND);
      // Where the system follows no further (a chain of links longer than
      // it follows), the way the link states tells why.
      if (error == ERROR_CANT_RESOLVE_FILENAME && IsLink(platform::GetFileAttributesW(at.c_str()))) {
        if (LinkRefusal refused = CheckStatedWay(at, nullptr); !refused.ok()) {
          refused.link = at.text();
          return refused;
        }
      }
      return RefuseAtLink(error, LinkRefusal::Reason::kNothingToHold, at.text());
    }
    // The way the link states to its target, held where users could change
    // it: the real place is only where the link leads as long as nothing on
    // that way is swapped.
    auto walk_way = [&]() -> LinkRefusal {
      if (!IsLink(platform::GetFileAttributesW(at.c_str()))) return LinkRefusal();
      PathHold way;
      LinkRefusal refused = CheckStatedWay(at, &way);
      if (!refused.ok()) {
        refused.link = at.text();
        return refused;
      }
      holds->push_back(std::move(way));
      return refused;
    };
    if (!IsFolder(platform::GetFileAttributesW(real.c_str()))) {
      if (platform::OnlyAdministratorsCanChange(real.c_str())) return walk_way();
      return RefuseAtLink(ERROR_STOPPED_ON_SYMLINK, LinkRefusal::Reason::kFileUsersCanChange, at.text(), real.text());
    }
    if (!AdminOnly(real.text())) {
      // Nothing there is changed: no rights, no link removed, nothing
      // written.
      return RefuseAtLink(ERROR_STOPPED_ON_SYMLINK, LinkRefusal::Reason::kFolderUsersCanChange, at.text(),
                          real.text());
    }
    if (LinkRefusal refused = walk_way(); !refused.ok()) return refused;
    // Only administrators can change what it holds, but a folder above it
    // that users can write could be renamed away and replaced.
    if (!(real == at)) {
      PathHold hold = HoldPath(real, true);
      if (!hold.whole()) {
        return LinkRefusal{hold.ok() ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND) : hold.error(),
                           LinkRefusal::Reason::kNone, at.text(), real.text(), std::string()};
      }
      holds->push_back(std::move(hold));
    }
    if (std::none_of(seen.begin(), seen.end(), [&](const DrivePath& s) { return s == real; })) {
      seen.push_back(real);
      pending.push_back(real);
    }
    return LinkRefusal();
  };
  if (LinkRefusal refused = reach(DrivePath::Of(root)); !refused.ok()) return refused;
  while (!pending.empty()) {
    const DrivePath folder = std::move(pending.back());
    pending.pop_back();
    for (const ListedEntry& entry : FolderEntries(folder.text())) {
      const DrivePath child = folder.Child(entry.name);
      if (left_to_clearing(child)) continue;
      if (IsLink(entry.attributes)) {
        // It stands in a folder only administrators can change: theirs.
        if (LinkRefusal refused = reach(child); !refused.ok()) return refused;
      } else if (IsFolder(entry.attributes) && AdminOnly(child.text())) {
        // A folder in it that someone else could change is left to the
        // walks, which never follow a link there.
        pending.push_back(child);
      }
    }
  }
  return LinkRefusal();
}
