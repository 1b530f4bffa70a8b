// ShellExecuteExW: programs run as CreateProcess would run them; a URL, a
// document or a folder is not opened but recorded in the machine's shell
// journal ("shell_journal.jsonl" in the root, one JSON object a line), so
// that a test or a person can see what would have been opened. Change
// notifications to the shell (SHChangeNotify) are recorded there too.
#pragma once

#include <filesystem>

#include "platform/win_types.h"

namespace platform {

constexpr ULONG SEE_MASK_DEFAULT = 0x00000000;
constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x00000040;
constexpr ULONG SEE_MASK_NOASYNC = 0x00000100;
constexpr ULONG SEE_MASK_FLAG_DDEWAIT = 0x00000100;
constexpr ULONG SEE_MASK_DOENVSUBST = 0x00000200;
constexpr ULONG SEE_MASK_FLAG_NO_UI = 0x00000400;
constexpr ULONG SEE_MASK_UNICODE = 0x00004000;
constexpr ULONG SEE_MASK_NO_CONSOLE = 0x00008000;

// hInstApp values on failure, as the shell gives them.
constexpr std::intptr_t SE_ERR_FNF = 2;
constexpr std::intptr_t SE_ERR_PNF = 3;
constexpr std::intptr_t SE_ERR_ACCESSDENIED = 5;
constexpr std::intptr_t SE_ERR_NOASSOC = 31;

struct SHELLEXECUTEINFOW {
  DWORD cbSize = sizeof(SHELLEXECUTEINFOW);
  ULONG fMask = 0;
  HWND hwnd = nullptr;
  const wchar_t* lpVerb = nullptr;
  const wchar_t* lpFile = nullptr;
  const wchar_t* lpParameters = nullptr;
  const wchar_t* lpDirectory = nullptr;
  int nShow = 0;
  HINSTANCE hInstApp = nullptr;
  void* lpIDList = nullptr;
  const wchar_t* lpClass = nullptr;
  HKEY hkeyClass = nullptr;
  DWORD dwHotKey = 0;
  HANDLE hIcon = nullptr;
  HANDLE hProcess = nullptr;
};

// Verbs: null, "open" and "runas" (the child runs elevated) start programs;
// other verbs fail with ERROR_NO_ASSOCIATION for programs. A program file
// (".exe", ".com", ".bat", ".cmd" or no extension) runs with `lpParameters`
// as its arguments and `lpDirectory` as its working folder; hProcess is set
// with SEE_MASK_NOCLOSEPROCESS. A URL ("scheme:..."), or an existing document
// or folder, is appended to the shell journal and no process comes back.
// Errors as CreateProcess gives them; ERROR_FILE_NOT_FOUND for a missing
// document.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);

// SHChangeNotify: events and the kind of their items.
constexpr LONG SHCNE_RENAMEITEM = 0x00000001;
constexpr LONG SHCNE_CREATE = 0x00000002;
constexpr LONG SHCNE_DELETE = 0x00000004;
constexpr LONG SHCNE_MKDIR = 0x00000008;
constexpr LONG SHCNE_RMDIR = 0x00000010;
constexpr LONG SHCNE_UPDATEDIR = 0x00001000;
constexpr LONG SHCNE_UPDATEITEM = 0x00002000;
constexpr LONG SHCNE_ASSOCCHANGED = 0x08000000;
constexpr UINT SHCNF_IDLIST = 0x0000;
constexpr UINT SHCNF_PATHA = 0x0001;
constexpr UINT SHCNF_PRINTERA = 0x0002;
constexpr UINT SHCNF_DWORD = 0x0003;
constexpr UINT SHCNF_PATHW = 0x0005;
constexpr UINT SHCNF_PRINTERW = 0x0006;
constexpr UINT SHCNF_TYPE = 0x00FF;
constexpr UINT SHCNF_FLUSH = 0x1000;
constexpr UINT SHCNF_FLUSHNOWAIT = 0x3000;

// Tells the shell that something changed: appended to the shell journal as
// {"call": "SHChangeNotify", "event_id", "flags", "item1", "item2",
// "process_id", "time"}. The items are written by their kind: texts for
// SHCNF_PATHW/PATHA (and the printer kinds), numbers for SHCNF_DWORD (the
// DWORD each points at), null when absent or an ID list.
void SHChangeNotify(LONG event_id, UINT flags, const void* item1, const void* item2);

// The host path of the machine's shell journal.
std::filesystem::path ShellJournalPath();

constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

}  // namespace platform
