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
//  - an elevated process judges each folder as the person could use it: it
//    takes it where the person could make the installer's files there
//    (asked under the person's own token, as Windows' access check answers
//    it), no link a user made lies on its way from the drive's root, the
//    folder itself included (the person's own profile folders too: a Temp,
//    AppData\Local, AppData\Roaming or Desktop a user's program made a link
//    into another profile is not used), and no folder on that way below the
//    drive's root, the folder itself included, is owned by another user's
//    account. A folder the person moved off the profile on purpose (a
//    desktop or roaming folder on D:, as folder redirection sets it; TEMP on
//    D:) is taken, so the installer's files go where the person's programs
//    find them. A folder in another profile (or the profiles' folder
//    itself), another user's (their folders redirected to D:), behind a
//    user's link, or where the person could not make files
//    (C:\Windows\System32) is not: the run goes on without it (the stores or
//    the desktop link skipped, the log in the system's temporary folder of
//    elevated runs), and the log says once a run per folder the one reason
//    that held ("... is not used: ...");
//  - an elevated process with no person to act as (no linked token: UAC
//    off, the built-in Administrator, SYSTEM) takes a folder only where
//    only administrators can change it (platform::OnlyAdministratorsCanChange);
//    the other rules hold as above.
// A link a user made is one that stands in a folder users can change (only
// a program that can change a folder can make a link in it); one in a folder
// only administrators can change is an administrator's, and the way goes on
// through it.
// Each folder is chosen at its first ask in a run and answered the same for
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
// empty when the layer gives none or the elevated run does not take it.
std::wstring UserTempPath();

// The temporary folder the run's logs lie in, with its trailing backslash:
// UserTempPath(), else (the run has no temporary folder of the person's)
// the system's temporary folder of elevated runs in an elevated run
// (base/system_temp.h), C:\Windows\Temp in one that is not.
std::wstring LogTempPath();

// platform::KnownFolderPath by the rule above (nothing is made).
std::optional<std::wstring> UserKnownFolderPath(int csidl);

// The default place in the person's profile (relative to it) of a folder
// the user can move, by CSIDL without flags; null for a folder that is not
// the user's to move, which the layer answers as it is.
const wchar_t* UserFolderDefaultPlace(int csidl);

// Forgets the folders this run chose: the next ask reads the values again
// (for tests that change them).
void ForgetUserFolders();

// Why an elevated run does not take `folder`, a folder a value of the
// person's names, as the person's: the one reason that held, first of
//  - "it names no folder on a drive" (a relative or network path), or one
//    of its names is no plain folder name ("." or "..", dots and spaces
//    only, a trailing dot or space, a stream's colon);
//  - "it lies in another profile ..." (at or below the profiles' folder or
//    another profile of the machine's profile list, outside `profile`);
//  - "a user's link ... lies on its way" (a link in a folder users can
//    change, from the drive's root down to `folder` itself; the way stops
//    at the first missing component);
//  - "the person could not make files there" (a file of a new name, made
//    in the deepest folder of it that exists under the person's own token
//    (ActAsPerson) and removed again, is refused); with no person to act as,
//    "the run has no person to act as and users could change it" (that
//    folder is not only administrators' to change);
//  - "<folder> is another user's (<name>)" (a folder from below the drive's
//    root down to the deepest that exists is owned by a user's account that
//    is not the person's, the owner of what the person makes; with no
//    person, by any user's account).
// Empty when the folder is taken. The judgement leaves nothing behind.
std::string WhyNotThePersonsFolder(const std::wstring& folder, const std::wstring& profile);

// The person's own profile folder from the machine's profile list; empty
// when the machine names none.
std::wstring PersonsProfileFolder();
