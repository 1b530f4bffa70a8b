// What the installer moves aside in its roots, and what becomes of it.
//
// The installer replaces only what it lays down (common/env/
// installer_entries.h: the components' folders in the install folder,
// "Component" and "continue_install_task" in the data folder). Everything
// else in its roots (the person's "UserData", the product's own "app", what
// other programs keep there) is never moved, renamed or made again.
//
// Replaced (HoldInstallersEntries, while the root is held): each of the
// installer's entries in a root that is not only administrators' to change
// (platform::OnlyAdministratorsCanChange: a folder a user made or can
// change, a user's link, a file) is moved aside beside itself whole
// ("<entry>.moved-<unique>", HoldOwnRoot in base/own_roots.h), made afresh
// admin-only and owned by Administrators, and held for the job. In a root
// users can change (one an installer that set no rights left on a second
// drive) a missing entry is made so too, so that nothing the job lays down
// there inherits the root's rights. A root that is a user's folder or link
// at the root's name is moved aside whole instead (it is no product's
// folder); the installer's entries in it are recorded with it.
//
// Recorded (HKLM, SOFTWARE\Morvane\VeltrisInstaller "MovedAside", written
// before each move): the path moved to, the identity of the entry moved
// (volume serial number and file id, from the handle that held it from the
// check to the move), whether it is one of the installer's entries or a
// root moved whole, and whether the job that moved it is still open (it has
// not ended with the product whole).
//
// Moved back (MoveBackOpenMovedAside, when a job ends without the product
// whole): each of the installer's entries an open job moved aside goes back
// to its name, once what the job made in its place is removed: the product
// is as it was. What cannot go back stays recorded, open, for the next run,
// which lays the product out afresh (AnyOpenMovedAside).
//
// Removed (RemoveRecordedMovedAside, after a job that ended whole): only
// what is the entry that was moved (its identity) is removed; anything else
// at the name (another folder renamed there, a link, nothing), or an older
// record with a path only, has its record entry dropped and nothing removed,
// one line. An entry of the installer's is its alone: it goes whole, what
// lies in it with the person's rights where users could change it (what a
// user's program renamed into it may be another product's). Of a root moved
// aside whole only the installer's entries go, then the folder once it is
// empty; what else stays is named in one line. What cannot be removed keeps
// its record entry for the next run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/own_roots.h"
#include "base/path_walk.h"
#include "common/env/installer_entries.h"

struct MovedAsideEntry {
  std::wstring folder;                    // where it was moved to
  std::optional<EntryIdentity> identity;  // the entry moved; none in an older record
  // A root moved aside whole: the installer's names in it. Empty for one of
  // the installer's own entries, which is taken whole.
  std::vector<std::wstring> installers;
  bool whole_root = true;  // a root moved whole (every older record), else one of the installer's entries
  bool open = false;       // moved by a job that has not ended with the product whole
};

// The record as it stands; an entry whose identity cannot be read has none.
// A value of another type than text is logged once and reads as empty.
std::vector<MovedAsideEntry> ReadMovedAside();
// Adds `entry` to the record; false when it cannot be written.
bool RecordMovedAside(const MovedAsideEntry& entry);
// Drops the record's entries for `folder`.
void ForgetMovedAside(const std::wstring& folder);

// Where one of the installer's entries moved aside to `aside` stood.
std::wstring OriginalPathOf(const std::wstring& aside);

// Makes ready the installer's entries right in `root` (`which` of its two
// roots), held by the caller, as told above, and adds their holds to
// `holds`. `root_users_can_change`: the root was kept in place though users
// can change it (HoldOwnRoot's `kept_in_place`). ERROR_SUCCESS, or the
// failed step's error with the entry in `*failed`.
DWORD HoldInstallersEntries(const std::wstring& root, InstallerRoot which, bool root_users_can_change,
                            std::vector<PathHold>* holds, std::wstring* failed);

// Moves back what open jobs moved aside of the installer's entries, as told
// above. The holds on the roots must be let go first. Elevated runs only.
void MoveBackOpenMovedAside();

// Whether a job that moved one of the installer's entries aside was cut off
// before it ended (the entry moved is still there): the product is not
// whole until a job lays it out afresh. `*which` names the entry.
bool AnyOpenMovedAside(std::wstring* which);

// Removes what the record names, as told above, and marks what stays as of
// a job that ended whole. Elevated runs only.
void RemoveRecordedMovedAside();

// Whether what the installer lays down at `install_dir` and `data_dir` (the
// installed product's folders) must be laid out afresh before anything of it
// is used: one of its entries there is not only administrators' to change,
// a root would be moved aside whole (a user's folder or link at its name),
// or a job that moved entries aside was cut off. `*why` says which, as a
// sentence ("<entry> of the installed product is not only administrators'
// to change"). Only an
// elevated process judges; false otherwise.
bool InstallersEntriesNeedLayingOutAfresh(const std::wstring& install_dir, const std::wstring& data_dir,
                                          std::string* why);
