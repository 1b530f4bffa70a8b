// The installer's own temporary folder, [temp]\Morvane\Veltris, where it
// writes out what it starts or loads (the engine library, the newer
// installer and its hand-over resources, the window's pictures) and the
// diagnosis's work.
//
// [temp] is the person's temporary folder for a run that is not elevated
// (base/user_folders.h), which has no rights a user's program could borrow.
// For an elevated run it is the system's temporary folder of elevated runs
// (base/system_temp.h), and every folder from there down to the one asked
// for is judged as the installer's roots are: "Morvane", "Veltris" and the
// folder in it must each be a folder (no link, no file) that only
// administrators can change (platform::OnlyAdministratorsCanChange). What
// is missing is made admin-only, owned by Administrators from its making.
// "Morvane" and "Veltris" are held, from their check on, through handles
// without delete sharing, until the run removes what it made
// (RemoveWhatTheRunMadeInOwnTemp): no process can rename or replace them in
// between. Anything else on the way (a folder users can change, a user's
// "Veltris" in it, a file at a folder's name) is not used, changed or
// removed: the ask finds no folder, with one log line a run naming the
// cause, which the caller repeats in its own line before it fails.
//
// The run keeps a list of the folders it made there; RemoveWhatTheRunMadeInOwnTemp
// takes them away again at the end, and nothing else.
#pragma once

#include <string>

#include "common/env/multi_inst.h"

// A folder of the installer's own temporary folder, or why there is none.
struct OwnTempFolder {
  std::wstring path;  // empty when the run has none
  std::string cause;  // why not, when `path` is empty
  bool ok() const { return !path.empty(); }
};

// [temp]\Morvane\Veltris\<the table's name of `index`> (index 0: the folder
// itself, with its trailing backslash), made when missing, judged as above.
// No folder for a bad index, for a run without [temp] (an elevated run whose
// system temporary folder is not used, a person's that is not taken), and
// for a folder on the way that fails the rule.
OwnTempFolder OwnTempSubDir(TempFolder index);

// [temp]\Morvane, made when missing and judged as above.
OwnTempFolder OwnCompanyTempDir();

// Removes what this run made in its own temporary folder, newest first: each
// folder of the table it made with all that lies in it, and "Veltris" and
// "Morvane" where it made them and they are empty. Folders that were there
// before the run (another run's, a kept download, a log) stay as they are.
// The holds end first. A folder asked for again afterwards is made and
// listed anew.
void RemoveWhatTheRunMadeInOwnTemp();

// Forgets the holds and the list of folders made, as a new process starts
// (for tests, each on a machine of its own).
void ForgetOwnTemp();
