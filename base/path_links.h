// The folders the installer trusts, and the one walk that keeps links off
// the way below them.
//
// The installer runs elevated, but its temporary, data and application
// folders lie where any program of the user, without elevation, can make a
// directory link (a junction, a symbolic link). A write, removal, copy, move
// or library load that went through such a link anywhere on its path would
// act inside the link's target with the installer's rights.
//
// The trusted roots are the known folders as the machine reports them (the
// temporary folder, local and roaming application data, the user's and the
// public desktop, the user's and the common Start menu, the user's
// Downloads) and each drive's root. A root itself is taken as the machine
// gives it. Below a root every folder the installer makes or uses is its
// own: each path component, from the root down to the name an operation
// acts on, must be an entry of its own, never a link.
//
// What stays open: the moment between the walk and the operation it guards
// (a link made in that moment is followed), and anything a drive's root or a
// known folder itself points at.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

// The trusted root that holds `path`: the longest known folder that holds
// it, else its drive's root ("C:\"). Empty for a path that is not an
// absolute drive path (a relative or UNC path has no trusted root).
std::wstring TrustedRootOf(const std::wstring& path);

// Whether any component of `path` below its trusted root, the last one
// included, is a link (to a file, a folder or nothing). A path without a
// trusted root counts as one with a link: nothing below it can be trusted.
// The walk stops at the first component that does not exist.
bool HasLinkOnPath(const std::wstring& path);

// Clears the way for an operation on `path`, walking from the trusted root
// down: a link standing in place of a folder on the way is removed as a
// link (what it points at is never entered and stays) and empty folders of
// the installer's own are made in its place and below it, down to the last
// component's folder, as the caller found them before; a link at the last component
// is removed as a link and nothing is made there, so that what the caller
// makes next is an entry of its own. Each removed link is logged and, when
// `replaced` is given, appended to it (for a caller that logs before the log
// is open). The walk stops at the first component that does not exist.
// ERROR_SUCCESS when no link is left on the path; otherwise the error that
// kept one there (the removal's, the new folder's, or ERROR_BAD_PATHNAME
// for a path without a trusted root): the operation must then be refused.
DWORD ClearLinksOnPath(const std::wstring& path, std::vector<std::wstring>* replaced = nullptr);

// ClearLinksOnPath for an SQLite database: its path and the names SQLite
// keeps beside it ("-wal", "-shm", "-journal"), which it opens by name.
DWORD ClearLinksForDatabase(const std::wstring& path);
