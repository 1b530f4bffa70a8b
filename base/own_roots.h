// The installer's own roots (the install and data folders at its own
// names): made or taken only when only administrators can change them, else
// moved aside; the folders it never moves; and the places the
// administrators' links in a root lead to, judged and held.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/link_refusal.h"
#include "base/path_walk.h"
#include "platform/win_types.h"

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
// (for a record that outlives a run cut off right after it); when it
// returns false nothing is moved and the hold fails with
// ERROR_ACCESS_DENIED. The hold's error() is ERROR_SUCCESS or the failed
// step's.
//
// With `kept_in_place`, a folder that is not only administrators' to change
// but is owned by Administrators, SYSTEM or TrustedInstaller (an installer
// that set no rights left it with those it inherits, on a second drive) is
// not moved: it is held where it stands, as it is, and `*kept_in_place` is
// set. Its owner is no user's, so what a user could change there is what
// lies in it; the caller replaces what the installer lays down there and
// leaves the rest alone. Without it, such a folder is moved aside as above.
PathHold HoldOwnRoot(const std::wstring& folder, std::wstring* moved_to = nullptr,
                     const std::function<bool(const std::wstring& aside, const EntryIdentity& moved)>& before_move =
                         nullptr,
                     bool* kept_in_place = nullptr);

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
// the job is refused with ERROR_STOPPED_ON_SYMLINK: the refusal names the
// link (the root, or the administrator's link in it that was judged) and the
// entry that failed (its real target, or the user's link or folder on the
// way), logged. A missing target is refused with the lookup's error.
//
// `cleared` names folders each of whose folders the job empties before it
// uses it, removing every link inside as a link, never followed (the
// components' folder: each component's folder goes with all it holds before
// it is unpacked). A link inside one of those folders is left to that
// clearing, whatever its target: neither judged nor held nor looked through.
// A link that is such a folder itself lies on the way to what the job
// makes, and is judged as any other.
LinkRefusal HoldLinkTargets(const std::wstring& root, const std::vector<std::wstring>& cleared,
                            std::vector<PathHold>* holds);
