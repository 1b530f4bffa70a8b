#include "base/path_walk.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/act_as_person.h"
#include "base/drive_path.h"
#include "base/folder_listing.h"
#include "base/hex_text.h"
#include "base/last_error.h"
#include "base/link_refusal.h"
#include "base/log_line.h"
#include "base/path_entries.h"
#include "base/user_folders.h"
#include "base/windows_path.h"
#include "platform/devices.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

// The folders AddOwnFolder registered.
struct OwnFolders {
  std::mutex mu;  // guards folders
  std::vector<DrivePath> folders;
};

OwnFolders& Own() {
  static OwnFolders* own = new OwnFolders();  // never destroyed: walks may run while the process ends
  return *own;
}

bool IsOwnName(const DrivePath& component, bool below_known_folder) {
  if (below_known_folder) return true;
  OwnFolders& own = Own();
  std::lock_guard<std::mutex> lock(own.mu);
  for (const DrivePath& folder : own.folders) {
    if (folder.Holds(component)) return true;
  }
  return false;
}

// What a walk does besides judging the links it meets.
struct WalkPlan {
  bool clear = true;       // replace the links at own names (else only report them)
  bool hold = false;       // hold the folders on the way that users can write
  bool hold_last = false;  // ...and the path itself, when it is a folder
  std::vector<std::wstring>* replaced = nullptr;
  std::vector<ScopedHandle>* holds = nullptr;
  std::wstring* user_link = nullptr;  // the first user's link above the own names
  bool* whole = nullptr;              // set false when a folder to hold was missing
};

// An administrator's link at `link` that leads where someone else than the
// administrators could change what it holds: the walk's refusal, said once a
// run for each link.
void LogAdminLinkNotFollowed(const DrivePath& link) {
  const std::wstring real = RealFolderPath(link.text());
  if (real.empty()) {
    LOG_ONCE("an administrator's link at {} leads to no place the system can name, error {}: not followed, the "
             "operation refused",
             WideToUtf8(link.text()), LastErrorOr(ERROR_PATH_NOT_FOUND));
    return;
  }
  LOG_ONCE("an administrator's link at {} leads to {}, which is not only administrators' to change: not followed, "
           "the operation refused",
           WideToUtf8(link.text()), WideToUtf8(real));
}

// How many administrator's links one stated way may pass through, the link
// whose way it is counted first and those on the ways of their own targets
// after it: the next one is refused (a link that leads back to itself, a
// chain no administrator means).
constexpr int kMaxLinksOnAWay = 31;

