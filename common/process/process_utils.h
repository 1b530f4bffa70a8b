// The installer's layer over processes: finding running programs by their
// executable name, its own module's folder and name, and the ways it starts
// other programs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/process/trusted_start.h"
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

// The ways it starts other programs, all through the one door that checks
// what is started: common/process/trusted_start.h.
