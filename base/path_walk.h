// Links on the installer's way, trusted by who could have made them, and the
// one walk that applies the rule to every file operation (the walk and the
// way an administrator's link states; the stores' holds are base/database_hold.h,
// the installer's own roots base/own_roots.h).
//
// The installer runs elevated. Only a program that can write a folder can
// make a link (a junction, a symbolic link) in it, so a link means who can
// change its folder. "Only administrators can change it" is one predicate,
// platform::OnlyAdministratorsCanChange (platform/security.h): its rights
// admit only administrators and its owner is Administrators, SYSTEM or
// TrustedInstaller. Every judgement here asks it.
//  - In a folder only administrators can change (on the system drive Windows
//    and Program Files and what lies below them; a folder the installer made
//    admin-only), an administrator made the link on purpose: it is never
//    removed, and it is followed only when its target, at its real place,
//    passes the predicate too (a product moved with a link keeps working),
//    and so does the whole way the link states to it, walked from the
//    drive's root as the link states it: every folder on it but the drive's
//    root passes the predicate, an administrator's link on it has its own
//    way walked, a link on it in a folder users can change is a user's.
//    A link there to anything else (a folder users can write, another
//    user's, a missing target, a way a user could change) is not followed:
//    the operation is refused with ERROR_STOPPED_ON_SYMLINK and nothing
//    there is changed.
//  - In a folder a user can write (the user's profile, every drive's root and
//    what lies below it but the admin-only folders), a link the installer did
//    not make is never followed by a write, removal, copy, move or load:
//    - at the installer's own names there it is replaced: removed as a link
//      (what it points at is never entered and stays) and folders of the
//      installer's own made in its place, logged. The own names are the
//      entries below the known folders the walk starts from (the temporary
//      folder, local and roaming application data, the desktops, the Start
//      menus, the user's Downloads) and the folders registered with
//      AddOwnFolder (the install root on a drive), with what lies below;
//    - above them (a user's "D:\Program Files" or "D:\Apps") it is never
//      removed: the operation is refused with ERROR_STOPPED_ON_SYMLINK and the
//      log names the link.
//
// The walk starts at the path's trusted root: the longest known folder that
// holds it, taken as the machine gives it, else its drive's root.
//
// What is walked once can change before it is used: a program that can write
// a folder on the way can swap it for a link in between. HoldPath closes
// that: it walks and holds every folder on the way that users can write,
// through a handle without delete sharing, so no process of the machine can
// rename, delete or replace any of them until the hold ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/drive_path.h"
#include "base/link_refusal.h"
#include "base/scoped_handle.h"
#include "platform/win_error.h"
#include "platform/win_types.h"

// The trusted root that holds `path`: the longest known folder that holds
// it, else its drive's root ("C:\"). Empty for a path that is not an
// absolute drive path (a relative or UNC path has no trusted root).
std::wstring TrustedRootOf(const std::wstring& path);
DrivePath TrustedRootOf(const DrivePath& path);

// Registers `folder` (an absolute drive path) as one of the installer's own:
// a link at it or below it, where users can write, is replaced rather than
// refused. For the life of the process; registering twice is harmless.
void AddOwnFolder(const std::wstring& folder);
void AddOwnFolder(const DrivePath& folder);
// Forgets every folder AddOwnFolder registered (for tests).
void ClearOwnFolders();

// Whether a link that the walk would not follow (one in a folder users can
// write) stands on `path` below its trusted root, the last component
// included. A path without a trusted root counts as one with such a link.
// The walk stops at the first component that does not exist.
bool HasLinkOnPath(const std::wstring& path);

// The first link on `path` below its trusted root that stands in a folder
// users can write and above the installer's own names, as a path; empty when
// there is none. For a choice of folders that must pass over such a place.
std::wstring UserLinkAboveOwnNames(const std::wstring& path);

// The real place of the folder at `path`: every link on the way resolved, as
// "C:\..." (no "\\?\" prefix). Empty when there is no folder there.
std::wstring RealFolderPath(const std::wstring& path);
// The real place of the file or folder `handle` is open on, the same way:
// every link resolved, as "C:\..." (no "\\?\" prefix). Empty when the system
// cannot name it.
std::wstring RealPathOf(HANDLE handle);

// Which file or folder an entry is, whatever its name: its volume's serial
// number and its file id on that volume. An entry renamed keeps it; another
// entry put at its name has another.
struct EntryIdentity {
  DWORD volume = 0;
  std::uint64_t file = 0;
  bool operator==(const EntryIdentity&) const = default;
};
// The identity of what `handle` is open on; none when the system cannot say.
std::optional<EntryIdentity> IdentityOf(HANDLE handle);