// The target the link at `link` (a symbolic link or a junction) states, as
// it was made (no folder on the way there looked at): a relative target
// taken from the link's folder at its real place, its ".." stopping at the
// drive's root as the system's do. Empty, with the reason in `*why`, when it
// cannot be read or names no drive path.
DrivePath StatedTarget(const DrivePath& link, std::string* why) {
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  const ScopedHandle entry = OpenEntry(link.text(), &attributes);
  if (!entry || !IsLink(attributes)) {
    *why = fmt::format("no link to read, error {}", LastErrorOr(ERROR_NOT_A_REPARSE_POINT));
    return DrivePath();
  }
  std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE + sizeof(REPARSE_DATA_BUFFER));
  DWORD returned = 0;
  if (!platform::DeviceIoControl(entry.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                                 static_cast<DWORD>(buffer.size()), &returned, nullptr)) {
    *why = fmt::format("a link that cannot be read, error {}", LastErrorOr(ERROR_INVALID_REPARSE_DATA));
    return DrivePath();
  }
  const auto* data = reinterpret_cast<const REPARSE_DATA_BUFFER*>(buffer.data());
  // A symbolic link states an absolute or a relative target, a junction an
  // absolute one; the two lay their names out alike but for the flags.
  const bool junction = data->ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
  WORD offset = 0;
  WORD length = 0;
  ULONG flags = 0;
  std::size_t names = 0;
  if (junction) {
    const auto& point = data->MountPointReparseBuffer;
    offset = point.SubstituteNameOffset;
    length = point.SubstituteNameLength;
    names = offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer.PathBuffer);
  } else if (data->ReparseTag == IO_REPARSE_TAG_SYMLINK) {
    const auto& symbolic = data->SymbolicLinkReparseBuffer;
    offset = symbolic.SubstituteNameOffset;
    length = symbolic.SubstituteNameLength;
    flags = symbolic.Flags;
    names = offsetof(REPARSE_DATA_BUFFER, SymbolicLinkReparseBuffer.PathBuffer);
  }
  if (names == 0 || names + offset + length > returned) {
    *why = "a link of a kind the installer does not follow";
    return DrivePath();
  }
  std::u16string stated(length / sizeof(char16_t), u'\0');
  std::memcpy(stated.data(), buffer.data() + names + offset, stated.size() * sizeof(char16_t));
  std::wstring target = platform::Utf16ToWide(stated);
  if (!junction && (flags & SYMLINK_FLAG_RELATIVE) != 0) {
    // Taken from where the link's folder really is, as the system takes it
    // when it follows the link ("..\\" leads out of that folder, not out of
    // the name the walk reached it by).
    const DrivePath folder = DrivePath::Of(RealFolderPath(link.Parent().text()));
    if (folder.empty()) {
      *why = fmt::format("a relative link whose folder cannot be named, error {}", LastErrorOr(ERROR_PATH_NOT_FOUND));
      return DrivePath();
    }
    target = folder.text() + L"\\" + target;
  } else if (target.rfind(L"\\??\\", 0) == 0) {
    target = target.substr(4);
  }
  DrivePath form = DrivePath::Of(target);
  if (form.empty()) *why = fmt::format("{}, which is no path on a drive", WideToUtf8(target));
  return form;
}

// The way an administrator's link at `link` states to its target, walked
// from the target's drive's root as the link states it: every folder on it
// (the drive's root aside) and the target must be only administrators' to
// change; a link on it in a folder users can change (the drive's root) is a
// user's, and the way is refused; an administrator's link on it has its own
// way walked in turn. Nothing is changed. With `plan.hold`, each entry on the
// way that stands in a folder users can change is held, so that no program
// can rename it away and put something else in its place. ERROR_SUCCESS or
// ERROR_STOPPED_ON_SYMLINK, with the entry that failed the rule and how,
// logged. `links`: which link of the chain `link` is, the first counted 1.
LinkRefusal WalkStatedWay(const DrivePath& link, const WalkPlan& plan, int links) {
  auto refuse = [&](const DrivePath& at, std::string what) {
    return RefuseAtLink(ERROR_STOPPED_ON_SYMLINK, LinkRefusal::Reason::kWayFails, link.text(), at.text(),
                        std::move(what));
  };
  if (links > kMaxLinksOnAWay) {
    return refuse(link, fmt::format("link {} of a chain, past the {} links a way may pass through", links,
                                    kMaxLinksOnAWay));
  }
  std::string why;
  const DrivePath target = StatedTarget(link, &why);
  if (target.empty()) return refuse(link, why);
  const DrivePath drive = target.DriveRoot();
  const std::vector<DrivePath> components = target.ComponentsBelow(drive);
  const bool drive_admin_only = AdminOnly(drive.text());
  for (std::size_t k = 0; k < components.size(); ++k) {
    const DrivePath& component = components[k];
    const bool last = k + 1 == components.size();
    // Below the first folder every folder on the way passed: only
    // administrators can change what stands there.
    const bool in_admin_only = k > 0 || drive_admin_only;
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    ScopedHandle entry;
    if (plan.hold && !in_admin_only) {
      entry = OpenEntry(component.text(), &attributes);
      if (!entry && LookupFoundNothing(attributes)) return refuse(component, "which is missing");
      if (!entry) {
        return refuse(component, fmt::format("which cannot be opened, error {}", LastErrorOr(ERROR_ACCESS_DENIED)));
      }
    } else {
      attributes = platform::GetFileAttributesW(component.c_str());
      if (LookupFoundNothing(attributes)) return refuse(component, "which is missing");
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        return refuse(component, fmt::format("which cannot be looked at, error {}", LastErrorOr(ERROR_ACCESS_DENIED)));
      }
    }
    if (IsLink(attributes)) {
      if (!in_admin_only) return refuse(component, "a link in a folder users can change");
      if (LinkRefusal refused = WalkStatedWay(component, plan, links + 1); !refused.ok()) return refused;
    } else if (IsFolder(attributes)) {
      if (!AdminOnly(component.text())) return refuse(component, "which is not only administrators' to change");
    } else if (!last) {
      return refuse(component, "a file where a folder should be");
    } else if (!platform::OnlyAdministratorsCanChange(component.c_str())) {
      return refuse(component, "which is not only administrators' to change");
    }
    if (entry) plan.holds->push_back(std::move(entry));
  }
  return LinkRefusal();
}

