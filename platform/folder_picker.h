// The system folder picker. Its answer comes from machine.json
// "answers/folder_picker": a Windows path; null or a missing key cancels; a
// list gives one answer per call in turn, the last one repeating. The answer
// "window" shows the picker as a window of class "folder_picker" (owned by
// the caller's window, which is disabled meanwhile) that waits for a person:
// `vwin pick PATH` chooses a folder, `vwin pick --cancel` or closing the
// window cancels. Every call is written to the window journal
// ("folder_picker_shown" for a picker window, then "folder_picker").
#pragma once

#include <optional>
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

// The class of the picker's window and the private message that answers it:
// its payload is {"path": "D:\\Games"} or {"cancel": true}.
inline constexpr const wchar_t* kFolderPickerClass = L"folder_picker";
constexpr UINT WM_FOLDER_PICKER_ANSWER = WM_APP + 0x3F01;
// Answers a picker window from any process: a folder, or none to cancel.
BOOL AnswerFolderPicker(HWND picker, const std::optional<std::wstring>& folder);

// The chosen folder as an item list (free it with ILFree), or nullptr when
// the picker was cancelled.
PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* info);
// Copies the folder's path (at most MAX_PATH characters with the
// terminator) into `path`.
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, wchar_t* path);
void ILFree(PIDLIST_ABSOLUTE pidl);

}  // namespace platform
