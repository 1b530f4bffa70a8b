// Rights of files and folders: who may change what, as Windows' access
// lists decide it for the cases an installer meets.
//
// Every entry has rights, its own or inherited from its folder, that admit
// Administrators and SYSTEM (an elevated process of the machine, or a thread
// impersonating one) to everything, and besides them one of:
//  - users (the default): every local user may create, write, rename and
//    delete entries there and make links ("Modify", which holds no
//    delete-child: a user removes an entry through its own rights);
//  - admin-only: users may read and run, nothing more;
//  - one user's (a profile, a redirected folder): that user alone, with
//    full control (delete-child, a change of rights), as Windows gives a
//    profile and what its user makes there.
// A process that is not elevated acts as the machine's user
// (MachineUserAccount); where Windows would refuse that user, the file calls
// fail with ERROR_ACCESS_DENIED:
//  - creating an entry (file, folder, link), or moving one in, needs the
//    folder's rights to let the user add;
//  - opening a file for writing, truncating it, changing an entry's
//    attributes or making a folder a junction needs the entry's rights to
//    let the user change it;
//  - deleting or renaming an entry (moving it out, replacing it) needs
//    delete on the entry (its rights let the user change it) or delete-child
//    on its folder (the folder is the user's alone);
//  - changing rights needs full control of the folder.
// An owner may always change the rights of what it owns, and so grant
// itself delete on it or delete-child in it: a removal or rename it could
// so make is made at once (a folder's owner renames or removes what lies in
// it, an admin-only folder included), while a write or a new entry its
// rights refuse stays refused until the owner changes them. No process that is not
// elevated may make, remove or rename an entry at the name of one of the
// system's folders in C:'s root.
//
// Rights of an entry's own are kept with the entry: they follow it through
// renames and through a copy of the machine folder that keeps extended
// attributes (cp -a). An entry without them inherits its folder's; a folder
// may be given back to users below an admin-only one. They belong to the
// real entry, so a path through a link has the rights of what the link leads
// to; a link itself has its folder's.
//
// The machine's defaults follow Windows: on the system drive C: the folders
// "Windows", "Program Files" and "Program Files (x86)" and everything below
// them are admin-only; each profile C:\Users\<name> (but Public) is the user
// <name>'s alone; everything else, every drive's root included, lets users
// change it (on a drive's root, users may create and what they make is
// theirs to rename, but they have no delete-child there). machine.json
// stages others:
//  - "admin_only_folders", a list of Windows paths made admin-only (with
//    what lies below them);
//  - "user_writable_folders", a list of Windows paths below a default
//    admin-only folder that users may change after all;
//  - "personal_folders", an object of Windows paths to a user (an account,
//    or a name AccountOfName finds): the folder is that user's as folder
//    redirection makes one: owned by that user (unless "owners" names
//    another) and, with what lies below it, that user's alone.
#pragma once

#include <string>
#include <string_view>

#include "platform/win_types.h"

