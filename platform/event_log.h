// The machine's event log and its export (EvtExportLog).
//
// Each channel ("Application", "System", ...) is one file of records at the
// root, "event_logs/<channel>.jsonl": one JSON object a line, each with its
// creation time "time_created" as UTC text in the form the event XML gives
// it ("2026-12-12T08:30:00.1234567Z"; the fraction is optional) and whatever
// else the record holds (provider, event_id, level, message). A channel
// exists while its file exists; channel names compare without regard to case
// (a "/" of a name such as "Microsoft-Windows-X/Operational" is "%4" in the
// file name, as in Windows' own log folder).
//
// An export writes the selected records, each line as it stands in the
// channel file, to a new file of the machine (through the file calls, so a
// full or read-only drive fails as it would). The queries understood are
// "*" (or none: every record) and the time filter
// "Event[System[TimeCreated[timediff(@SystemTime) <= N]]]": the records
// created at most N milliseconds before now (system time).
#pragma once

#include "platform/win_types.h"

using EVT_HANDLE = HANDLE;

constexpr DWORD EvtExportLogChannelPath = 0x1;
constexpr DWORD EvtExportLogFilePath = 0x2;
constexpr DWORD EvtExportLogTolerateQueryErrors = 0x1000;
constexpr DWORD EvtExportLogOverwrite = 0x2000;

constexpr DWORD ERROR_EVT_INVALID_QUERY = 15001;
constexpr DWORD ERROR_EVT_CHANNEL_NOT_FOUND = 15007;

namespace platform {

// Exports the records of a channel that match the query into
// `target_file_path`. Only the local machine (a null session) and channel
// paths (EvtExportLogChannelPath) are offered: a session or a file path
// fails with ERROR_INVALID_PARAMETER, as do unknown flags. Errors:
// ERROR_EVT_CHANNEL_NOT_FOUND for a channel without records file,
// ERROR_EVT_INVALID_QUERY for any other query, ERROR_FILE_EXISTS when the
// target exists (unless EvtExportLogOverwrite), and the file calls' own codes
// for the target (ERROR_PATH_NOT_FOUND, ERROR_DISK_FULL, ...).
BOOL EvtExportLog(EVT_HANDLE session, const wchar_t* path, const wchar_t* query, const wchar_t* target_file_path,
                  DWORD flags);

}  // namespace platform