// Clears the way for an operation on `path`, walking from the trusted root
// down by the rules above: an administrator's link is followed where it
// leads to a place only administrators can change (else refused); one at
// an own name where users can write is removed and folders of the
// installer's own are made in its place and below it, down to the last
// component's folder, as the caller found them before (a link at the last
// component is removed and nothing is made there, so that what the caller
// makes next is an entry of its own); each removed link is logged and, when
// `replaced` is given, appended to it (for a caller that logs before the log
// is open). The walk stops at the first component that does not exist.
// ERROR_SUCCESS when nothing on the path would lead the operation through a
// user's link; ERROR_STOPPED_ON_SYMLINK for a user's link above the own
// names; else the error that kept a link there (the removal's, the new
// folder's, or ERROR_BAD_PATHNAME for a path without a trusted root). On any
// error the operation must be refused.
DWORD ClearLinksOnPath(const std::wstring& path, std::vector<std::wstring>* replaced = nullptr);

// The known folders the walk starts from, as the machine gives them: the
// user's folders as the installer takes them (base/user_folders.h), below
// which everything is the installer's own.
std::vector<DrivePath> KnownRoots();

// The folders on a path, held: while a PathHold lives, no process of the
// machine can rename, delete or replace any folder it holds. Move-only.
class PathHold {
 public:
  PathHold() = default;
  PathHold(PathHold&&) = default;
  PathHold& operator=(PathHold&&) = default;

  // ERROR_SUCCESS when the way is clear and held; else the walk's error.
  DWORD error() const { return error_; }
  bool ok() const { return error_ == ERROR_SUCCESS; }
  // Whether every folder the hold was asked for was there and is held: the
  // path's folder (and the path itself, with `hold_last`) existed. A hold
  // that is ok() but not whole() holds nothing from the first missing
  // folder down: a folder another program puts there afterwards (a link
  // among them) is not held, so nothing may be made there by its path.
  bool whole() const { return ok() && whole_; }

  // A hold that holds nothing, refused with `error`.
  static PathHold Refused(DWORD error);
  // Holds `handle` with the rest, until the hold ends.
  void Keep(ScopedHandle handle) { handles_.push_back(std::move(handle)); }

 private:
  friend PathHold HoldWalked(const DrivePath& path, bool hold_last, bool clear);
  DWORD error_ = ERROR_SUCCESS;
  bool whole_ = true;
  std::vector<ScopedHandle> handles_;
};

// ClearLinksOnPath, holding every folder on the way that users can write:
// the trusted root (unless it is a drive's root) and each folder below it
// down to `path`'s folder, and `path` itself when `hold_last` and it is a
// folder. A folder made on the way is held too. What lies in an admin-only
// folder is not held (users cannot change it). The hold's error() is the
// walk's; the path is held only when it is ERROR_SUCCESS. A folder the hold
// holds cannot be removed or renamed by this process either until it ends.
PathHold HoldPath(const std::wstring& path, bool hold_last = false);
PathHold HoldPath(const DrivePath& path, bool hold_last = false);

// HoldPath for a path that is not the installer's to change (its own
// program's, where the user put it): nothing on it is removed or made. A
// link on the way that the walk would not follow (one where users can
// write), the last component included, refuses the hold with
// ERROR_STOPPED_ON_SYMLINK.
PathHold HoldPathAsFound(const std::wstring& path);

// The way an administrator's link at `link` states to its target, walked
// from the target's drive's root as the link states it: every folder on it
// (the drive's root aside) and the target must be only administrators' to
// change; a link on it in a folder users can change (the drive's root) is a
// user's, and the way is refused; an administrator's link on it has its own
// way walked in turn. Nothing is changed. With `way`, each entry on the way
// that stands in a folder users can change is held in it, so that no program
// can rename it away and put something else in its place. Refused with
// ERROR_STOPPED_ON_SYMLINK at the link whose way failed (`link`, or one on
// its way), naming the entry that failed the rule, logged.
LinkRefusal CheckStatedWay(const DrivePath& link, PathHold* way);

// Removes the folder `folder` and the folders in it, bottom up, where they are
// empty (for the folders a failed run made). Never enters or removes a link,
// and removes no file. The way to `folder` is held while it runs and nothing
// on it is replaced: a link there that is not followed leaves everything as
// it is.
void RemoveEmptyFolders(const std::wstring& folder);

// Makes the folder `path` with its missing parents, one folder at a time,
// each made while every folder above it is held (HoldPath). ERROR_SUCCESS
// when a folder of its own is there afterwards; ERROR_ALREADY_EXISTS when a
// file stands there; else the error of the walk or of the creation.
DWORD CreateFolderTree(const std::wstring& path);
DWORD CreateFolderTree(const DrivePath& path);
