// The folders the person's own values name: the temporary folder (TMP, TEMP)
// and the shell's folders of the user (HKCU's User Shell Folders: the
// desktop, the Start menu, application data, Documents...). Any program of
// the user can write those values, so an elevated installer that took them
// as they are would remove, write and read wherever a user's program
// pointed it: another user's profile, C:\Windows\System32.
//
// Every module of the installer asks here instead of the layer (and, for
// SHGetFolderPathW, base/user_folder_path.h):
//  - a process that is not elevated gets the values as they are (TEMP on
//    another drive, a desktop the user moved anywhere): it has no rights a
//    user's program could borrow;
//  - an elevated process gets such a folder only when it lies in the
//    person's own profile folder (GetUserProfileDirectoryW: the machine's
//    profile list, which only administrators can write), named there by
//    plain names, with no link on the way from the profile down (every
//    folder there is the user's, so any link there is a user's): folder
//    redirection inside the profile (a desktop in OneDrive) keeps working.
//    Otherwise it gets the folder's default place in the person's profile
//    (AppData\Local\Temp, Desktop, AppData\Roaming...), and the log says so
//    once a run per folder ("... named by the user's value ... is not in the
//    person's profile ...: ... used").
// Each folder is judged at its first ask in a run and answered the same for
// the rest of it (as a process keeps the environment it started with): a
// value a user's program changes meanwhile changes nothing for this run.
// A folder the shell gives no path for stays without one. The folders that
// are not the user's to move (the common ones, the system's) are the
// layer's answers.
#pragma once

#include <optional>
#include <string>

#include "platform/win_types.h"

// GetTempPathW's answer by the rule above, with its trailing backslash;
// empty when the layer gives none.
std::wstring UserTempPath();

// platform::KnownFolderPath by the rule above (nothing is made).
std::optional<std::wstring> UserKnownFolderPath(int csidl);

// The default place in the person's profile (relative to it) of a folder
// the user can move, by CSIDL without flags; null for a folder that is not
// the user's to move, which the layer answers as it is.
const wchar_t* UserFolderDefaultPlace(int csidl);

// Forgets the judgements of this run: the next ask reads the values again
// (for tests that change them).
void ForgetUserFolders();

// Whether `folder` lies at or below `profile` by plain names (no "." or
// "..", no name of dots and spaces only, no stream) with no link on the way
// below `profile`, the last component included; the way stops at the first
// missing component.
bool LiesInProfile(const std::wstring& folder, const std::wstring& profile);

// The person's own profile folder from the machine's profile list; empty
// when the machine names none.
std::wstring PersonsProfileFolder();
