// The process's Windows environment variables.
//
// Variables are answered with the machine's Windows values, never the host's:
// SystemDrive, SystemRoot, windir, ProgramFiles, ProgramFiles(x86),
// ProgramW6432, CommonProgramFiles, ProgramData, ALLUSERSPROFILE, PUBLIC,
// USERPROFILE, HOMEDRIVE, HOMEPATH, APPDATA, LOCALAPPDATA, TEMP, TMP,
// USERNAME, COMPUTERNAME, OS, ComSpec (see known_folders.h). Names compare
// without regard to case. SetEnvironmentVariableW changes them for this
// process only (children start from the machine's values again).
// TEMP and TMP are the user's to set, as on Windows: a REG_SZ or
// REG_EXPAND_SZ value of that name in HKCU\Environment (which any program of
// the user can write) comes first. machine.json's "environment" (name to
// text) stages values of its own over the defaults, as a user who moved TEMP
// to another drive has them. The order: this process's own changes, HKCU's
// TEMP and TMP, machine.json, the defaults.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/win_types.h"

namespace platform {

// Copies the value with its terminator and returns its length; returns the
// size needed (with the terminator) when `size` is too small; 0 with
// ERROR_ENVVAR_NOT_FOUND when the variable is not set.
DWORD GetEnvironmentVariableW(const wchar_t* name, wchar_t* buffer, DWORD size);
// Sets a variable; a null value removes it. A name holding '=' or empty is
// ERROR_INVALID_PARAMETER.
BOOL SetEnvironmentVariableW(const wchar_t* name, const wchar_t* value);

// Replaces each %NAME% of a set variable with its value; an unknown name
// stays as written, with its percent signs. Returns the size of the result
// with its terminator (written when it fits into `size`).
DWORD ExpandEnvironmentStringsW(const wchar_t* source, wchar_t* destination, DWORD size);

// The same as plain values.
std::optional<std::wstring> GetEnvironmentValue(std::wstring_view name);
std::wstring ExpandEnvironmentText(std::wstring_view text);

}  // namespace platform
