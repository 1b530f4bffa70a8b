// The temporary folder of elevated runs. What the installer writes out to
// start or load (the engine library, the newer installer, the diagnosis's
// work) must lie where only administrators can change it: a user's %TEMP% is
// the user's, any program of the user could swap what lies there. Windows
// keeps such a folder for its elevated services, <Windows>\SystemTemp; an
// elevated run of the installer keeps its own temporary files there.
#pragma once

#include <string>

// <Windows>\SystemTemp with its trailing backslash, for an elevated process:
// made when missing (admin-only and owned by Administrators from its
// making), taken when it is a folder only administrators can change
// (platform::OnlyAdministratorsCanChange) and no link. Empty, with one log
// line a run, when it is anything else or cannot be made; empty for a
// process that is not elevated, which could not write there. Nothing on the
// way to it is one users can change (the Windows folder is the system's), so
// no program of theirs can swap what lies below it. When it is empty and
// `why_not` is given, `*why_not` says why, for a caller's own line.
std::wstring SystemTempPath(std::string* why_not = nullptr);
