// The process log: one writer thread appends the lines that any thread queues
// to %TEMP%\<folder>\<name>.log, flushing after each line. Each run is
// framed by a "log start" and a "log end" banner; there is no level filter
// and no rotation. Lines logged before Init or after Shutdown are dropped.
//
// A log statement is written as
//   LOG("install version: {} real {}", version, file_version);
// which makes a LogCall at the call site (format, calling thread id, the
// call site with its function's name) and calls it with the arguments. The
// format is checked against the arguments when the program is built.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <ios>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/work_queue.h"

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

  // Queues a text unchanged (the banners).
  void LogRaw(std::string text);

  // Queues the end banner, stops and joins the writer, writes what is left
  // and closes the file. Nothing is logged afterwards.
  void Shutdown();

  // The log file's Windows path (empty before Init).
  std::wstring path() const { return path_; }

  // "[time] [thread.process][function]: message" without the line feed.
  static std::string FormatLine(const LogLocation& location, std::uint32_t thread_id, std::string_view message);

 private:
  void Queue(std::string line);
  void WriteBatch(std::deque<std::string>& batch);

  std::wstring path_;
  OutputFile file_;
  std::atomic<bool> enabled_{false};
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

  fmt::string_view format() const { return static_cast<fmt::string_view>(format_); }
  std::uint32_t thread_id() const { return thread_id_; }
  const LogLocation& location() const { return location_; }

 private:
  S format_;
  std::uint32_t thread_id_;
  LogLocation location_;
};

#define LOG(format, ...) \
  ::LogCall(FMT_STRING(format), ::LogThreadId(), ::LogLocation{__FILE__, __LINE__, __func__})(__VA_ARGS__)
