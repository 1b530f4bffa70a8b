// The installer's layer over processes: finding running programs by their
// executable name, its own module's folder and name, and the ways it starts
// other programs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/win_types.h"

// Handles (all access) of every running process with that executable name
// (case-insensitive), in snapshot order; processes that cannot be opened are
// skipped. The caller closes the handles.
std::vector<HANDLE> OpenProcessesByName(const std::wstring& exe_name);
// Process id of the first running process with that executable name, 0 when
// there is none.
DWORD FindProcessByName(const std::wstring& exe_name);

// Folder of the module that holds this code; empty on failure.
std::wstring GetModuleDirectory();
// The running executable's file name without its extension.
std::wstring GetCurrentExeName();

// ShellExecuteExW "open" without error dialogs. With `wait`, the started
// process's exit code (259 while it still runs after `timeout_ms`, -1 = no
// limit); otherwise 0. The Win32 error when the start fails.
DWORD ShellOpen(const std::wstring& file, const std::wstring& parameters, bool wait, const std::wstring& directory,
                int show_command, DWORD timeout_ms);
// ShellOpen with wait, SW_SHOWNORMAL and 5000 ms.
DWORD ShellOpenAndWait(const std::wstring& file, const std::wstring& parameters, const std::wstring& directory);

// Starts a program de-elevated (Administrators disabled in a restricted copy
// of the own token), waits up to 5000 ms and gives its exit code (259 while
// it runs). 0 or a Win32 error; 2 for a missing program.
DWORD RunAsStandardUser(const std::wstring& executable, const std::wstring& arguments, DWORD* exit_code);

// "\"X\" A" started plainly; the process handle (the caller waits and
// closes it), or null when the start failed.
HANDLE LaunchProcess(const std::wstring& executable, const std::wstring& arguments);
// The same start, of the program whose bytes a sealed copy holds
// (platform/sealed_copy.h): the child's image path and command line are
// those LaunchProcess gives; the file at `executable` is never opened.
HANDLE LaunchProcessFromCopy(HANDLE sealed_copy, const std::wstring& executable, const std::wstring& arguments);

// Registers a COM library silently with System32's regsvr32 and waits for
// it; its exit code, or -1 when it could not start.
int RegisterDllSilently(const std::wstring& library_path);
