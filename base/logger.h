// The process log: one writer thread appends the lines that any thread queues
// to <temp folder>\<folder>\<name>.log, flushing after each line. Each run is
// framed by a "log start" and a "log end" banner; there is no level filter
// and no rotation. Lines logged before Init or after Shutdown are dropped.
//
// The statements that log (LOG, LOG_ONCE) are declared with what code that
// only writes lines needs (base/log_line.h, included here); the process-wide
// writer is their sink from its making on.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <ios>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/log_line.h"
#include "base/work_queue.h"

class OutputFile;  // base/file_io.h

// "[" + local time "%m-%d %H:%M:%S" + "." + three-digit milliseconds + "] ".
// With a time (100-ns ticks since 1970) the prefix of that moment.
std::string FormatLogTimestamp();
std::string FormatLogTimestamp(std::int64_t ticks_since_1970);

class Logger : public LogSink {
 public:
  // The process-wide writer (created on first use), the sink of every LOG
  // and LOG_ONCE statement from then on until it ends.
  static Logger& Instance();

  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens <temp_folder>\<product_folder>\<log_name>.log through the
  // machine's file calls, appending when `mode` holds std::ios::app and
  // replacing the file otherwise, starts the writer and queues the start
  // banner. The caller names the temporary folder (the installer passes
  // LogTempPath, base/user_folders.h, append and its product folder
  // "Morvane\Veltris"). Without a temporary folder nothing is opened and
  // lines stay dropped. Called once.
  void Init(std::string_view log_name, std::ios::openmode mode, std::wstring_view temp_folder,
            std::wstring_view product_folder);

  // Starts the writer ahead of Init, idle until Init opens the file: for a
  // process that loads a library on a thread of its own early (a thread
  // made while the loader maps a library waits until it is done).
  void StartWriter();

  // Formats and queues one line: "{}[{}.{}][{}]: {}" with the time prefix,
  // the thread id, the process id, the function name and the message.
  template <typename... Args>
  void Log(fmt::format_string<Args...> format, const LogLocation& location, std::uint32_t thread_id,
           Args&&... args) {
    if (!enabled_.load()) return;
    WriteLine(location, thread_id, fmt::format(format, std::forward<Args>(args)...));
  }

  // Log for a line that may come many times a run (LOG_ONCE): the first line
  // of each text (a call site's format with its arguments) is queued as Log
  // queues it; the same text from the same call site later in the run is
  // only counted, and Shutdown writes, before the end banner, one line per
  // text that came more than once: "said N times in this run: <text>",
  // under the call site's function name. Texts are told apart up to
  // kOnceTexts of them; past that every line is queued as Log queues it.
  template <typename... Args>
  void LogOnce(fmt::format_string<Args...> format, const LogLocation& location, std::uint32_t thread_id,
               Args&&... args) {
    if (!enabled_.load()) return;
    WriteLineOnce(location, thread_id, fmt::format(format, std::forward<Args>(args)...));
  }
  static constexpr std::size_t kOnceTexts = 4096;

  // Queues a text unchanged (the banners).
  void LogRaw(std::string text);

  // Queues the end banner, stops and joins the writer, writes what is left
  // and closes the file. Nothing is logged afterwards.
  void Shutdown();

  // The log file's Windows path (empty before Init).
  std::wstring path() const { return path_; }
  // Whether lines are written: between Init (once its file is open) and
  // Shutdown.
  bool enabled() const override { return enabled_.load(); }

  // The most bytes of a message a line carries. A longer message (a record's
  // value of megabytes, a reply's body) is cut there, at the start of a
  // character, and the line says so with the message's whole length:
  // "<first bytes> ... [cut, 8388608 bytes in all]". Every line is bounded
  // so, whoever logs it.
  static constexpr std::size_t kMessageBytes = 4096;
  // `message` as a line carries it (kMessageBytes).
  static std::string Bounded(std::string_view message);

  // The sink's side of Log and LogOnce: queue an already formatted message,
  // bounded.
  void WriteLine(const LogLocation& location, std::uint32_t thread_id, std::string_view message) override;
  void WriteLineOnce(const LogLocation& location, std::uint32_t thread_id, std::string_view message) override;

  // "[time] [thread.process][function]: message" without the line feed.
  static std::string FormatLine(const LogLocation& location, std::uint32_t thread_id, std::string_view message);

 private:
  // A LogOnce text and how often it came.
  struct Repeat {
    LogLocation location;
    std::string message;
    std::uint64_t count = 0;
  };

  void Queue(std::string line);
  void WriteBatch(std::deque<std::string>& batch);
  // Counts `message` from `location`; whether it is the first of the run
  // (or one past kOnceTexts, which is not counted).
  bool FirstOfRun(const LogLocation& location, std::string_view message);
  // Queues the count line of every LogOnce text that came more than once.
  void LogRepeats();

  std::wstring path_;
  std::unique_ptr<OutputFile> file_;  // the log file, open from Init to Shutdown
  std::atomic<bool> enabled_{false};
  // Guards repeats_: the LogOnce texts of the run, by call site and text.
  std::mutex repeats_mutex_;
  std::map<std::string, Repeat> repeats_;
  // The writer takes every queued line at once; at the stop it writes what
  // is left before it ends.
  WorkQueue<std::string> queue_;
};