namespace platform {

// The security attributes that give a folder made with CreateDirectoryW,
// CreateDirectoryA or SHCreateDirectoryExW admin-only rights of its own (for
// SHCreateDirectoryExW, every folder it makes), as Windows gives
// "Program Files": administrators change it, users read and run and can
// neither rename nor remove it (but through delete-child on its parent,
// which only the parent's owner or a parent that is a user's alone gives
// them) nor change its rights or owner (it is an administrator's: an
// elevated process made it). Any other attributes (null included) leave the
// new folder inheriting its parent's rights. A process that is not elevated
// cannot make a folder with them (ERROR_ACCESS_DENIED).
const SECURITY_ATTRIBUTES* AdminOnlyFolderSecurity();

// Gives an existing folder admin-only rights of its own, the same as
// AdminOnlyFolderSecurity, for itself and what lies below it that has none
// of its own; its owner is not changed. Needs an elevated process or full
// control of the folder (its owner; a user's own folder), else
// ERROR_ACCESS_DENIED; a missing folder fails with ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND, a file with ERROR_DIRECTORY. Links on the path are
// followed: the real folder gets them.
BOOL SetFolderAdminOnly(const wchar_t* folder);

// Whether only administrators may change what `folder` holds, by its own
// rights or its parents'. Links on the path are followed (the real folder's
// rights). FALSE with the last error set when the folder is missing; FALSE
// with ERROR_SUCCESS when users may write there (a folder that is one user's
// alone, or closed with users' rights inside, included).
BOOL IsFolderAdminOnly(const wchar_t* folder);

// Who besides administrators may change what `folder` holds, by its own
// rights or its parents' (links followed): empty for none (admin-only),
// L"users" for every local user, else the one user's account. `closed`,
// when given, tells whether the folder itself is closed to users
// (CloseFolderToUsers). FALSE with the last error set as IsFolderAdminOnly.
BOOL GetFolderRights(const wchar_t* folder, std::wstring* who, BOOL* closed = nullptr);

// Gives users write access to an existing folder again, as rights of its own
// (what lies below it that has none of its own follows). Needs what
// SetFolderAdminOnly needs. Links followed, as above.
BOOL SetFolderUsersCanWrite(const wchar_t* folder);

// Closes the folder itself to users, in place: it gets protected rights of
// its own under which users can neither rename nor remove it (but through
// delete-child on its parent, as above) nor change its attributes, rights or
// owner, while what lies in it keeps the rights it has (a folder users could
// write stays one they write inside: they still add entries to it and change
// what they may change in it). An owner that is a user is replaced by
// Administrators (an owner could open it again). Needs an elevated process
// (else ERROR_ACCESS_DENIED); missing folder and file as SetFolderAdminOnly;
// links followed.
BOOL CloseFolderToUsers(const wchar_t* folder);

// Whether a user's program (not elevated, any local user) could rename,
// remove or take over (change the rights or owner of) the entry at `path`,
// judged as itself: a link at the last component is not followed (the
// caller walks the folders on its way). TRUE when a user owns it, users may
// change it (so delete it), or users have delete-child on its folder (a user
// owns the folder, or it is one user's alone); a drive's root only by its
// owner. FALSE with ERROR_SUCCESS when only administrators could; FALSE with
// the last error set when it is missing.
BOOL UsersCouldMoveOrChange(const wchar_t* path);

// Owners, as Windows keeps them: by account, not by name. An account is a
// security identifier in its string form ("S-1-5-32-544"), whatever the
// account's name; two accounts of the same name are two accounts. The
// machine knows:
//  - the built-ins only administrators act as: Administrators, SYSTEM and
//    TrustedInstaller (kOwner* below);
//  - its local users, one account per user name (UserAccount): the
//    machine's user (windows/user_name, "User" by default) and any other
//    name staged or given. A user named "SYSTEM", "Administrators" or
//    "TrustedInstaller" is a user like any other.
// Every file and folder has an owner:
//  - Administrators for what an elevated process of the machine makes;
//  - the machine's user for what a process that is not elevated makes;
//  - TrustedInstaller for C:\Windows, C:\Program Files and
//    C:\Program Files (x86), SYSTEM for C:\ProgramData: these four exist on
//    every machine (the layer makes them with the machine), and no process
//    that is not elevated may make, remove or rename an entry at their names;
//  - machine.json's "owners" (Windows path to an account, or to a name
//    AccountOfName finds) stages others, for the path and what lies below
//    it that no process of the machine made; so does "personal_folders"
//    (above), for its user.
// A file made by a copy (over an existing file too), a move to another
// drive, or a new file at the name of one removed or renamed away, is owned
// by the process that made it; a rename (over another entry too) keeps the
// renamed entry's owner; a file written or truncated in place keeps its
// owner. An entry made on the host, outside the layer, is owned as the
// nearest folder up its way decides: one with a recorded owner, a path of
// "owners", or the built-ins (the four system folders as above;
// C:\Users\<name>: the user <name>; a drive's root: Administrators). A host
// file system without user extended attributes, where owners cannot be
// kept, fails every creation and owner call with ERROR_NOT_SUPPORTED.
inline constexpr wchar_t kOwnerAdministrators[] = L"S-1-5-32-544";
inline constexpr wchar_t kOwnerSystem[] = L"S-1-5-18";
inline constexpr wchar_t kOwnerTrustedInstaller[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The account of the machine's local user named `name` (any case): a user's
// account, never a built-in one, whatever the name.
std::wstring UserAccount(std::wstring_view name);
// The account of the machine's user (windows/user_name).
std::wstring MachineUserAccount();

// The account `name` stands for, as LookupAccountName finds it: a security
// identifier as it is (upper-cased "S-"); the built-ins by their names
// ("Administrators", "SYSTEM", "TrustedInstaller", also with "BUILTIN\",
// "NT AUTHORITY\" or "NT SERVICE\" before them), which come first; any other
// name the local user of that name. Empty for an empty name or a malformed
// identifier.
std::wstring AccountOfName(std::wstring_view name);
// The name of `account`, as LookupAccountSid gives it, for people: the
// built-ins' names, the local user's name, else the identifier itself.
std::wstring AccountName(std::wstring_view account);

// Whether `owner` (an account) is one of the accounts only administrators
// act as: Administrators, SYSTEM or TrustedInstaller. A name is not an
// account: a user named so is not one of them.
bool IsAdministratorsAccount(std::wstring_view owner);

// The owner (its account) of the file or folder at `path`; links on the way
// and at the last component are followed (the real entry's owner). FALSE
// with the last error set when it is missing.
BOOL GetFileOwner(const wchar_t* path, std::wstring* owner);
// The owner of what `file` (a handle of the file calls, files.h) is open on.
BOOL GetFileOwnerByHandle(HANDLE file, std::wstring* owner);
// Takes ownership: makes `owner` (an account, or a name AccountOfName finds)
// the owner of the file or folder at `path` (links followed). Needs an
// elevated process, else ERROR_ACCESS_DENIED; ERROR_INVALID_PARAMETER for an
// empty name, ERROR_INVALID_SID for a malformed identifier.
BOOL SetFileOwner(const wchar_t* path, const wchar_t* owner);

// "Only administrators can change it", the one predicate every trust
// decision asks: the rights of the entry at `path` (a folder's own; a
// file's, its folder's) admit only administrators, and its owner is the
// account of Administrators, SYSTEM or TrustedInstaller (an owner can always
// change its rights back). A folder's rights admit only administrators when
// they are admin-only and every folder from it up to the one whose rights it
// takes (both included) is owned by one of these accounts: the owner of any
// of them could give users what lies below. Whether users could rename the
// entry away (delete-child on its folder) is UsersCouldMoveOrChange's to
// tell; a caller that walks every folder on the way with this predicate
// meets such a folder's owner at that folder. Links followed: the real entry is
// judged. FALSE with the last error set when it is missing; FALSE with
// ERROR_SUCCESS when someone else could change it.
BOOL OnlyAdministratorsCanChange(const wchar_t* path);
// The same predicate for what `file` is open on (the real file and its
// folder, found from the handle), for a caller that holds the file.
BOOL OnlyAdministratorsCanChangeByHandle(HANDLE file);

}  // namespace platform
