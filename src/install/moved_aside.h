// The product folders the installer moved aside, and what becomes of what
// they hold.
//
// An install or data folder that users could change is moved aside whole by
// HoldOwnRoot (base/own_roots.h) and made afresh, admin-only: nothing in it
// is taken over. What it held is of two kinds:
//  - what the installer lays down there: right in the install folder the
//    components' folders ("Application", "Image", ...), right in the data
//    folder the components' folder and the archives' ("Component"). These
//    are made afresh by the job, and their old copies go with the folder
//    moved aside once the product is whole;
//  - everything else: the product's own data (the data folder's "app", the
//    product's logs and what it keeps) and a person's files. None of it is
//    the installer's to remove, and the product looks for it where it was.
//
// Kept (KeepWhatTheInstallerDoesNotLayDown, right after the move, while the
// new folder is held): for each folder of the second kind, a folder of the
// same name is made in the new folder, owned by Administrators and one users
// can write (as the old one was: the product and the person go on writing
// there), and what the old one holds is moved into it entry by entry, by
// rename as each entry is, with the person's own rights (base/
// act_as_person.h). So only what the person could have moved moves: an
// admin-only folder of another product that a user's program renamed in
// stays where it is, a user's link stays a user's link in a folder users
// can write, and nothing the person put there ever lands where only
// administrators can change it. The new folder itself stays admin-only: the
// move back never needs more than a folder made for it, and nothing is
// taken over. What cannot go back (a file or a link right in the folder
// moved aside, which only administrators may now add to the new one, or an
// entry the person could not move) stays in the folder moved aside; one log
// line says where, and the run's notices name the place for the window.
//
// Removed (RemoveRecordedMovedAside, after a job that ended whole): a folder
// moved aside is removed only if it is the folder that was moved. The record
// (HKLM, SOFTWARE\Morvane\VeltrisInstaller "MovedAside", written before the
// move) holds with its path the identity of the entry moved (volume serial
// number and file id, from the handle that held it from the check to the
// move) and the names the installer lays down in it. At removal the entry at
// the path is opened as itself and held (it cannot be renamed away or
// replaced meanwhile); anything else there (another folder renamed onto the
// name, another link, nothing) has the record entry dropped, nothing
// removed, one line. (A user's link that stood at a folder's name was moved
// aside as the link it was; that link goes as a link.) In the folder that was moved only the installer's names go, with
// the person's rights (the folder is one users could change: something
// renamed into it may be another product's), and the folder itself when
// nothing else is left in it; what stays is said in one line. An older
// record that names only a path is never removed by its path alone: it is
// dropped, one line. What the person's rights could not remove of the
// installer's names keeps the entry for the next job.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/own_roots.h"
#include "base/path_walk.h"

struct MovedAsideEntry {
  std::wstring folder;                    // where the folder was moved to
  std::optional<EntryIdentity> identity;  // the entry moved; none in an older record
  std::vector<std::wstring> installers;   // the names the installer lays down right in it
};

// The record as it stands; an entry whose identity cannot be read has none.
std::vector<MovedAsideEntry> ReadMovedAside();
// Adds `entry` to the record; false when it cannot be written.
bool RecordMovedAside(const MovedAsideEntry& entry);
// Drops the record's entries for `folder`.
void ForgetMovedAside(const std::wstring& folder);

// The names the installer lays down right in `root`, one of its own folders
// (`install_dir`, `data_dir`, or both): the components' folders in the
// install folder; the first folder below `root` on the way to the
// components' and the archives' folders.
std::vector<std::wstring> InstallersNamesIn(const std::wstring& root, const std::wstring& install_dir,
                                            const std::wstring& data_dir);

// Puts back into `root` (made afresh and held by the caller) what the folder
// moved aside holds that the installer does not lay down, as told above.
// The places where something stays (the folder moved aside, or one of its
// folders), each once; empty when everything went back. Nothing is moved
// when the folder at `moved.folder` is not the one moved (its identity).
std::vector<std::wstring> KeepWhatTheInstallerDoesNotLayDown(const MovedAsideEntry& moved, const std::wstring& root);

// Removes what the record names, as told above. Elevated runs only.
void RemoveRecordedMovedAside();
