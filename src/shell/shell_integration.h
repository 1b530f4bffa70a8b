// What makes the installed product visible to Windows: the entry in the list
// of installed programs, the "Veltris" URL protocol handled by the launcher,
// the ".apk" file association that opens Android packages with the store, and
// the store's auto-start switch. Every value written is REG_SZ unless said
// otherwise; writing again overwrites the same values.
#pragma once

#include <string>

#include "platform/registry.h"

// "Uninstall.exe", "VeltrisLauncher.exe" and "apk.ico" in the install root's
// Application folder (made when missing).
std::wstring UninstallerPath();
std::wstring LauncherPath();
std::wstring GetApkIconPath();

// The uninstall entry ("Veltris", or "Veltris-ms" for an engine-only
// target) under HKLM's Uninstall key, then the URL protocol (its result not
// looked at). True when the entry was written whole; otherwise its
// "UninstallString" and "DisplayIcon" are removed (logged), so that an
// entry written before never starts a program this install did not name.
bool RegisterUninstallEntry(const std::wstring& display_version, bool engine_target);
// "DisplayIcon", "DisplayName", "DisplayVersion", "Publisher" and
// "UninstallString" under HKLM ...\Uninstall\<entry_name>, each written even
// after a failed one; true when all five were written.
bool WriteUninstallKey(const std::wstring& entry_name, const std::wstring& uninstall_command,
                       const std::wstring& icon_path, const std::wstring& display_name,
                       const std::wstring& display_version, const std::wstring& publisher);
// The protocol's class under HKEY_CLASSES_ROOT with its "URL Protocol",
// DefaultIcon and shell\open\command ("\"<launcher>\" \"%1\""); true when all
// six writes succeeded.
bool RegisterUrlProtocol(const std::wstring& protocol, const std::wstring& description,
                         const std::wstring& launcher_path);

// The ".apk" association to the class "Veltris.apk" under HKCU and HKLM, its
// icon and its two open commands; only for client types 0 and 2 (false
// without writing otherwise). The shell is told of a changed association.
bool RegisterApkAssociation();
// Points "Software\Classes\.apk" of `root` at `class_name` unless it already
// does (exact, case-sensitive); a write sets `changed` (also when it fails).
bool SetApkExtensionClass(HKEY root, const std::wstring& class_name, bool& changed);
// "\"<launcher>\" --from \"13\" --launch-proc-name \"VeltrisStore.exe\"
// --local-install \"%1\" ": the launcher path quoted like the URL protocol's,
// so a path with blanks opens the launcher and not a prefix of it.
std::wstring BuildApkOpenCommand();

// "VeltrisAutoStartSwitch" (REG_QWORD 1 or 0 by the configuration's
// auto_start_market) under HKLM's store settings key, then the store's own
// auto-start switch. Results are not looked at.
void WriteAutoStartSwitch();
