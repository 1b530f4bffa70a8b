// Links on the installer's way, trusted by who could have made them, and the
// one walk that applies the rule to every file operation.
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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/scoped_handle.h"
#include "platform/win_error.h"
#include "platform/win_types.h"

// The trusted root that holds `path`: the longest known folder that holds
// it, else its drive's root ("C:\"). Empty for a path that is not an
// absolute drive path (a relative or UNC path has no trusted root).
std::wstring TrustedRootOf(const std::wstring& path);

// Registers `folder` (an absolute drive path) as one of the installer's own:
// a link at it or below it, where users can write, is replaced rather than
// refused. For the life of the process; registering twice is harmless.
void AddOwnFolder(const std::wstring& folder);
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

 private:
  friend PathHold HoldPath(const std::wstring& path, bool hold_last);
  friend PathHold HoldWalked(const std::wstring& path, bool hold_last, bool clear);
  friend PathHold HoldOwnRoot(const std::wstring& folder, std::wstring* moved_to,
                              const std::function<bool(const std::wstring& aside, const EntryIdentity& moved)>&
                                  before_move);
  friend DWORD HoldLinkTargets(const std::wstring& root, const std::vector<std::wstring>& cleared,
                               std::vector<PathHold>* holds, std::wstring* link, std::wstring* target);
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

// HoldPath for a path that is not the installer's to change (its own
// program's, where the user put it): nothing on it is removed or made. A
// link on the way that the walk would not follow (one where users can
// write), the last component included, refuses the hold with
// ERROR_STOPPED_ON_SYMLINK.
PathHold HoldPathAsFound(const std::wstring& path);

// The files of an SQLite database held for as long as it is open: the
// folders on its way that users can write (as HoldPath holds them), and the
// database file with the names SQLite keeps beside it and opens by name
// ("-wal", "-shm", "-journal"), each a file of the installer's own held
// through a handle without delete sharing: no process of the machine can
// delete, rename or replace any of them, nor put a link or a second name of
// another file at their names, until the hold ends. The handles open no
// data: closing them never lets go of SQLite's record locks. Move-only.
class DatabaseHold {
 public:
  DatabaseHold() = default;
  DatabaseHold(DatabaseHold&&) = default;
  DatabaseHold& operator=(DatabaseHold&&) = default;

  DWORD error() const { return error_; }
  bool ok() const { return error_ == ERROR_SUCCESS; }
  // Whether each of the four names still names the file held for it. SQLite
  // removes the rollback journal by name when it plays back a journal left
  // by a write cut off; a removed name is held no more, and another file
  // may stand there since.
  bool intact() const;

 private:
  friend DatabaseHold HoldDatabaseFiles(const std::wstring& path, std::string_view fresh);
  DWORD error_ = ERROR_SUCCESS;
  std::wstring path_;  // the database's name
  PathHold folders_;
  std::vector<ScopedHandle> files_;  // the database, "-wal", "-shm", "-journal", in that order
};

// Holds the files of the SQLite database at `path` (an absolute drive path
// whose folder exists), checking each under the hold of the folders: a link
// at one of the names is replaced as the walk replaces links at own names
// (refused above them); a file with a second name where users can write is
// removed; a missing name is made as a new file of the installer's own, the
// database file with the bytes `fresh` (a database SQLite takes as one that
// holds data, so that it never removes the files beside it as left over),
// as is a database file found empty. The hold's error() is ERROR_SUCCESS,
// or the error of the step that failed (ERROR_PATH_NOT_FOUND for a missing
// folder); nothing is held then.
DatabaseHold HoldDatabaseFiles(const std::wstring& path, std::string_view fresh);

