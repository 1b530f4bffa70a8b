// The SDK's own diagnostic log, "lumvar_report.log" beside the program: one
// writer thread per process takes queued lines in batches, writes them in
// UTF-8 and moves the file to "<name>.bak" past 8 MiB. It exists only in
// debug mode; with the log off a statement costs one flag test. At process
// exit the writer is stopped and joined before the logger's storage goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>

#include "base/work_queue.h"

namespace Lumvar {

struct LogTime {
  int year = 0, month = 0, weekday = 0, day = 0, yday = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  std::int64_t unix_ms = 0;
  int valid = 0;
  static LogTime Now();
};

std::string FormatLogTime(const LogTime& t);

struct LogEntry {
  std::int32_t level = 0;
  std::string file;      // at most 259 characters
  std::string function;  // at most 259 characters
  std::int32_t line = 0;
  std::uint32_t thread_id = 0;
  std::wstring message;
  LogTime time;
};

// Set by LumvarClient::InitSDK outside debug mode.
void SetLogOff(bool off);
bool LogOff();
// Whether a statement would be written (neither off nor stopped).
bool LogEnabled();

class Logger {
 public:
  static Logger& Instance();
  ~Logger();

  void Write(std::int32_t level, const char* file, const char* function, std::int32_t line,
             std::uint32_t thread_id, std::wstring message);
  // Stops the writer (it writes what is queued and " End...") and joins it.
  void Stop();
  const std::filesystem::path& HostFile() const { return host_file_; }

  static constexpr std::uintmax_t kRotateBytes = 8388608;

 private:
  Logger();
  void Start();
  // Writes a batch the writer took; past 8 MiB (unless it was taken at the
  // stop: the last one) the file moves aside and a new one is opened.
  void WriteTaken(std::deque<LogEntry>& batch, bool stopping);
  void WriteBatch(std::FILE* f, const std::deque<LogEntry>& batch);
  void Rotate();

  std::filesystem::path host_file_;
  std::FILE* file_ = nullptr;  // the writer's; null when it cannot be opened
  // The writer takes every queued line at once and wakes at least once a
  // second; at the stop it writes what is left and ends.
  WorkQueue<LogEntry> queue_;
};

// One statement while it is built at a call site.
class LogLine {
 public:
  LogLine(std::int32_t level, const char* file, const char* function, std::int32_t line);
  LogLine& Append(const std::string& utf8);
  void Commit();

 private:
  std::int32_t level_;
  const char* file_;
  const char* function_;
  std::int32_t line_;
  std::wstring message_;
};

}  // namespace Lumvar

// Level 0/1 Info, 2 Warn, 3 Error. The text is only built when the log is on.
#define LUMVAR_LOG(level, text)                                                      \
  do {                                                                               \
    if (::Lumvar::LogEnabled()) {                                                    \
      ::Lumvar::LogLine lumvar_line_((level), __FILE__, __func__, __LINE__);         \
      lumvar_line_.Append(text);                                                     \
      lumvar_line_.Commit();                                                         \
    }                                                                                \
  } while (0)
