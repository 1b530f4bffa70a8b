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
// (set at its creation or afterwards); the kind belongs to the real folder,
// so a path through a link has the kind of the folder the link leads to.
//
// The machine's defaults follow Windows: on the system drive C: the folders
// "Windows", "Program Files" and "Program Files (x86)" and everything below
// them are admin-only; everything else, every drive's root included, is
// writable by users. machine.json stages others: "admin_only_folders", a
// list of Windows paths made admin-only (with what lies below them), and
// "user_writable_folders", a list of Windows paths below a default admin-only
// folder that are writable by users after all.
#pragma once

#include "platform/win_types.h"

namespace platform {

// The security attributes that give a folder made with CreateDirectoryW,
// CreateDirectoryA or SHCreateDirectoryExW admin-only permissions (for
// SHCreateDirectoryExW, every folder it makes). Any other attributes (null
// included) leave the new folder inheriting its parent's kind.
const SECURITY_ATTRIBUTES* AdminOnlyFolderSecurity();

// Gives an existing folder admin-only permissions, for itself and what lies
// below it. Needs an elevated process (else ERROR_ACCESS_DENIED); a missing
// folder fails with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND, a file with
// ERROR_DIRECTORY. Links on the path are followed: the real folder gets them.
BOOL SetFolderAdminOnly(const wchar_t* folder);

// Whether only administrators may change what `folder` holds, by its own kind
// or its parents'. Links on the path are followed (the real folder's kind).
// FALSE with the last error set when the folder is missing; FALSE with
// ERROR_SUCCESS when users may write there.
BOOL IsFolderAdminOnly(const wchar_t* folder);

}  // namespace platform
