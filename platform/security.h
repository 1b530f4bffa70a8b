// Folder permissions of the machine: who may change what a folder holds.
//
// Windows gives every folder an access list. The machine knows the two that
// matter to an installer:
//  - writable by users (the default): any process of the machine may create,
//    write, rename and delete entries there and make links;
//  - admin-only: Administrators and SYSTEM have full control, users may read
//    and run. A process that is not elevated (IsProcessElevated, machine.h)
//    is refused with ERROR_ACCESS_DENIED when it creates an entry there
//    (file, folder, link), opens a file there for writing, truncates,
//    renames, replaces or deletes an entry there, moves an entry into it, or
//    changes an entry's attributes or permissions there.
// A folder inherits its parent's kind unless it carries one of its own
// (set at its creation or afterwards, either kind: a folder may be given
// back to users below an admin-only one); the kind belongs to the real
// folder, so a path through a link has the kind of the folder the link leads
// to. A file's rights are its folder's.
//
// The machine's defaults follow Windows: on the system drive C: the folders
// "Windows", "Program Files" and "Program Files (x86)" and everything below
// them are admin-only; everything else, every drive's root included, is
// writable by users. machine.json stages others: "admin_only_folders", a
// list of Windows paths made admin-only (with what lies below them), and
// "user_writable_folders", a list of Windows paths below a default admin-only
// folder that are writable by users after all.
#pragma once

#include <string>
#include <string_view>

#include "platform/win_types.h"

namespace platform {

// The security attributes that give a folder made with CreateDirectoryW,
// CreateDirectoryA or SHCreateDirectoryExW admin-only permissions (for
// SHCreateDirectoryExW, every folder it makes). Any other attributes (null
// included) leave the new folder inheriting its parent's kind.
const SECURITY_ATTRIBUTES* AdminOnlyFolderSecurity();

// Gives an existing folder admin-only permissions, for itself and what lies
// below it. Needs an elevated process or the folder's owner (an owner may
// always change the rights of what it owns; else ERROR_ACCESS_DENIED); a missing
// folder fails with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND, a file with
// ERROR_DIRECTORY. Links on the path are followed: the real folder gets them.
BOOL SetFolderAdminOnly(const wchar_t* folder);

// Whether only administrators may change what `folder` holds, by its own kind
// or its parents'. Links on the path are followed (the real folder's kind).
// FALSE with the last error set when the folder is missing; FALSE with
// ERROR_SUCCESS when users may write there.
BOOL IsFolderAdminOnly(const wchar_t* folder);

// Gives users write access to an existing folder again (what lies below it
// that carries no kind of its own follows). Needs an elevated process or the
// folder's owner, else ERROR_ACCESS_DENIED. Links followed, as above.
BOOL SetFolderUsersCanWrite(const wchar_t* folder);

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
//    it that no process of the machine made.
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
// decision asks: the rights of the entry at `path` (a folder's own kind; a
// file's, its folder's) admit only administrators, and its owner is the
// account of Administrators, SYSTEM or TrustedInstaller (an owner can always
// change its rights back). A folder's rights admit only administrators when its kind is
// admin-only and every folder from it up to the one whose kind it takes
// (both included) is owned by one of these accounts: the owner of any of
// them could give users what lies below. Links followed: the real entry is
// judged. FALSE with the last error set when it is missing; FALSE with
// ERROR_SUCCESS when someone else could change it.
BOOL OnlyAdministratorsCanChange(const wchar_t* path);
// The same predicate for what `file` is open on (the real file and its
// folder, found from the handle), for a caller that holds the file.
BOOL OnlyAdministratorsCanChangeByHandle(HANDLE file);

}  // namespace platform