// The walk of the rules in the header. ERROR_SUCCESS when the way is clear;
// ERROR_STOPPED_ON_SYMLINK for a link that is neither followed nor replaced
// (with `clear` unset: for any link that is not followed).
DWORD Walk(const DrivePath& path, const WalkPlan& plan) {
  if (path.empty()) return ERROR_BAD_PATHNAME;
  const DrivePath root = TrustedRootOf(path);
  const std::vector<DrivePath> components = path.ComponentsBelow(root);
  const bool below_known_folder = !root.IsDriveRoot();
  // A known folder of the person's is taken as the run judged it
  // (base/user_folders.h): one a user's program made a link since (a link in
  // a folder users can change) is not followed. A folder is held as the
  // entry it is, so that it cannot become one meanwhile.
  DWORD root_attributes = INVALID_FILE_ATTRIBUTES;
  ScopedHandle root_entry;
  if (below_known_folder) {
    if (plan.hold) {
      root_entry = OpenEntry(root.text(), &root_attributes);
    } else {
      root_attributes = platform::GetFileAttributesW(root.c_str());
    }
    if (IsLink(root_attributes) && !AdminOnly(root.Parent().text())) {
      LOG_ONCE("the known folder {} is a link in a folder users can change: not followed, the operation refused",
               WideToUtf8(root.text()));
      return ERROR_STOPPED_ON_SYMLINK;
    }
  }
  if (plan.hold && below_known_folder) {
    ScopedHandle held = IsLink(root_attributes) ? OpenFolderHeld(root.text()) : std::move(root_entry);
    if (!held) {
      if (!LookupFoundNothing(INVALID_FILE_ATTRIBUTES)) return LastErrorOr(ERROR_ACCESS_DENIED);
      if (plan.whole != nullptr) *plan.whole = false;
      return ERROR_SUCCESS;
    }
    plan.holds->push_back(std::move(held));
  }
  // Whether only administrators can change the folder that holds the
  // component looked at: then a link there is an administrator's. A walk
  // that holds nothing asks only where it meets a link; one that holds
  // follows it down, to hold nothing that users cannot change anyway.
  bool admin_only = plan.hold && AdminOnly(root.text());
  int replacements = 0;
  for (std::size_t k = 0; k < components.size(); ++k) {
    const DrivePath& component = components[k];
    const bool last = k + 1 == components.size();
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    ScopedHandle entry;
    if (plan.hold && !admin_only) {
      entry = OpenEntry(component.text(), &attributes);
      if (!entry) {
        if (!LookupFoundNothing(attributes)) return LastErrorOr(ERROR_ACCESS_DENIED);
        if (plan.whole != nullptr && (!last || plan.hold_last)) *plan.whole = false;
        return ERROR_SUCCESS;
      }
    } else {
      attributes = platform::GetFileAttributesW(component.c_str());
      if (LookupFoundNothing(attributes)) {
        if (plan.whole != nullptr && (!last || plan.hold_last)) *plan.whole = false;
        return ERROR_SUCCESS;
      }
    }
    if (!IsLink(attributes)) {
      if (!IsFolder(attributes)) continue;
      if (entry && (!last || plan.hold_last)) plan.holds->push_back(std::move(entry));
      if (plan.hold && !admin_only) admin_only = AdminOnly(component.text());
      continue;
    }
    // The folder holding the link, as the walk reached it (through the
    // links followed above it): its permissions say whose link it is.
    if (!plan.hold) admin_only = AdminOnly((k == 0 ? root : components[k - 1]).text());
    if (admin_only) {
      // An administrator's link: followed only to a place only
      // administrators can change, so that nothing is read, written or
      // started through it where a user's program could have put it or
      // could swap it. Anything else (a folder users can write, another
      // user's, a target gone) is refused and left as it is. The way the
      // link states to its target is walked too: a folder on it that a user
      // could rename away and replace with a link of their own would lead
      // the operation elsewhere, however the real place reads.
      entry.reset();
      if (!AdminOnly(component.text())) {
        // Where the system cannot name the link's real place (a chain of
        // links longer than it follows, a target gone), the way the link
        // states tells why.
        if (RealFolderPath(component.text()).empty() && !WalkStatedWay(component, plan, 1).ok()) {
          return ERROR_STOPPED_ON_SYMLINK;
        }
        LogAdminLinkNotFollowed(component);
        return ERROR_STOPPED_ON_SYMLINK;
      }
      if (const LinkRefusal refused = WalkStatedWay(component, plan, 1); !refused.ok()) return refused.error;
      continue;
    }
    if (!plan.clear || !IsOwnName(component, below_known_folder)) {
      if (plan.clear) {
        LOG("a link stands at {}, in a folder users can write and above the installer's own folders: "
            "left as it is, the operation refused",
            WideToUtf8(component.text()));
      }
      if (plan.user_link != nullptr && !IsOwnName(component, below_known_folder)) *plan.user_link = component.text();
      return ERROR_STOPPED_ON_SYMLINK;
    }
    // Removed as the link it is: a link to a file (or to nothing) goes as a
    // file, a link to a folder as a folder; neither enters the target. It
    // stands in a folder users can change (the person's): it goes only as
    // the person could remove it.
    entry.reset();
    {
      ActAsPerson person;
      if (!person.acting()) {
        LOG("a link stands at {}: left, the person's own rights could not be taken to remove it",
            WideToUtf8(component.text()));
        return ERROR_STOPPED_ON_SYMLINK;
      }
      if (!platform::DeleteFileW(component.c_str()) && !platform::RemoveDirectoryW(component.c_str())) {
        const DWORD error = LastErrorOr(ERROR_ACCESS_DENIED);
        LOG("a link stands at {} and cannot be removed, error {}", WideToUtf8(component.text()), error);
        return error;
      }
    }
    if (plan.replaced != nullptr) plan.replaced->push_back(component.text());
    if (last) {
      LOG("a link stood at {}: removed", WideToUtf8(component.text()));
      if (plan.whole != nullptr && plan.hold_last) *plan.whole = false;  // nothing is there now
      return ERROR_SUCCESS;
    }
    // What lay below was the link's: the folders the path names down to its
    // last component are made anew, as the caller found them before.
    for (std::size_t j = k; j + 1 < components.size(); ++j) {
      if (!platform::CreateDirectoryW(components[j].c_str(), nullptr)) {
        const DWORD error = LastErrorOr(ERROR_ACCESS_DENIED);
        LOG("a link stood at {}: removed, but no folder can be made at {}, error {}", WideToUtf8(component.text()),
            WideToUtf8(components[j].text()), error);
        return error;
      }
    }
    LOG("a link stood at {}: removed, a folder made in its place", WideToUtf8(component.text()));
    if (!plan.hold) return ERROR_SUCCESS;
    // The new folders are walked again, to be held; a program that keeps
    // planting links there gets the operation refused.
    if (++replacements > 8) return ERROR_STOPPED_ON_SYMLINK;
    --k;
  }
  return ERROR_SUCCESS;
}

}  // namespace

