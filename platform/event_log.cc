/*
 * Exports an event-log channel's records into a file of the machine. EvtExportLog checks the
 * session and flags, ParseQuery turns the query text into a Selection, and ChannelFile finds the
 * channel's records file under the machine root. Each line then passes through Selected, which
 * parses it and, for a time filter, compares its "time_created" (read by ParseSystemTime) with one
 * reading of FileTimeNow. The kept lines go out through CreateFileW and WriteFile, so the target
 * drive's space and read-only rules apply, and a failed write deletes the target again.
 */
#include "platform/event_log.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The Unix epoch in FILETIME units (100 ns). timegm's seconds are scaled by 10,000,000 and then
// shifted by this value.
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ULL;

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// The records file of a channel: the file name is the channel name with "/"
// written "%4"; an existing file is found whatever its case.
std::optional<fs::path> ChannelFile(std::wstring_view channel) {
  // Refusing a backslash, "." and ".." keeps the name a single file inside the event_logs folder.
  if (channel.empty() || channel.find(L'\\') != std::wstring_view::npos || channel == L"." || channel == L"..") {
    return std::nullopt;
  }
  std::wstring name;
  for (wchar_t c : channel) {
    if (c == L'/') {
      // "Microsoft-Windows-X/Operational" becomes "Microsoft-Windows-X%4Operational.jsonl".
      name += L"%4";
    } else {
      name.push_back(c);
    }
  }
  name += L".jsonl";
  const fs::path folder = MachineRoot() / "event_logs";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (EqualsNoCase(Utf8ToWide(it->path().filename().string()), name)) return it->path();
  }
  return std::nullopt;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" as FILETIME units.
std::optional<ULONGLONG> ParseSystemTime(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                  &consumed) != 6) {
    return std::nullopt;
  }
  std::size_t at = static_cast<std::size_t>(consumed);
  ULONGLONG fraction = 0;  // 100-ns units
  if (at < text.size() && text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Only the first seven digits count; any further digits are read past and dropped.
      if (digits < 7) {
        fraction = fraction * 10 + static_cast<ULONGLONG>(text[at] - '0');
        ++digits;
      }
      ++at;
    }
    if (digits == 0) return std::nullopt;
    // The fraction is padded to seven digits: ".12" reads 12 and becomes 1,200,000, which is 0.12
    // s.
    for (; digits < 7; ++digits) fraction *= 10;
  }
  // The text must end with exactly one 'Z' after the seconds or the fraction; an offset or
  // trailing text is refused.
  if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const long long seconds = ::timegm(&tm);
  const long long units = seconds * 10000000LL + static_cast<long long>(fraction);
  // A time before the FILETIME origin would turn negative and is refused.
  if (units + static_cast<long long>(kUnixEpochAsFileTime) < 0) return std::nullopt;
  return static_cast<ULONGLONG>(units + static_cast<long long>(kUnixEpochAsFileTime));
}

// The query: every record, or those at most `max_age_ms` old.
struct Selection {
  std::optional<ULONGLONG> max_age_ms;
};

std::optional<Selection> ParseQuery(const wchar_t* query) {
  if (query == nullptr) return Selection{};
  std::wstring compact;
  for (const wchar_t* p = query; *p != L'\0'; ++p) {
    // Whitespace is dropped first, so "timediff(@SystemTime) <= 86400000" matches the compact
    // head.
    if (*p != L' ' && *p != L'\t' && *p != L'\r' && *p != L'\n') compact.push_back(*p);
  }
  if (compact == L"*") return Selection{};
  const std::wstring head = L"Event[System[TimeCreated[timediff(@SystemTime)<=";
  const std::wstring tail = L"]]]";
  if (compact.size() <= head.size() + tail.size() || compact.compare(0, head.size(), head) != 0 ||
      compact.compare(compact.size() - tail.size(), tail.size(), tail) != 0) {
    return std::nullopt;
  }
  const std::wstring number = compact.substr(head.size(), compact.size() - head.size() - tail.size());
  // At most 18 digits keeps the value below 10^18, so the loop cannot overflow 64 bits.
  if (number.empty() || number.size() > 18) return std::nullopt;
  ULONGLONG value = 0;
  for (wchar_t c : number) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<ULONGLONG>(c - L'0');
  }
  return Selection{value};
}

bool Selected(const std::string& line, const Selection& selection, ULONGLONG now) {
  // The parse throws nothing; a blank or malformed line, or one that is not an object, is left out
  // even for "*".
  nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
  if (!record.is_object()) return false;
  if (!selection.max_age_ms) return true;
  auto it = record.find("time_created");
  if (it == record.end() || !it->is_string()) return false;
  auto created = ParseSystemTime(it->get<std::string>());
  if (!created) return false;
  // A record stamped after now is always kept.
  if (*created >= now) return true;  // a negative difference is within any bound
  // The difference in 100-ns units divided by 10,000 gives milliseconds. A record 1.5 s old is
  // 15,000,000 units, which is 1,500 ms, so a bound of 1,000 drops it.
  return (now - *created) / 10000 <= *selection.max_age_ms;
}

}  // namespace

BOOL EvtExportLog(EVT_HANDLE session, const wchar_t* path, const wchar_t* query, const wchar_t* target_file_path,
                  DWORD flags) {
  const DWORD known = EvtExportLogChannelPath | EvtExportLogFilePath | EvtExportLogTolerateQueryErrors |
                      EvtExportLogOverwrite;
  if (session != nullptr || path == nullptr || target_file_path == nullptr || (flags & ~known) != 0 ||
      (flags & EvtExportLogChannelPath) == 0 || (flags & EvtExportLogFilePath) != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  auto selection = ParseQuery(query);
  if (!selection) return Fail(ERROR_EVT_INVALID_QUERY);
  auto file = ChannelFile(path);
  if (!file) return Fail(ERROR_EVT_CHANNEL_NOT_FOUND);

  std::string selected;
  {
    std::ifstream in(*file, std::ios::binary);
    // The file can vanish between the search and the open.
    if (!in) return Fail(ERROR_EVT_CHANNEL_NOT_FOUND);
    // Read once, so every record is measured against the same instant.
    const ULONGLONG now = FileTimeNow();
    for (std::string line; std::getline(in, line);) {
      // A CRLF file still exports LF-ended lines.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (Selected(line, *selection, now)) selected += line + "\n";
    }
  }

  const DWORD disposition = (flags & EvtExportLogOverwrite) != 0 ? CREATE_ALWAYS : CREATE_NEW;
  HANDLE target = CreateFileW(target_file_path, GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW has already set the last error, so it is passed on as it is.
  if (target == INVALID_HANDLE_VALUE) return FALSE;
  DWORD written = 0;
  // An empty selection still leaves an empty target file, without a write call.
  const BOOL ok = selected.empty() ||
                  WriteFile(target, selected.data(), static_cast<DWORD>(selected.size()), &written, nullptr);
  // Saved before CloseHandle, which could change the last error.
  const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(target);
  if (!ok) {
    // A failed write leaves no target file behind.
    DeleteFileW(target_file_path);
    return Fail(error);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace platform
