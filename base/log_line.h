// What code that only writes log lines needs: the LOG and LOG_ONCE
// statements and whether the log is open. The lines go to a sink: the
// process log (base/logger.h) hands itself over when it is made, and takes
// itself back when it ends. A line logged while there is no sink, or while
// the sink's log is not open, is dropped.
//
// A log statement is written as
//   LOG("install version: {} real {}", version, file_version);
// which makes a LogCall at the call site (format, calling thread id, the
// call site with its function's name) and calls it with the arguments. The
// format is checked against the arguments when the program is built, and
// so is the place: a LOG inside a lambda does not build (see
// LoggedFunctionName).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

// Where a log statement stands: only the function name reaches the file.
struct LogLocation {
  const char* file = "";
  std::uint32_t line = 0;
  const char* function = "";
};

// The calling thread's id as the operating system numbers it.
std::uint32_t LogThreadId();

// Where formatted lines go (the process log).
class LogSink {
 public:
  // Whether lines are written now (the log is open).
  virtual bool enabled() const = 0;
  // Takes one formatted message of a LOG statement.
  virtual void WriteLine(const LogLocation& location, std::uint32_t thread_id, std::string_view message) = 0;
  // Takes one formatted message of a LOG_ONCE statement.
  virtual void WriteLineOnce(const LogLocation& location, std::uint32_t thread_id, std::string_view message) = 0;

 protected:
  ~LogSink() = default;
};

// Makes `sink` the one lines go to (it must outlive its time as the sink).
void SetLogSink(LogSink* sink);
// Takes `sink` back, when it is the one lines go to: lines are dropped from
// then on.
void RemoveLogSink(LogSink* sink);

// Whether a line logged now is written: there is a sink and its log is open.
bool LogEnabled();

// Hands one formatted message to the sink (LOG, LOG_ONCE); dropped when
// there is none.
void WriteLogLine(const LogLocation& location, std::uint32_t thread_id, std::string_view message);
void WriteLogLineOnce(const LogLocation& location, std::uint32_t thread_id, std::string_view message);

// A prepared log statement. `S` is the compile-time format text of the call
// site; calling the statement checks the format against the argument types
// when the program is built, formats the message while the log is open and
// hands it to the sink.
template <typename S>
class LogCall {
 public:
  LogCall(S format, std::uint32_t thread_id, LogLocation location)
      : format_(format), thread_id_(thread_id), location_(location) {}

  template <typename... Args>
  void operator()(const Args&... args) const {
    if (!LogEnabled()) return;
    WriteLogLine(location_, thread_id_,
                 fmt::format(fmt::format_string<const Args&...>(static_cast<fmt::string_view>(S())), args...));
  }
  // The statement as LOG_ONCE takes it (Logger::LogOnce).
  template <typename... Args>
  void Once(const Args&... args) const {
    if (!LogEnabled()) return;
    WriteLogLineOnce(location_, thread_id_,
                     fmt::format(fmt::format_string<const Args&...>(static_cast<fmt::string_view>(S())), args...));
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
