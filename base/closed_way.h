// The way to the installer's roots: every folder from a drive's root down to
// its install and data folders. What the installer registers (the uninstall
// entry, the links) names paths on that way and is used later with
// administrators' rights, so each folder on it must stay one users can
// neither rename, remove nor take over (own it, change its rights) for as
// long as the product is registered there: a user's program that renamed one
// away could rebuild the path below it with its own programs.
//
// A folder on the way is, for the installer:
//  - closed: users could neither rename, remove nor take it over
//    (UsersCouldMoveOrTakeOver false); used as it is;
//  - missing: made as Windows makes "Program Files" (MakeWayAsProgramFiles):
//    administrators change it, users read and run, owned by Administrators;
//  - one of its own names (the install and data folders, the maker's folder
//    "Morvane"): owned by Administrators, it is closed in place
//    (CloseOwnFolderToUsers), what lies in it keeping its rights; else (a
//    user's) it is moved aside and made afresh (HoldOwnRoot);
//  - any other folder users could change (another program's
//    "D:\Program Files" users can rename, a user's "D:\Apps"): never changed;
//    whatever would put the product below it is refused
//    (FirstFolderUsersCouldChange names it).
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

// Whether users could rename or remove the existing entry at `path`, or take
// it over (become its owner, change its rights): platform::
// UsersCouldMoveOrChange, the entry judged as itself (a link as the link).
// False for a missing entry and for a drive's root (neither renamed nor
// removed).
bool UsersCouldMoveOrTakeOver(const std::wstring& path);

// Closes the existing folder `folder`, owned by Administrators, SYSTEM or
// TrustedInstaller, to users in place (platform::CloseFolderToUsers): they
// can neither rename nor remove it nor change its rights or owner
// afterwards; what lies in it keeps its rights. ERROR_ACCESS_DENIED for a
// folder a user owns (it is theirs), else the layer's error.
DWORD CloseOwnFolderToUsers(const std::wstring& folder);

// The first folder on the way from `folder`'s drive root down to `folder`
// (the drive's root left out, `folder` included) that users could rename,
// remove or take over and that is none of `own` (folders the installer makes
// its own in place, compared without case); empty when there is none. The
// look ends at the first missing folder or file (nothing stands below it).
std::wstring FirstFolderUsersCouldChange(const std::wstring& folder, const std::vector<std::wstring>& own = {});

// Makes every missing folder on the way down to `folder` (included), top down,
// as Windows makes "Program Files": admin-only (administrators change it,
// users read and run) and owned by Administrators from its making, each while
// the folders above it are held. A folder that stands there already, made
// meanwhile by whoever, is left as it is for the caller to judge.
// ERROR_SUCCESS, or the walk's or the creation's error.
DWORD MakeWayAsProgramFiles(const std::wstring& folder);
