// Named mutexes that mark a running instance or a running installation, and
// the installer's own mutex names. A mutex this process creates stays held
// (its handle recorded) until ReleaseNamedMutex or the process ends.
#pragma once

#include <cstdint>
#include <string>

// Opens "Global\<name>" (or "<name>" when not global): true when it exists
// (another holder). Otherwise creates it, owned, with NULL-DACL security so
// processes of any user may open it, records it and answers whether someone
// created it in between. Any failure counts as "exists": an open that fails
// other than with "not found", and a create that gives no mutex (nothing is
// recorded then).
bool CreateNamedMutex(const std::string& name, bool global);

// Closes the mutex this process recorded under the name; false when it holds
// none.
bool ReleaseNamedMutex(const std::string& name, bool global);

// The instance mutex of an installer: "VeltrisInstaller.exe", always global;
// for install action 1 (download only) "VeltrisInstaller.exe-<channel>",
// global only when elevated. True when another installer holds it.
bool AcquireInstallerMutex(std::uint64_t channel_id, int install_action, bool elevated);
bool ReleaseInstallerMutex(std::uint64_t channel_id, int install_action, bool elevated);

// "VeltrisInstaller.exe_is_installing", the marker of a running installation.
std::string InstallingMutexName();

// Whether another process marks an installation that runs (the global
// "VeltrisInstaller.exe_is_installing") or holds a full installer's global
// instance mutex ("VeltrisInstaller.exe"). Mutexes this process holds do not
// count. Only opens, never creates; an open that fails other than with "not
// found" counts as another installer.
bool OtherInstallerRuns();
