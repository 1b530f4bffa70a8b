// The collection steps of a diagnosis: log files of the installer and the
// product's components copied into the collection folder under prefixed
// names, and the Windows event logs exported beside them. Every step skips
// what it cannot read or copy and goes on; none follows a symbolic link or
// other reparse point (a link planted in a log folder pulls nothing in).
#pragma once

#include <string>

// What each entry found by CopyLogsWithPrefix is copied to.
struct LogCopyTarget {
  std::wstring folder;  // the collection folder
  std::wstring prefix;
};

// True when the UTF-8 name is four groups of decimal digits joined by dots
// ("5.2.0.17"; not "5.2.0" nor "5.2.0.17-beta").
bool IsVersionFolderName(const std::string& name);

// Whether a file name (UTF-8) is taken as a log: it ends with ".log" or
// ".xlog", or begins with "logcatd", "tombstone" or "context_menu"
// (case-sensitive).
bool IsLogFileName(const std::string& name);

// Copies one taken entry (a regular file that is no link) to
// <folder>\<prefix><name>; an existing target stays.
void CopyLogFileWithPrefix(const std::wstring& entry_path, const LogCopyTarget& target);

// The log files at `source`: the file itself, or every file of its tree.
void CopyLogsWithPrefix(const std::wstring& prefix, const std::wstring& source, const std::wstring& folder);

// "logs" of each version folder of the application folder ("[veltris-V]").
void CollectVersionLogs(const std::wstring& app_dir, const std::wstring& folder);
// "logs" of each version folder of the AI-assistant component ("[orvil-V]").
void CollectOrvilLogs(const std::wstring& folder);
// The engine's logs: "render" and the "zyn*.log"/"veltris_drv*.log" files of
// each version folder ("[zyn-V]"), and the data folder's "logcatd*" files
// ("[zyn_android]").
void CollectZynLogs(const std::wstring& app_dir, const std::wstring& folder);
// "logs" of every folder below the data root's "Component" ("[setup-<name>]").
void CollectSetupLogs(const std::wstring& folder);
// The known log files of the product's temporary folder.
void CollectTempLogs(const std::wstring& folder);
// The "Application" and "System" event logs of the last 72 hours, as
// "Application.evtx" and "System.evtx".
void ExportEventLogs(const std::wstring& folder);
// The fixed sources of a collection, in their order: the box's, the image's
// and the engine data's "logs", the temporary folder's logs, the renderer's,
// the runtime's, the cloud SDK's and the context menu's.
void CollectFixedSources(const std::wstring& folder);
