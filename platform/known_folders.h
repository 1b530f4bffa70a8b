// Where the machine keeps Windows' known folders, and the calls that name
// them.
//
// The folders lie where Windows keeps them: C:\Windows, C:\Windows\System32,
// C:\Program Files, C:\Program Files (x86), C:\ProgramData,
// C:\Users\<user> with AppData\Roaming, AppData\Local, AppData\Local\Temp,
// Desktop and the Start menu, C:\Users\Public\Desktop. The user name is
// machine.json's "windows/user_name" (default "User"). A machine behaves like
// a Windows where these folders exist: asking for one makes it when missing.
//
// The user's own folders can be moved by the user, as on Windows: a REG_SZ or
// REG_EXPAND_SZ value ("Desktop", "Programs", "Personal", "Start Menu",
// "My Music", "My Video", "AppData", "Local AppData", "My Pictures") in the
// key HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell
// Folders, which any program of the user can write, names the folder the
// shell answers for its CSIDL. "windows/shell_folders" in machine.json
// stages the shell's answer for a CSIDL (keyed by its decimal number) after
// that: a Windows path, or "" (or null) when the shell gives no path for it.
//
// The profile folder of the user, as the machine keeps its profile list
// (HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList\<SID>
// "ProfileImagePath", which only administrators can write), is
// GetUserProfileDirectoryW's answer; without an entry there, the machine's
// profile folder (CSIDL_PROFILE).
#pragma once

#include <optional>
#include <string>

#include "platform/win_types.h"

constexpr int CSIDL_DESKTOP = 0x0000;
constexpr int CSIDL_PROGRAMS = 0x0002;
constexpr int CSIDL_PERSONAL = 0x0005;  // Documents
constexpr int CSIDL_STARTMENU = 0x000b;
constexpr int CSIDL_MYMUSIC = 0x000d;
constexpr int CSIDL_MYVIDEO = 0x000e;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_COMMON_STARTMENU = 0x0016;
constexpr int CSIDL_COMMON_PROGRAMS = 0x0017;
constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 0x0019;
constexpr int CSIDL_APPDATA = 0x001a;
constexpr int CSIDL_LOCAL_APPDATA = 0x001c;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_WINDOWS = 0x0024;
constexpr int CSIDL_SYSTEM = 0x0025;
constexpr int CSIDL_PROGRAM_FILES = 0x0026;
constexpr int CSIDL_MYPICTURES = 0x0027;
constexpr int CSIDL_PROFILE = 0x0028;
constexpr int CSIDL_PROGRAM_FILESX86 = 0x002a;
constexpr int CSIDL_FLAG_DONT_VERIFY = 0x4000;
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr int CSIDL_FLAG_MASK = 0xFF00;

constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

namespace platform {

// The user the machine runs as ("windows/user_name", default "User") and the
// computer's name ("windows/computer_name", default "DESKTOP").
std::wstring WindowsUserName();
std::wstring WindowsComputerName();

// The path of a known folder without making it; nothing for a CSIDL the
// layer does not know or one the machine stages as missing.
std::optional<std::wstring> KnownFolderPath(int csidl);

// Writes the folder of `csidl` into `path` (MAX_PATH characters).
// E_INVALIDARG for an unknown CSIDL, E_FAIL when the shell gives no path (or,
// for a staged folder, the folder is missing and CSIDL_FLAG_CREATE was not
// given). `window` and `token` are not used.
HRESULT SHGetFolderPathW(HWND window, int csidl, HANDLE token, DWORD flags, wchar_t* path);
// The same in the machine's ANSI code page (char[MAX_PATH]).
HRESULT SHGetFolderPathA(HWND window, int csidl, HANDLE token, DWORD flags, char* path);
BOOL SHGetSpecialFolderPathW(HWND window, wchar_t* path, int csidl, BOOL create);

// The temporary folder with a trailing backslash: the TMP variable, else
// TEMP, else USERPROFILE, else the Windows folder (see environment.h).
// Returns its length, or the size needed with the terminator when `size` is
// too small.
DWORD GetTempPathW(DWORD size, wchar_t* buffer);
// The profile folder of the token's user (only the machine's user is known;
// the token is not used) from the machine's profile list. FALSE with
// ERROR_INSUFFICIENT_BUFFER and the size needed (with the terminator) in
// `*size` when the buffer is short.
BOOL GetUserProfileDirectoryW(HANDLE token, wchar_t* directory, DWORD* size);
// "C:\Windows" and "C:\Windows\System32", with the same return rule.
UINT GetWindowsDirectoryW(wchar_t* buffer, UINT size);
UINT GetSystemDirectoryW(wchar_t* buffer, UINT size);

}  // namespace platform