// Whether `folder` is one the installer never moves, changes the rights of
// or empties of links, on any road: a drive's root; anything at or below
// C:\Users or the folder that holds the user's profile (every profile); a
// known folder of the user (where the machine keeps it, another drive
// included: the temporary folder, application data, the desktops, the Start
// menus, Documents, Downloads and the other folders of the profile), what
// lies in one and a folder that holds one; C:\Windows, C:\ProgramData,
// C:\Program Files and C:\Program Files (x86) themselves (not what lies in
// them).
bool IsNeverMovedFolder(const std::wstring& folder);

// Makes `folder` ready as one of the installer's own roots (an install or
// data root at the installer's own names) and holds it, with its parent and
// every folder above it that users can write, from the check to the end of
// the hold. Only administrators can change what the installer works in:
//  - missing, it is made elevated with admin-only permissions, owned by
//    Administrators from its making (its missing parents as ordinary
//    folders);
//  - there and only administrators' to change (platform::
//    OnlyAdministratorsCanChange), it is used as it is; an administrator's
//    link at it (one in a folder only administrators can change) is held
//    where it leads, to be judged by HoldLinkTargets;
//  - there and not only administrators' to change (a folder a user's program
//    made or can change, a user's link), it is moved aside whole, renamed
//    beside itself ("<folder>.moved-<unique>", in `*moved_to` when given),
//    nothing in it read, started, changed or deleted, one log line naming
//    both places, and made afresh; what stands at the name afterwards is
//    looked at again under the hold, so a folder swapped in after the move
//    is never used.
// A folder IsNeverMovedFolder names is never moved: one that is not only
// administrators' to change fails with ERROR_ACCESS_DENIED (a missing known
// folder with ERROR_PATH_NOT_FOUND). A move that fails (a drive that refuses,
// open files in it, a name in the way) fails with the move's error, logged
// with the folder. `before_move`, when given, is told the name a folder is
// about to be moved aside to and the identity of the entry about to be moved
// (read from the handle that held it from the check on), before the move
// (for a record that outlives a run cut off right after it); when it returns
// false nothing is moved and the hold fails with ERROR_ACCESS_DENIED. The hold's error() is
// ERROR_SUCCESS or the failed step's.
PathHold HoldOwnRoot(const std::wstring& folder, std::wstring* moved_to = nullptr,
                     const std::function<bool(const std::wstring& aside, const EntryIdentity& moved)>& before_move =
                         nullptr);

// Holds the real places the administrator's links at or below `root` (an own
// root, held by HoldOwnRoot) lead to, for as long as `holds` live. An
// administrator's link is followed only when its target, at its real place,
// is only administrators' to change too (platform::
// OnlyAdministratorsCanChange), and so is the whole way the link states to
// it, walked from the drive's root as the walks walk it (every folder on it
// but the drive's root passes the predicate; a link on it in a folder users
// can change is a user's). Such a place is held with the folders above it
// that users can write (HoldPath), and so is every entry on the stated way
// that stands in a folder users can change, so that none of them can be
// renamed away and replaced; it is looked through for further links. A
// target that fails the predicate (a folder users can write such as
// "C:\Keep", a user's own folder, a link a user put in place of the
// administrator's target) or a way that fails the rule (a user's link at
// "D:\Shared" on the way to "D:\Shared\Veltris") is never taken over:
// nothing there is changed (no rights, no link removed, nothing written),
// the job is refused with ERROR_STOPPED_ON_SYMLINK, the link in `*link` and
// the entry that failed (its real target, or the user's link or folder on
// the way) in `*target` (when given) and the log. A missing target gives the
// lookup's error.
//
// `cleared` names folders each of whose folders the job empties before it
// uses it, removing every link inside as a link, never followed (the
// components' folder: each component's folder goes with all it holds before
// it is unpacked). A link inside one of those folders is left to that
// clearing, whatever its target: neither judged nor held nor looked through.
// A link that is such a folder itself lies on the way to what the job
// makes, and is judged as any other.
DWORD HoldLinkTargets(const std::wstring& root, const std::vector<std::wstring>& cleared,
                      std::vector<PathHold>* holds, std::wstring* link, std::wstring* target = nullptr);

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
