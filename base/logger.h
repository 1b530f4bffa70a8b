// The process log: one writer thread appends the lines that any thread queues
// to %TEMP%\<folder>\<name>.log, flushing after each line. Each run is
// framed by a "log start" and a "log end" banner; there is no level filter
// and no rotation. Lines logged before Init or after Shutdown are dropped.
//
// A log statement is written as
//   LOG("install version: {} real {}", version, file_version);
// which makes a LogCall at the call site (format, calling thread id, the
// call site with its function's name) and calls it with the arguments. The
// format is checked against the arguments when the program is built, and
// so is the place: a LOG inside a lambda does not build (see
// LoggedFunctionName).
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

#include "base/work_queue.h"

class OutputFile;  // base/file_io.h

// Where a log statement stands: only the function name reaches the file.
struct LogLocation {
  const char* file = "";
  std::uint32_t line = 0;
  const char* function = "";
};

// The calling thread's id as the operating system numbers it.
std::uint32_t LogThreadId();

// "[" + local time "%m-%d %H:%M:%S" + "." + three-digit milliseconds + "] ".
// With a time (100-ns ticks since 1970) the prefix of that moment.
std::string FormatLogTimestamp();
std::string FormatLogTimestamp(std::int64_t ticks_since_1970);

class Logger {
 public:
  // The process-wide writer (created on first use).
  static Logger& Instance();

  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens %TEMP%\<folder>\<log_name>.log through the machine's file calls,
  // appending when `mode` holds std::ios::app and replacing the file
  // otherwise (the installer passes append and its product folder
  // "Morvane\Veltris"), starts the writer and queues the start banner.
  // Called once.
  void Init(std::string_view log_name, std::ios::openmode mode, std::wstring_view folder);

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
    std::string message = fmt::format(format, std::forward<Args>(args)...);
    Queue(FormatLine(location, thread_id, message));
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
    std::string message = fmt::format(format, std::forward<Args>(args)...);
    if (!FirstOfRun(location, message)) return;
    Queue(FormatLine(location, thread_id, message));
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
  bool enabled() const { return enabled_.load(); }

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
  bool FirstOfRun(const LogLocation& location, const std::string& message);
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

// A prepared log statement. `S` is the compile-time format text of the call
// site; calling the statement checks the format against the argument types
// when the program is built and hands everything to Logger::Log.
template <typename S>
class LogCall {
 public:
  LogCall(S format, std::uint32_t thread_id, LogLocation location)
      : format_(format), thread_id_(thread_id), location_(location) {}

  template <typename... Args>
  void operator()(const Args&... args) const {
    Logger::Instance().Log(fmt::format_string<const Args&...>(static_cast<fmt::string_view>(S())), location_,
                           thread_id_, args...);
  }
  // The statement as Logger::LogOnce takes it (LOG_ONCE).
  template <typename... Args>
  void Once(const Args&... args) const {
    Logger::Instance().LogOnce(fmt::format_string<const Args&...>(static_cast<fmt::string_view>(S())), location_,
                               thread_id_, args...);
  }

  fmt::string_view format() const { return static_cast<fmt::string_view>(format_); }
  std::uint32_t thread_id() const { return thread_id_; }
  const LogLocation& location() const { return location_; }

 private:
  S format_;
  std::uint32_t thread_id_;
  LogLocation location_;
};

// True for the name a call operator's `__func__` holds: a lambda's body (or
// a function object's) has no name of its own to log under.
constexpr bool IsCallOperatorName(std::string_view function) { return function == "operator()"; }

// The function name a LOG statement carries. A statement inside a lambda
// does not build: its line would name no function, and the crash report's
// lines are the ones that read "operator ()" (a reader of the log takes such
// a line for a crash line). Log from a named function the lambda calls.
template <bool kInCallOperator>
constexpr const char* LoggedFunctionName(const char* function) {
  static_assert(!kInCallOperator, "LOG inside a lambda: move the line into a named function");
  return function;
}

#define LOG(format, ...)                                                                                 \
  ::LogCall(FMT_STRING(format), ::LogThreadId(),                                                         \
            ::LogLocation{__FILE__, __LINE__,                                                            \
                          ::LoggedFunctionName<::IsCallOperatorName(__func__)>(__func__)})(__VA_ARGS__)

// A LOG whose text may come many times a run (a check asked again and again
// with the same answer): written the first time, counted afterwards, the
// count said once at the end of the log (Logger::LogOnce). A line whose text
// differs (another folder, another value) is a first of its own.
#define LOG_ONCE(format, ...)                                                                            \
  ::LogCall(FMT_STRING(format), ::LogThreadId(),                                                         \
            ::LogLocation{__FILE__, __LINE__,                                                            \
                          ::LoggedFunctionName<::IsCallOperatorName(__func__)>(__func__)})             \
      .Once(__VA_ARGS__)