std::vector<DrivePath> KnownRoots() {
  std::vector<DrivePath> roots;
  auto add = [&roots](const std::optional<std::wstring>& folder) {
    if (!folder) return;
    DrivePath form = DrivePath::Of(*folder);
    if (!form.empty()) roots.push_back(std::move(form));
  };
  // The user's folders as the installer takes them (base/user_folders.h):
  // what lies below one is the installer's own.
  const std::wstring temp = UserTempPath();
  if (!temp.empty()) add(temp);
  for (int csidl : {CSIDL_LOCAL_APPDATA, CSIDL_APPDATA, CSIDL_DESKTOPDIRECTORY, CSIDL_COMMON_DESKTOPDIRECTORY,
                    CSIDL_STARTMENU, CSIDL_COMMON_STARTMENU}) {
    add(UserKnownFolderPath(csidl));
  }
  if (auto profile = platform::KnownFolderPath(CSIDL_PROFILE)) add(*profile + L"\\Downloads");
  return roots;
}

DrivePath TrustedRootOf(const DrivePath& path) {
  if (path.empty()) return DrivePath();
  DrivePath best = path.DriveRoot();
  for (const DrivePath& root : KnownRoots()) {
    if (root.size() > best.size() && root.Holds(path)) best = root;
  }
  return best;
}

