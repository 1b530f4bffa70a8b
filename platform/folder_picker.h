// The system folder picker. No person answers it on this machine: the answer
// comes from machine.json "answers/folder_picker" (a Windows path; null or a
// missing key cancels; a list gives one answer per call in turn, the last
// one repeating). Every call is written to the window journal.
#pragma once

#include <string>

#include "platform/win_types.h"
#include "platform/window_system.h"

constexpr UINT BIF_RETURNONLYFSDIRS = 0x0001;
constexpr UINT BIF_DONTGOBELOWDOMAIN = 0x0002;
constexpr UINT BIF_NEWDIALOGSTYLE = 0x0040;

struct ITEMIDLIST_IMPL;
using PIDLIST_ABSOLUTE = ITEMIDLIST_IMPL*;
using PCIDLIST_ABSOLUTE = const ITEMIDLIST_IMPL*;
using LPITEMIDLIST = PIDLIST_ABSOLUTE;

struct BROWSEINFOW {
  HWND hwndOwner = nullptr;
  PCIDLIST_ABSOLUTE pidlRoot = nullptr;
  wchar_t* pszDisplayName = nullptr;  // MAX_PATH characters, may be null
  const wchar_t* lpszTitle = nullptr;
  UINT ulFlags = 0;
  void* lpfn = nullptr;
  LPARAM lParam = 0;
  int iImage = 0;
};


namespace platform {

// The chosen folder as an item list (free it with ILFree), or nullptr when
// the picker was cancelled.
PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* info);
// Copies the folder's path (at most MAX_PATH characters with the
// terminator) into `path`.
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, wchar_t* path);
void ILFree(PIDLIST_ABSOLUTE pidl);

}  // namespace platform
