#include "base/path_links.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "base/hex_text.h"
#include "base/last_error.h"
#include "base/log_line.h"
#include "base/user_folders.h"
#include "base/windows_path.h"
#include "platform/files.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/known_folders.h"
#include "platform/random.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

bool IsLink(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The path in the form the walk compares: lexically normal ("\\", no "."
// or ".."), without a "\\?\" prefix or trailing separators (a drive root
// keeps its own). Empty when it is no absolute drive path.
std::wstring WalkForm(const std::wstring& path) {
  std::wstring p = NormalizeDevicePath(LexicallyNormalPath(path));
  if (p.size() < 3 || !IsDriveLetter(p[0]) || p[1] != L':' || p[2] != L'\\') return std::wstring();
  while (p.size() > 3 && p.back() == L'\\') p.pop_back();
  return p;
}

// Whether `root` (walk form) holds `path` (walk form): equal, or a prefix
// that ends where a component ends.
bool Holds(const std::wstring& root, const std::wstring& path) {
  if (root.size() > path.size()) return false;
  if (!platform::EqualsNoCase(std::wstring_view(path).substr(0, root.size()), root)) return false;
  return root.size() == path.size() || root.back() == L'\\' || path[root.size()] == L'\\';
}

std::vector<std::wstring> KnownRoots() {
  std::vector<std::wstring> roots;
  auto add = [&roots](const std::optional<std::wstring>& folder) {
    if (!folder) return;
    std::wstring form = WalkForm(*folder);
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

// The components of `path` (walk form) below its trusted root, each as the
// whole path up to it, top down; false when the path has no trusted root.
bool ComponentsBelowRoot(const std::wstring& path, std::vector<std::wstring>* components) {
  const std::wstring form = WalkForm(path);
  if (form.empty()) return false;
  std::wstring root = TrustedRootOf(form);
  std::size_t i = root.size();
  while (i < form.size()) {
    if (form[i] == L'\\') ++i;
    const std::size_t end = form.find(L'\\', i);
    components->push_back(form.substr(0, end));
    if (end == std::wstring::npos) break;
    i = end;
  }
  return true;
}

// Whether nothing is at `path` (its lookup says "not found").
bool Missing(DWORD attributes) {
  if (attributes != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = platform::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The folders AddOwnFolder registered, in walk form.
struct OwnFolders {
  std::mutex mu;  // guards folders
  std::vector<std::wstring> folders;
};

OwnFolders& Own() {
  static OwnFolders* own = new OwnFolders();  // never destroyed: walks may run while the process ends
  return *own;
}

bool IsOwnName(const std::wstring& component, bool below_known_folder) {
  if (below_known_folder) return true;
  OwnFolders& own = Own();
  std::lock_guard<std::mutex> lock(own.mu);
  for (const std::wstring& folder : own.folders) {
    if (Holds(folder, component)) return true;
  }
  return false;
}

bool IsFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Whether only administrators can change what `folder` holds.
// The one predicate (platform/security.h): its rights admit only
// administrators and its owner is one of theirs.
bool AdminOnly(const std::wstring& folder) {
  return platform::OnlyAdministratorsCanChange(folder.c_str()) != FALSE;
}

constexpr DWORD kShareAllButDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Opens the entry at `path` as itself (a link as the link), holding it
// against renames and removals; its attributes in `*attributes`.
ScopedHandle OpenEntry(const std::wstring& path, DWORD* attributes) {
  ScopedHandle entry(platform::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAllButDelete, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                           nullptr));
  *attributes = INVALID_FILE_ATTRIBUTES;
  if (!entry) return entry;
  BY_HANDLE_FILE_INFORMATION info;
  if (!platform::GetFileInformationByHandle(entry.get(), &info)) {
    const DWORD error = LastErrorOr(ERROR_ACCESS_DENIED);
    entry.reset();
    platform::SetLastError(error);
    return entry;
  }
  *attributes = info.dwFileAttributes;
  return entry;
}

// Opens the folder at `path`, links followed, holding it.
ScopedHandle OpenFolderHeld(const std::wstring& path) {
  return ScopedHandle(platform::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAllButDelete, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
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
void LogAdminLinkNotFollowed(const std::wstring& link) {
  const std::wstring real = RealFolderPath(link);
  if (real.empty()) {
    LOG_ONCE("an administrator's link at {} leads to no place the system can name, error {}: not followed, the "
             "operation refused",
             WideToUtf8(link), LastErrorOr(ERROR_PATH_NOT_FOUND));
    return;
  }
  LOG_ONCE("an administrator's link at {} leads to {}, which is not only administrators' to change: not followed, "
           "the operation refused",
           WideToUtf8(link), WideToUtf8(real));
}

// How many administrator's links one stated way may pass through, the link
// whose way it is counted first and those on the ways of their own targets
// after it: the next one is refused (a link that leads back to itself, a
// chain no administrator means).
constexpr int kMaxLinksOnAWay = 31;

// The components of `form` (walk form) below its drive's root, each as the
// whole path up to it, top down.
std::vector<std::wstring> ComponentsBelowDrive(const std::wstring& form) {
  std::vector<std::wstring> components;
  for (std::size_t i = 3; i < form.size();) {
    const std::size_t end = form.find(L'\\', i);
    components.push_back(form.substr(0, end));
    if (end == std::wstring::npos) break;
    i = end + 1;
  }
  return components;
}

// The target the link at `link` (a symbolic link or a junction) states, as
// it was made (no folder on the way there looked at), in walk form: a
// relative target taken from the link's folder at its real place, its ".."
// stopping at the drive's root as the system's do. Empty, with the reason
// in `*why`, when it cannot be read or names no drive path.
std::wstring StatedTarget(const std::wstring& link, std::string* why) {
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  const ScopedHandle entry = OpenEntry(link, &attributes);
  if (!entry || !IsLink(attributes)) {
    *why = fmt::format("no link to read, error {}", LastErrorOr(ERROR_NOT_A_REPARSE_POINT));
    return std::wstring();
  }
  std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE + sizeof(REPARSE_DATA_BUFFER));
  DWORD returned = 0;
  if (!platform::DeviceIoControl(entry.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                                 static_cast<DWORD>(buffer.size()), &returned, nullptr)) {
    *why = fmt::format("a link that cannot be read, error {}", LastErrorOr(ERROR_INVALID_REPARSE_DATA));
    return std::wstring();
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
    return std::wstring();
  }
  std::u16string stated(length / sizeof(char16_t), u'\0');
  std::memcpy(stated.data(), buffer.data() + names + offset, stated.size() * sizeof(char16_t));
  std::wstring target = platform::Utf16ToWide(stated);
  if (!junction && (flags & SYMLINK_FLAG_RELATIVE) != 0) {
    // Taken from where the link's folder really is, as the system takes it
    // when it follows the link ("..\\" leads out of that folder, not out of
    // the name the walk reached it by).
    const std::wstring folder = WalkForm(RealFolderPath(PathParent(WalkForm(link))));
    if (folder.empty()) {
      *why = fmt::format("a relative link whose folder cannot be named, error {}", LastErrorOr(ERROR_PATH_NOT_FOUND));
      return std::wstring();
    }
    target = folder + L"\\" + target;
  } else if (target.rfind(L"\\??\\", 0) == 0) {
    target = target.substr(4);
  }
  std::wstring form = WalkForm(target);
  if (form.empty()) *why = fmt::format("{}, which is no path on a drive", WideToUtf8(target));
  return form;
}

// WalkStatedWay's refusal: the log line, said once a run for each link and
// place, and the entry in `*failed` (when given). A refusal of the link
// itself (`at` is the link) names no way.
DWORD RefuseStatedWay(const std::wstring& link, const std::wstring& at, const std::string& what,
                      std::wstring* failed) {
  if (platform::EqualsNoCase(link, at)) {
    LOG_ONCE("an administrator's link at {} is not followed: {}; the operation refused", WideToUtf8(link), what);
  } else {
    LOG_ONCE("an administrator's link at {} is not followed: the way it states to its target passes {}, {}; the "
             "operation refused",
             WideToUtf8(link), WideToUtf8(at), what);
  }
  if (failed != nullptr) *failed = at;
  return ERROR_STOPPED_ON_SYMLINK;
}

// The way an administrator's link at `link` states to its target, walked
// from the target's drive's root as the link states it: every folder on it
// (the drive's root aside) and the target must be only administrators' to
// change; a link on it in a folder users can change (the drive's root) is a
// user's, and the way is refused; an administrator's link on it has its own
// way walked in turn. Nothing is changed. With `plan.hold`, each entry on the
// way that stands in a folder users can change is held, so that no program
// can rename it away and put something else in its place. ERROR_SUCCESS or
// ERROR_STOPPED_ON_SYMLINK; the entry that failed the rule in `*failed`
// (when given), and a log line. `links`: which link of the chain `link` is,
// the first counted 1.
DWORD WalkStatedWay(const std::wstring& link, const WalkPlan& plan, int links, std::wstring* failed) {
  auto refuse = [&](const std::wstring& at, const std::string& what) {
    return RefuseStatedWay(link, at, what, failed);
  };
  if (links > kMaxLinksOnAWay) {
    return refuse(link, fmt::format("link {} of a chain, past the {} links a way may pass through", links,
                                    kMaxLinksOnAWay));
  }
  std::string why;
  const std::wstring target = StatedTarget(link, &why);
  if (target.empty()) return refuse(link, why);
  const std::wstring drive = target.substr(0, 3);
  const std::vector<std::wstring> components = ComponentsBelowDrive(target);
  const bool drive_admin_only = AdminOnly(drive);
  for (std::size_t k = 0; k < components.size(); ++k) {
    const std::wstring& component = components[k];
    const bool last = k + 1 == components.size();
    // Below the first folder every folder on the way passed: only
    // administrators can change what stands there.
    const bool in_admin_only = k > 0 || drive_admin_only;
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    ScopedHandle entry;
    if (plan.hold && !in_admin_only) {
      entry = OpenEntry(component, &attributes);
      if (!entry && Missing(attributes)) return refuse(component, "which is missing");
      if (!entry) {
        return refuse(component, fmt::format("which cannot be opened, error {}", LastErrorOr(ERROR_ACCESS_DENIED)));
      }
    } else {
      attributes = platform::GetFileAttributesW(component.c_str());
      if (Missing(attributes)) return refuse(component, "which is missing");
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        return refuse(component, fmt::format("which cannot be looked at, error {}", LastErrorOr(ERROR_ACCESS_DENIED)));
      }
    }
    if (IsLink(attributes)) {
      if (!in_admin_only) return refuse(component, "a link in a folder users can change");
      if (const DWORD error = WalkStatedWay(component, plan, links + 1, failed); error != ERROR_SUCCESS) return error;
    } else if (IsFolder(attributes)) {
      if (!AdminOnly(component)) return refuse(component, "which is not only administrators' to change");
    } else if (!last) {
      return refuse(component, "a file where a folder should be");
    } else if (!platform::OnlyAdministratorsCanChange(component.c_str())) {
      return refuse(component, "which is not only administrators' to change");
    }
    if (entry) plan.holds->push_back(std::move(entry));
  }
  return ERROR_SUCCESS;
}

// The walk of the rules in the header. ERROR_SUCCESS when the way is clear;
// ERROR_STOPPED_ON_SYMLINK for a link that is neither followed nor replaced
// (with `clear` unset: for any link that is not followed).
DWORD Walk(const std::wstring& path, const WalkPlan& plan) {
  std::vector<std::wstring> components;
  if (!ComponentsBelowRoot(path, &components)) return ERROR_BAD_PATHNAME;
  const std::wstring root = TrustedRootOf(path);
  const bool below_known_folder = root.size() > 3;
  // A known folder of the person's is taken as the run judged it
  // (base/user_folders.h): one a user's program made a link since (a link in
  // a folder users can change) is not followed. A folder is held as the
  // entry it is, so that it cannot become one meanwhile.
  DWORD root_attributes = INVALID_FILE_ATTRIBUTES;
  ScopedHandle root_entry;
  if (below_known_folder) {
    if (plan.hold) {
      root_entry = OpenEntry(root, &root_attributes);
    } else {
      root_attributes = platform::GetFileAttributesW(root.c_str());
    }
    if (IsLink(root_attributes) && !AdminOnly(PathParent(root))) {
      LOG_ONCE("the known folder {} is a link in a folder users can change: not followed, the operation refused",
               WideToUtf8(root));
      return ERROR_STOPPED_ON_SYMLINK;
    }
  }
  if (plan.hold && below_known_folder) {
    ScopedHandle held = IsLink(root_attributes) ? OpenFolderHeld(root) : std::move(root_entry);
    if (!held) {
      if (!Missing(INVALID_FILE_ATTRIBUTES)) return LastErrorOr(ERROR_ACCESS_DENIED);
      if (plan.whole != nullptr) *plan.whole = false;
      return ERROR_SUCCESS;
    }
    plan.holds->push_back(std::move(held));
  }
  // Whether only administrators can change the folder that holds the
  // component looked at: then a link there is an administrator's. A walk
  // that holds nothing asks only where it meets a link; one that holds
  // follows it down, to hold nothing that users cannot change anyway.
  bool admin_only = plan.hold && AdminOnly(root);
  int replacements = 0;
  for (std::size_t k = 0; k < components.size(); ++k) {
    const std::wstring& component = components[k];
    const bool last = k + 1 == components.size();
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    ScopedHandle entry;
    if (plan.hold && !admin_only) {
      entry = OpenEntry(component, &attributes);
      if (!entry) {
        if (!Missing(attributes)) return LastErrorOr(ERROR_ACCESS_DENIED);
        if (plan.whole != nullptr && (!last || plan.hold_last)) *plan.whole = false;
        return ERROR_SUCCESS;
      }
    } else {
      attributes = platform::GetFileAttributesW(component.c_str());
      if (Missing(attributes)) {
        if (plan.whole != nullptr && (!last || plan.hold_last)) *plan.whole = false;
        return ERROR_SUCCESS;
      }
    }
    if (!IsLink(attributes)) {
      if (!IsFolder(attributes)) continue;
      if (entry && (!last || plan.hold_last)) plan.holds->push_back(std::move(entry));
      if (plan.hold && !admin_only) admin_only = AdminOnly(component);
      continue;
    }
    // The folder holding the link, as the walk reached it (through the
    // links followed above it): its permissions say whose link it is.
    if (!plan.hold) admin_only = AdminOnly(k == 0 ? root : components[k - 1]);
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
      if (!AdminOnly(component)) {
        // Where the system cannot name the link's real place (a chain of
        // links longer than it follows, a target gone), the way the link
        // states tells why.
        if (RealFolderPath(component).empty() && WalkStatedWay(component, plan, 1, nullptr) != ERROR_SUCCESS) {
          return ERROR_STOPPED_ON_SYMLINK;
        }
        LogAdminLinkNotFollowed(component);
        return ERROR_STOPPED_ON_SYMLINK;
      }
      if (const DWORD error = WalkStatedWay(component, plan, 1, nullptr); error != ERROR_SUCCESS) return error;
      continue;
    }
    if (!plan.clear || !IsOwnName(component, below_known_folder)) {
      if (plan.clear) {
        LOG("a link stands at {}, in a folder users can write and above the installer's own folders: "
            "left as it is, the operation refused",
            WideToUtf8(component));
      }
      if (plan.user_link != nullptr && !IsOwnName(component, below_known_folder)) *plan.user_link = component;
      return ERROR_STOPPED_ON_SYMLINK;
    }
    // Removed as the link it is: a link to a file (or to nothing) goes as a
    // file, a link to a folder as a folder; neither enters the target.
    entry.reset();
    if (!platform::DeleteFileW(component.c_str()) && !platform::RemoveDirectoryW(component.c_str())) {
      const DWORD error = LastErrorOr(ERROR_ACCESS_DENIED);
      LOG("a link stands at {} and cannot be removed, error {}", WideToUtf8(component), error);
      return error;
    }
    if (plan.replaced != nullptr) plan.replaced->push_back(component);
    if (last) {
      LOG("a link stood at {}: removed", WideToUtf8(component));
      if (plan.whole != nullptr && plan.hold_last) *plan.whole = false;  // nothing is there now
      return ERROR_SUCCESS;
    }
    // What lay below was the link's: the folders the path names down to its
    // last component are made anew, as the caller found them before.
    for (std::size_t j = k; j + 1 < components.size(); ++j) {
      if (!platform::CreateDirectoryW(components[j].c_str(), nullptr)) {
        const DWORD error = LastErrorOr(ERROR_ACCESS_DENIED);
        LOG("a link stood at {}: removed, but no folder can be made at {}, error {}", WideToUtf8(component),
            WideToUtf8(components[j]), error);
        return error;
      }
    }
    LOG("a link stood at {}: removed, a folder made in its place", WideToUtf8(component));
    if (!plan.hold) return ERROR_SUCCESS;
    // The new folders are walked again, to be held; a program that keeps
    // planting links there gets the operation refused.
    if (++replacements > 8) return ERROR_STOPPED_ON_SYMLINK;
    --k;
  }
  return ERROR_SUCCESS;
}

}  // namespace

std::wstring TrustedRootOf(const std::wstring& path) {
  const std::wstring form = WalkForm(path);
  if (form.empty()) return std::wstring();
  std::wstring best = form.substr(0, 3);
  for (const std::wstring& root : KnownRoots()) {
    if (root.size() > best.size() && Holds(root, form)) best = root;
  }
  return best;
}

void AddOwnFolder(const std::wstring& folder) {
  const std::wstring form = WalkForm(folder);
  if (form.empty()) return;
  OwnFolders& own = Own();
  std::lock_guard<std::mutex> lock(own.mu);
  for (const std::wstring& known : own.folders) {
    if (platform::EqualsNoCase(known, form)) return;
  }
  own.folders.push_back(form);
}

void ClearOwnFolders() {
  OwnFolders& own = Own();
  std::lock_guard<std::mutex> lock(own.mu);
  own.folders.clear();
}

bool HasLinkOnPath(const std::wstring& path) {
  WalkPlan plan;
  plan.clear = false;
  return Walk(path, plan) != ERROR_SUCCESS;
}

std::wstring UserLinkAboveOwnNames(const std::wstring& path) {
  std::wstring link;
  WalkPlan plan;
  plan.clear = false;
  plan.user_link = &link;
  Walk(path, plan);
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
  return Walk(path, plan);
}

// HoldPath's walk, with or without clearing the links it meets (a friend of
// PathHold's).
PathHold HoldWalked(const std::wstring& path, bool hold_last, bool clear);

PathHold HoldPath(const std::wstring& path, bool hold_last) { return HoldWalked(path, hold_last, true); }

PathHold HoldPathAsFound(const std::wstring& path) { return HoldWalked(path, false, false); }

PathHold HoldWalked(const std::wstring& path, bool hold_last, bool clear) {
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

namespace {

// Keeps the holds of database files one at a time in the process: a file
// made here is written through a descriptor of its own, and closing that
// would let go of the record locks another connection of this process took
// on the same file meanwhile.
std::mutex& DatabaseHoldMutex() {
  static std::mutex* mu = new std::mutex();  // never destroyed, as Own()
  return *mu;
}

// Makes `name` a new file of the installer's own holding `bytes`, and holds
// it through a handle that opens no data.
DWORD MakeOwnFile(const std::wstring& name, std::string_view bytes, std::vector<ScopedHandle>* files) {
  ScopedHandle made(platform::CreateFileW(name.c_str(), GENERIC_WRITE, kShareAllButDelete, nullptr, CREATE_NEW,
                                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!made) return LastErrorOr(ERROR_ACCESS_DENIED);
  DWORD written = 0;
  if (!bytes.empty() && (!platform::WriteFile(made.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                                              nullptr) ||
                         written != bytes.size() || !platform::FlushFileBuffers(made.get()))) {
    const DWORD error = LastErrorOr(ERROR_WRITE_FAULT);
    made.reset();
    platform::DeleteFileW(name.c_str());
    return error;
  }
  // The new file holds its name until the handle that holds it is open.
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  ScopedHandle held = OpenEntry(name, &attributes);
  if (!held) return LastErrorOr(ERROR_ACCESS_DENIED);
  files->push_back(std::move(held));
  return ERROR_SUCCESS;
}

// One name of a database, checked and held (HoldDatabaseFiles).
DWORD HoldDatabaseFile(const std::wstring& name, std::string_view fresh, std::vector<ScopedHandle>* files) {
  const std::wstring folder = PathParent(name);
  // How often an empty database another process holds is looked at again:
  // its maker is writing it (MakeOwnFile), which takes moments.
  int waits_for_maker = 400;
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    ScopedHandle entry = OpenEntry(name, &attributes);
    if (!entry) {
      if (!Missing(attributes)) return LastErrorOr(ERROR_ACCESS_DENIED);
      const DWORD error = MakeOwnFile(name, fresh, files);
      if (error == ERROR_FILE_EXISTS) continue;  // another program made it meanwhile
      return error;
    }
    if (IsLink(attributes)) {
      entry.reset();
      if (AdminOnly(folder)) {
        // An administrator's link: the file where it leads, held, when it
        // and the way the link states to it pass as the walk's rule asks.
        if (HasLinkOnPath(name)) return ERROR_STOPPED_ON_SYMLINK;
        entry.reset(platform::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAllButDelete, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
        if (!entry) return LastErrorOr(ERROR_FILE_NOT_FOUND);
        files->push_back(std::move(entry));
        return ERROR_SUCCESS;
      }
      if (const DWORD error = ClearLinksOnPath(name); error != ERROR_SUCCESS) return error;
      continue;
    }
    if (IsFolder(attributes)) return ERROR_ALREADY_EXISTS;
    BY_HANDLE_FILE_INFORMATION info;
    if (!platform::GetFileInformationByHandle(entry.get(), &info)) return LastErrorOr(ERROR_ACCESS_DENIED);
    const bool second_name = info.nNumberOfLinks > 1 && !AdminOnly(folder);
    // An empty database file is taken by SQLite for a new one: it would
    // remove the files beside it, whose names would then be free.
    const bool empty_database = !fresh.empty() && info.nFileSizeHigh == 0 && info.nFileSizeLow == 0;
    if (!second_name && !empty_database) {
      files->push_back(std::move(entry));
      return ERROR_SUCCESS;
    }
    entry.reset();
    if (!platform::DeleteFileW(name.c_str())) {
      const DWORD error = LastErrorOr(ERROR_ACCESS_DENIED);
      if (empty_database && !second_name && error == ERROR_SHARING_VIOLATION && waits_for_maker-- > 0) {
        // Held by its maker, which has not written it yet: looked at again.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --attempt;
        continue;
      }
      LOG("a file with more than one name stands at {} and cannot be removed, error {}", WideToUtf8(name), error);
      return error;
    }
    if (second_name) LOG("a file with more than one name stood at {}: replaced by a new one", WideToUtf8(name));
  }
  return ERROR_STOPPED_ON_SYMLINK;
}

constexpr const wchar_t* kDatabaseSuffixes[] = {L"", L"-wal", L"-shm", L"-journal"};

// The identity of the file behind a handle: its volume and index.
bool FileIdOf(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  return file != nullptr && file != INVALID_HANDLE_VALUE && platform::GetFileInformationByHandle(file, info);
}

}  // namespace

bool DatabaseHold::intact() const {
  if (!ok() || files_.size() != std::size(kDatabaseSuffixes)) return false;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    // The name opened as SQLite opens it: an administrator's link is
    // followed to the file held for it.
    const ScopedHandle named(platform::CreateFileW((path_ + kDatabaseSuffixes[i]).c_str(), FILE_READ_ATTRIBUTES,
                                                   kShareAllButDelete | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                                   0, nullptr));
    BY_HANDLE_FILE_INFORMATION held_info;
    BY_HANDLE_FILE_INFORMATION named_info;
    if (!FileIdOf(files_[i].get(), &held_info) || !FileIdOf(named.get(), &named_info)) return false;
    if (held_info.dwVolumeSerialNumber != named_info.dwVolumeSerialNumber ||
        held_info.nFileIndexHigh != named_info.nFileIndexHigh || held_info.nFileIndexLow != named_info.nFileIndexLow) {
      return false;
    }
  }
  return true;
}

DatabaseHold HoldDatabaseFiles(const std::wstring& path, std::string_view fresh) {
  DatabaseHold hold;
  hold.path_ = path;
  std::lock_guard<std::mutex> lock(DatabaseHoldMutex());
  hold.folders_ = HoldPath(path);
  hold.error_ = hold.folders_.error();
  if (hold.error_ == ERROR_SUCCESS && !hold.folders_.whole()) hold.error_ = ERROR_PATH_NOT_FOUND;
  for (const wchar_t* suffix : kDatabaseSuffixes) {
    if (hold.error_ != ERROR_SUCCESS) break;
    hold.error_ = HoldDatabaseFile(path + suffix, *suffix == L'\0' ? fresh : std::string_view(), &hold.files_);
  }
  if (hold.error_ != ERROR_SUCCESS) {
    hold.files_.clear();
    hold.folders_ = PathHold();
  }
  return hold;
}

namespace {

// The known folders of the machine's user as the machine gives them (moved to
// another drive or not), with the folders that hold the user's files.
std::vector<std::wstring> UsersKnownFolders() {
  std::vector<std::wstring> folders = KnownRoots();
  auto add = [&folders](const std::optional<std::wstring>& folder) {
    if (!folder) return;
    std::wstring form = WalkForm(*folder);
    if (!form.empty()) folders.push_back(std::move(form));
  };
  constexpr int kPersonal = 0x0005, kMyMusic = 0x000d, kMyVideo = 0x000e, kMyPictures = 0x0027;
  for (int csidl : {CSIDL_DESKTOP, CSIDL_PROGRAMS, CSIDL_COMMON_PROGRAMS, CSIDL_PROFILE, kPersonal, kMyMusic,
                    kMyVideo, kMyPictures}) {
    add(platform::KnownFolderPath(csidl));
  }
  if (auto profile = platform::KnownFolderPath(CSIDL_PROFILE)) {
    for (const wchar_t* leaf : {L"Documents", L"Music", L"Pictures", L"Videos", L"Favorites", L"Links",
                                L"Saved Games", L"Contacts", L"Searches", L"OneDrive"}) {
      add(*profile + L"\\" + leaf);
    }
    // Every profile lies beside this one.
    add(PathParent(WalkForm(*profile)));
  }
  add(std::wstring(L"C:\\Users"));
  return folders;
}

// The system's own folders: never moved nor changed themselves, though the
// installer's folders may lie in them.
std::vector<std::wstring> SystemFolders() {
  std::vector<std::wstring> folders;
  for (const wchar_t* fixed : {L"C:\\Windows", L"C:\\ProgramData", L"C:\\Program Files", L"C:\\Program Files (x86)"}) {
    folders.push_back(fixed);
  }
  for (int csidl : {CSIDL_WINDOWS, CSIDL_SYSTEM, CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86, CSIDL_COMMON_APPDATA}) {
    if (auto folder = platform::KnownFolderPath(csidl)) {
      std::wstring form = WalkForm(*folder);
      if (!form.empty()) folders.push_back(std::move(form));
    }
  }
  return folders;
}

// The name beside `folder` (walk form) it is moved aside to: unique for this
// move, so that a name in the way is no folder of the installer's.
std::wstring AsideName(const std::wstring& folder) {
  unsigned char bytes[6] = {};
  platform::GenRandom(bytes, sizeof bytes);
  FILETIME now{};
  platform::GetSystemTimeAsFileTime(&now);
  const unsigned long long ticks = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return folder + L".moved-" + std::to_wstring(ticks / 10000000ULL) + L"-" +
         Utf8ToWide(BytesToHexLower(bytes, sizeof bytes));
}

// Whether `form` (walk form) is a drive's root or one of the known or
// system folders itself.
bool IsKnownOrSystemFolder(const std::wstring& form) {
  if (form.size() <= 3) return true;
  for (const std::vector<std::wstring>& list : {UsersKnownFolders(), SystemFolders()}) {
    for (const std::wstring& known : list) {
      if (platform::EqualsNoCase(known, form)) return true;
    }
  }
  return false;
}

}  // namespace

bool IsNeverMovedFolder(const std::wstring& folder) {
  const std::wstring form = WalkForm(folder);
  if (form.size() <= 3) return true;
  for (const std::wstring& known : UsersKnownFolders()) {
    if (Holds(known, form) || Holds(form, known)) return true;
  }
  for (const std::wstring& system : SystemFolders()) {
    if (Holds(form, system)) return true;
  }
  return false;
}

PathHold HoldOwnRoot(const std::wstring& folder, std::wstring* moved_to,
                     const std::function<bool(const std::wstring& aside, const EntryIdentity& moved)>& before_move) {
  PathHold failed;
  auto fail = [&failed](DWORD error) {
    failed.error_ = error;
    return std::move(failed);
  };
  const std::wstring form = WalkForm(folder);
  if (form.empty() || form.size() <= 3) return fail(ERROR_BAD_PATHNAME);
  const bool never_moved = IsNeverMovedFolder(form);
  // A link at or below it, where users can write, is replaced by the walks;
  // never in a folder of the user's or the system's.
  if (!never_moved) AddOwnFolder(form);
  // The folder's parent and every folder above it that users can write are
  // held while the folder is looked at, made or moved aside, and the folder
  // itself as the entry it is from the check on: a program that can write
  // there cannot swap any of them in between. Whatever stands at the name
  // after a move or a making is looked at again under the same kind of hold
  // before it is used.
  const std::wstring parent = PathParent(form);
  for (int attempt = 0; attempt < 8; ++attempt) {
    PathHold hold = HoldPath(parent, true);
    if (!hold.ok()) return hold;
    if (!hold.whole()) {
      if (const DWORD error = CreateFolderTree(parent); error != ERROR_SUCCESS) return fail(error);
      continue;
    }
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    ScopedHandle self = OpenEntry(form, &attributes);
    if (!self) {
      if (!Missing(attributes)) return fail(LastErrorOr(ERROR_ACCESS_DENIED));
      if (IsKnownOrSystemFolder(form)) {
        LOG("{} is missing and is no folder for the installer to make", WideToUtf8(form));
        return fail(ERROR_PATH_NOT_FOUND);
      }
      // Made elevated, admin-only and owned by Administrators from its
      // making; looked at again, held, before it is used.
      if (!platform::CreateDirectoryW(form.c_str(), platform::AdminOnlyFolderSecurity()) &&
          platform::GetLastError() != ERROR_ALREADY_EXISTS) {
        const DWORD error = LastErrorOr(ERROR_ACCESS_DENIED);
        LOG("{} cannot be made, error {}", WideToUtf8(form), error);
        return fail(error);
      }
      continue;
    }
    bool passes = false;
    if (IsLink(attributes)) {
      if (AdminOnly(parent)) {
        // An administrator's link (a product moved elsewhere): the root is
        // where it leads, held; whether that place may be used is the link
        // rule's (HoldLinkTargets).
        self = OpenFolderHeld(form);
        if (!self) return fail(LastErrorOr(ERROR_PATH_NOT_FOUND));
        hold.handles_.push_back(std::move(self));
        return hold;
      }
      // A link where users can write is theirs, whatever it leads to.
    } else {
      passes = AdminOnly(form);
    }
    if (passes) {
      if (!IsFolder(attributes)) return fail(ERROR_ALREADY_EXISTS);
      hold.handles_.push_back(std::move(self));
      return hold;
    }
    if (never_moved) {
      LOG("{} is not only administrators' to change and is never moved or changed by the installer: the job "
          "refused",
          WideToUtf8(form));
      return fail(ERROR_ACCESS_DENIED);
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
          WideToUtf8(form));
      return fail(ERROR_ACCESS_DENIED);
    }
    self.reset();
    if (!platform::MoveFileExW(form.c_str(), aside.c_str(), 0)) {
      const DWORD error = LastErrorOr(ERROR_ACCESS_DENIED);
      LOG("{} is not only administrators' to change and cannot be moved aside to {}, error {}: the job refused",
          WideToUtf8(form), WideToUtf8(aside), error);
      return fail(error);
    }
    LOG("{} was not only administrators' to change: moved aside to {} as it was, a folder of the installer's own "
        "made in its place",
        WideToUtf8(form), WideToUtf8(aside));
    if (moved_to != nullptr) *moved_to = aside;
  }
  return fail(ERROR_STOPPED_ON_SYMLINK);
}

namespace {

// Where an administrator's link at `at` leads, and what became of it: one
// line of HoldLinkTargets. The root it is handed need not be a link itself
// (a link above it leads it elsewhere): then the line names the folder.
void LogAdminLinkTarget(const std::wstring& at, std::string_view where) {
  if (IsLink(platform::GetFileAttributesW(at.c_str()))) {
    LOG("an administrator's link at {} leads to {}", WideToUtf8(at), where);
  } else {
    LOG("the folder {} leads to {}", WideToUtf8(at), where);
  }
}

}  // namespace

DWORD HoldLinkTargets(const std::wstring& root, const std::vector<std::wstring>& cleared,
                      std::vector<PathHold>* holds, std::wstring* link, std::wstring* target) {
  // Whether `entry` (walk form) lies inside a folder that stands in one of
  // the `cleared` folders: the job's clearing removes it as it is. The
  // folders are looked through at their real places, so each is known by
  // that too.
  std::vector<std::wstring> cleared_forms;
  for (const std::wstring& folder : cleared) {
    for (std::wstring form : {WalkForm(folder), WalkForm(RealFolderPath(folder))}) {
      if (!form.empty()) cleared_forms.push_back(std::move(form));
    }
  }
  auto left_to_clearing = [&cleared_forms](const std::wstring& entry) {
    for (const std::wstring& folder : cleared_forms) {
      if (entry.size() <= folder.size() + 1 || !Holds(folder, entry)) continue;
      const std::size_t first = folder.size() + (folder.back() == L'\\' ? 0 : 1);
      if (entry.find(L'\\', first) != std::wstring::npos) return true;
    }
    return false;
  };
  std::vector<std::wstring> pending;  // real places only administrators can change, to look through
  std::vector<std::wstring> seen;
  // The place `at` (the root, or an administrator's link) leads to.
  auto reach = [&](const std::wstring& at) -> DWORD {
    const std::wstring real = WalkForm(RealFolderPath(at));
    if (real.empty()) {
      const DWORD error = LastErrorOr(ERROR_PATH_NOT_FOUND);
      // Where the system follows no further (a chain of links longer than
      // it follows), the way the link states tells why.
      if (error == ERROR_CANT_RESOLVE_FILENAME && IsLink(platform::GetFileAttributesW(at.c_str()))) {
        WalkPlan plan;
        plan.clear = false;
        if (WalkStatedWay(at, plan, 1, target) != ERROR_SUCCESS) return ERROR_STOPPED_ON_SYMLINK;
      }
      LogAdminLinkTarget(at, fmt::format("nothing that can be held, error {}", error));
      return error;
    }
    if (target != nullptr) *target = real;
    // The way the link states to its target, held where users could change
    // it: the real place is only where the link leads as long as nothing on
    // that way is swapped.
    auto walk_way = [&]() -> DWORD {
      if (!IsLink(platform::GetFileAttributesW(at.c_str()))) return ERROR_SUCCESS;
      PathHold way;
      WalkPlan plan;
      plan.clear = false;
      plan.hold = true;
      plan.holds = &way.handles_;
      if (const DWORD error = WalkStatedWay(at, plan, 1, target); error != ERROR_SUCCESS) return error;
      holds->push_back(std::move(way));
      return ERROR_SUCCESS;
    };
    if (!IsFolder(platform::GetFileAttributesW(real.c_str()))) {
      if (platform::OnlyAdministratorsCanChange(real.c_str())) return walk_way();
      LogAdminLinkTarget(at, fmt::format("the file {}, which is not only administrators' to change: not followed, "
                                         "the job refused",
                                         WideToUtf8(real)));
      return ERROR_STOPPED_ON_SYMLINK;
    }
    if (!AdminOnly(real)) {
      // Nothing there is changed: no rights, no link removed, nothing
      // written.
      LogAdminLinkTarget(at, fmt::format("{}, which is not only administrators' to change: not followed, the job "
                                         "refused",
                                         WideToUtf8(real)));
      return ERROR_STOPPED_ON_SYMLINK;
    }
    if (const DWORD error = walk_way(); error != ERROR_SUCCESS) return error;
    // Only administrators can change what it holds, but a folder above it
    // that users can write could be renamed away and replaced.
    if (!platform::EqualsNoCase(real, WalkForm(at))) {
      PathHold hold = HoldPath(real, true);
      if (!hold.whole()) return hold.ok() ? ERROR_PATH_NOT_FOUND : hold.error();
      holds->push_back(std::move(hold));
    }
    if (std::none_of(seen.begin(), seen.end(), [&](const std::wstring& s) { return platform::EqualsNoCase(s, real); })) {
      seen.push_back(real);
      pending.push_back(real);
    }
    return ERROR_SUCCESS;
  };
  if (const DWORD error = reach(root); error != ERROR_SUCCESS) {
    *link = root;
    return error;
  }
  if (target != nullptr) target->clear();
  while (!pending.empty()) {
    const std::wstring folder = std::move(pending.back());
    pending.pop_back();
    WIN32_FIND_DATAW entry;
    ScopedFind find(platform::FindFirstFileW((folder + L"\\*").c_str(), &entry));
    if (!find) continue;
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = folder + L"\\" + name;
      if (left_to_clearing(child)) continue;
      if (IsLink(entry.dwFileAttributes)) {
        // It stands in a folder only administrators can change: theirs.
        if (const DWORD error = reach(child); error != ERROR_SUCCESS) {
          *link = child;
          return error;
        }
        if (target != nullptr) target->clear();
      } else if (IsFolder(entry.dwFileAttributes) && AdminOnly(child)) {
        // A folder in it that someone else could change is left to the
        // walks, which never follow a link there.
        pending.push_back(child);
      }
    } while (platform::FindNextFileW(find.get(), &entry));
  }
  return ERROR_SUCCESS;
}

namespace {

// RemoveEmptyFolders below a held way: `folder` as the entry it is.
bool RemoveIfEmpty(const std::wstring& folder) {
  {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    ScopedHandle self = OpenEntry(folder, &attributes);
    if (!self || IsLink(attributes) || !IsFolder(attributes)) return false;
    WIN32_FIND_DATAW entry;
    ScopedFind find(platform::FindFirstFileW((folder + L"\\*").c_str(), &entry));
    bool empty = true;
    if (find) {
      do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        if (IsLink(entry.dwFileAttributes) || !IsFolder(entry.dwFileAttributes) ||
            !RemoveIfEmpty(folder + L"\\" + name)) {
          empty = false;
        }
      } while (platform::FindNextFileW(find.get(), &entry));
    }
    if (!empty) return false;
  }
  // Removed as the entry at the name: should a program have put a link
  // there meanwhile, the link goes, never what it leads to.
  return platform::RemoveDirectoryW(folder.c_str()) != FALSE;
}

}  // namespace

void RemoveEmptyFolders(const std::wstring& folder) {
  const std::wstring form = WalkForm(folder);
  if (form.size() <= 3) return;
  std::vector<ScopedHandle> way;
  WalkPlan plan;
  plan.clear = false;
  plan.hold = true;
  plan.holds = &way;
  if (Walk(PathParent(form), plan) != ERROR_SUCCESS) return;
  if (RemoveIfEmpty(form)) LOG("{} and the empty folders in it, made by this run: removed", WideToUtf8(form));
}

namespace {

// The component of `path` right below its deepest existing folder: the
// first folder CreateFolderTree must make. Empty when `path` exists.
std::wstring FirstMissing(const std::wstring& path) {
  std::wstring missing;
  std::wstring current = path;
  while (current.size() > 3 && platform::GetFileAttributesW(current.c_str()) == INVALID_FILE_ATTRIBUTES) {
    missing = current;
    const std::size_t cut = current.find_last_of(L"\\/");
    if (cut == std::wstring::npos || cut < 2) break;
    current = current.substr(0, cut == 2 ? 3 : cut);
  }
  return missing;
}

}  // namespace

DWORD CreateFolderTree(const std::wstring& path) {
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
    const std::wstring next = FirstMissing(path);
    if (next.empty()) continue;
    PathHold up = HoldPath(PathParent(next), true);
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