std::wstring TrustedRootOf(const std::wstring& path) { return TrustedRootOf(DrivePath::Of(path)).text(); }

void AddOwnFolder(const DrivePath& folder) {
  if (folder.empty()) return;
  OwnFolders& own = Own();
  std::lock_guard<std::mutex> lock(own.mu);
  for (const DrivePath& known : own.folders) {
    if (known == folder) return;
  }
  own.folders.push_back(folder);
}

void AddOwnFolder(const std::wstring& folder) { AddOwnFolder(DrivePath::Of(folder)); }

void ClearOwnFolders() {
  OwnFolders& own = Own();
  std::lock_guard<std::mutex> lock(own.mu);
  own.folders.clear();
}

bool HasLinkOnPath(const std::wstring& path) {
  WalkPlan plan;
  plan.clear = false;
  return Walk(DrivePath::Of(path), plan) != ERROR_SUCCESS;
}

std::wstring UserLinkAboveOwnNames(const std::wstring& path) {
  std::wstring link;
  WalkPlan plan;
  plan.clear = false;
  plan.user_link = &link;
  Walk(DrivePath::Of(path), plan);
  return link;
}

std::wstring RealFolderPath(const std::wstring& path) {
  ScopedHandle folder = OpenFolderHeld(path);
  if (!folder) return std::wstring();
  return RealPathOf(folder.get());
}

std::optional<EntryIdentity> IdentityOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !platform::GetFileInformationByHandle(handle, &info)) {
    return std::nullopt;
  }
  return EntryIdentity{info.dwVolumeSerialNumber,
                       (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::wstring RealPathOf(HANDLE handle) {
  std::wstring real(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = platform::GetFinalPathNameByHandleW(handle, real.data(), static_cast<DWORD>(real.size()),
                                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::wstring();
    if (n < real.size()) {
      real.resize(n);
      return NormalizeDevicePath(real);
    }
    real.assign(n, L'\0');
  }
  return std::wstring();
}

DWORD ClearLinksOnPath(const std::wstring& path, std::vector<std::wstring>* replaced) {
  WalkPlan plan;
  plan.replaced = replaced;
  return Walk(DrivePath::Of(path), plan);
}

// HoldPath's walk, with or without clearing the links it meets (a friend of
// PathHold's).
PathHold HoldWalked(const DrivePath& path, bool hold_last, bool clear);

PathHold HoldPath(const DrivePath& path, bool hold_last) { return HoldWalked(path, hold_last, true); }

PathHold HoldPath(const std::wstring& path, bool hold_last) { return HoldPath(DrivePath::Of(path), hold_last); }

PathHold HoldPathAsFound(const std::wstring& path) { return HoldWalked(DrivePath::Of(path), false, false); }

PathHold HoldWalked(const DrivePath& path, bool hold_last, bool clear) {
  PathHold hold;
  WalkPlan plan;
  plan.clear = clear;
  plan.hold = true;
  plan.hold_last = hold_last;
  plan.holds = &hold.handles_;
  plan.whole = &hold.whole_;
  hold.error_ = Walk(path, plan);
  if (hold.error_ != ERROR_SUCCESS) hold.handles_.clear();
  return hold;
}

LinkRefusal CheckStatedWay(const DrivePath& link, PathHold* way) {
  WalkPlan plan;
  plan.clear = false;
  std::vector<ScopedHandle> held;
  if (way != nullptr) {
    plan.hold = true;
    plan.holds = &held;
  }
  LinkRefusal refused = WalkStatedWay(link, plan, 1);
  if (!refused.ok()) return refused;
  for (ScopedHandle& entry : held) way->Keep(std::move(entry));
  return refused;
}

PathHold PathHold::Refused(DWORD error) {
  PathHold hold;
  hold.error_ = error;
  return hold;
}

namespace {

// RemoveEmptyFolders below a held way: `folder` as the entry it is.
bool RemoveIfEmpty(const std::wstring& folder) {
  {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    ScopedHandle self = OpenEntry(folder, &attributes);
    if (!self || IsLink(attributes) || !IsFolder(attributes)) return false;
    bool empty = true;
    for (const ListedEntry& entry : FolderEntries(folder)) {
      if (IsLink(entry.attributes) || !IsFolder(entry.attributes) || !RemoveIfEmpty(folder + L"\\" + entry.name)) {
        empty = false;
      }
    }
    if (!empty) return false;
  }
  // Removed as the entry at the name: should a program have put a link
  // there meanwhile, the link goes, never what it leads to.
  return platform::RemoveDirectoryW(folder.c_str()) != FALSE;
}

}  // namespace

void RemoveEmptyFolders(const std::wstring& folder) {
  const DrivePath form = DrivePath::Of(folder);
  if (form.empty() || form.IsDriveRoot()) return;
  std::vector<ScopedHandle> way;
  WalkPlan plan;
  plan.clear = false;
  plan.hold = true;
  plan.holds = &way;
  if (Walk(form.Parent(), plan) != ERROR_SUCCESS) return;
  if (RemoveIfEmpty(form.text())) {
    LOG("{} and the empty folders in it, made by this run: removed", WideToUtf8(form.text()));
  }
}

namespace {

// The component of `path` right below its deepest existing folder: the
// first folder CreateFolderTree must make. Empty when `path` exists.
DrivePath FirstMissing(const DrivePath& path) {
  DrivePath missing;
  DrivePath current = path;
  while (!current.IsDriveRoot() && platform::GetFileAttributesW(current.c_str()) == INVALID_FILE_ATTRIBUTES) {
    missing = current;
    current = current.Parent();
  }
  return missing;
}

}  // namespace

DWORD CreateFolderTree(const std::wstring& path) { return CreateFolderTree(DrivePath::Of(path)); }

DWORD CreateFolderTree(const DrivePath& path) {
  if (path.empty()) return ERROR_BAD_PATHNAME;
  // One folder at a time, each made while every folder above it is held, so
  // that none is made where a link swapped in meanwhile would lead.
  // A folder is made only while the folder it is made in is held (a walk
  // that found every folder down to it): one that appeared since the walk,
  // a link among them, is walked again first.
  for (int step = 0; step < 64; ++step) {
    PathHold way = HoldPath(path, true);
    if (!way.ok()) return way.error();
    if (way.whole()) {
      const DWORD attributes = platform::GetFileAttributesW(path.c_str());
      // Held as it is (a link here is one the walk follows: an
      // administrator's).
      if (attributes == INVALID_FILE_ATTRIBUTES) continue;
      return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
    }
    const DrivePath next = FirstMissing(path);
    if (next.empty()) continue;
    PathHold up = HoldPath(next.Parent(), true);
    if (!up.ok()) return up.error();
    if (!up.whole()) continue;
    if (!platform::CreateDirectoryW(next.c_str(), nullptr)) {
      const DWORD error = LastErrorOr(ERROR_ACCESS_DENIED);
      // A file on the way: no folder can be made below it.
      if (error != ERROR_ALREADY_EXISTS) return error;
      const DWORD attributes = platform::GetFileAttributesW(next.c_str());
      if (!IsLink(attributes) && !IsFolder(attributes)) return ERROR_PATH_NOT_FOUND;
    }
  }
  return ERROR_ACCESS_DENIED;
}
