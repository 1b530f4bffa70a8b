/*
 * Logs lines to lumvar_report.log beside the running program through one process-wide Logger.
 * Write stamps an entry with its time and pushes it onto a one-worker batching queue; the worker's
 * WriteTaken writes each batch to the file and, once the file passes kRotateBytes, moves it aside
 * to .bak and starts a new one. LogLine gathers a message and commits it only while logging is
 * neither switched off nor stopped.
 */
#include "report/utils/log/lumvar_log.h"

#include <ctime>

#include <fmt/format.h>

#include "base/act_as_person.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/module.h"

namespace Lumvar {
namespace {
std::atomic<bool> g_log_off{false};
// Set by Stop and never cleared here, so LogLine drops messages from the first stop on.
std::atomic<bool> g_stopped{false};

// Every other level, including the 0 that Start writes, is shown as Info.
const char* LevelName(std::int32_t level) {
  switch (level) {
    case 2: return "Warn";
    case 3: return "Error";
    default: return "Info";
  }
}

// A null pointer becomes empty; longer texts keep their first 259 bytes.
std::string Cut259(const char* s) {
  std::string t = s ? s : "";
  if (t.size() > 259) t.resize(259);
  return t;
}
}  // namespace

void SetLogOff(bool off) { g_log_off.store(off); }
bool LogOff() { return g_log_off.load(); }
bool LogEnabled() { return !g_log_off.load(std::memory_order_relaxed) && !g_stopped.load(std::memory_order_relaxed); }

LogTime LogTime::Now() {
  SYSTEMTIME st{};
  platform::GetLocalTime(&st);
  LogTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  // Shifted up by one, so the 0-to-6 day of the week becomes 1 to 7.
  t.weekday = st.wDayOfWeek + 1;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.millisecond = st.wMilliseconds;
  t.unix_ms = static_cast<std::int64_t>((platform::FileTimeNow() - 116444736000000000ULL) / 10000);
  t.valid = 1;
  return t;
}

std::string FormatLogTime(const LogTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}:{:03}", t.year, t.month, t.day, t.hour, t.minute, t.second,
                     t.millisecond);
}

Logger& Logger::Instance() {
  static Logger logger;
  return logger;
}

Logger::Logger()
    : queue_({.workers = 1, .batch = true, .idle_wake = std::chrono::seconds(1)},
             [this](std::deque<LogEntry>& batch, bool stopping) { WriteTaken(batch, stopping); }) {
  Start();
}

Logger::~Logger() { Stop(); }

void Logger::Start() {
  std::wstring exe = platform::OwnImagePath();
  auto cut = exe.find_last_of(L'\\');
  // Without a backslash in the image path, the name gets only a leading backslash.
  path_ = (cut == std::wstring::npos ? L"" : exe.substr(0, cut)) + L"\\lumvar_report.log";
  // Opened before the queue starts, so the first batch already has a file.
  file_.Open(path_, OutputFile::kAppend);
  queue_.Start();
  Write(0, __FILE__, "Lumvar::Logger::Start", __LINE__, platform::GetCurrentThreadId(), L"Start...");
}

void Logger::Stop() {
  g_stopped.store(true);
  if (!queue_.running()) return;
  // Stopping the queue first lets its last batch be written before the End line and the close;
  // rotation waits until after the close, as WriteTaken skips it when stopping.
  queue_.Stop();
  if (file_.is_open()) {
    file_.Write(FormatLogTime(LogTime::Now()) + " End...\r\n");
    const auto size = file_.Size();
    file_.Close();
    if (size > kRotateBytes) Rotate();
  }
}

void Logger::Write(std::int32_t level, const char* file, const char* function, std::int32_t line,
                   std::uint32_t thread_id, std::wstring message) {
  LogEntry e;
  e.level = level;
  e.file = Cut259(file);
  e.function = Cut259(function);
  e.line = line;
  e.thread_id = thread_id;
  e.message = std::move(message);
  e.time = LogTime::Now();
  queue_.Push(std::move(e));
}

void Logger::WriteBatch(const std::deque<LogEntry>& batch) {
  if (!file_.is_open()) return;
  for (const auto& e : batch) {
    std::string file = e.file;
    auto slash = file.find_last_of("\\/");
    // Only the file name is kept: "src\a.cc" becomes "a.cc".
    if (slash != std::string::npos) file = file.substr(slash + 1);
    std::string header = fmt::format(" [tid={}][{}][{}:{}@:{}] ", e.thread_id, LevelName(e.level), file,
                                     e.function, e.line);
    if (header.size() > 511) header.resize(511);
    file_.Write(FormatLogTime(e.time) + header + platform::WideToUtf8(e.message) + "\r\n");
  }
}

void Logger::Rotate() {
  const std::wstring bak = path_ + L".bak";
  // Beside the program (the person's Downloads, say): where users can change
  // the folder, only as the person could.
  ActAsPersonWhereUsersChange person(path_);
  // Without acting as the person, the log is not moved.
  if (!person.acting()) return;
  DeleteOwnFile(bak);  // a missing file is no error
  MoveOwnFile(path_, bak, MOVEFILE_COPY_ALLOWED);
}

void Logger::WriteTaken(std::deque<LogEntry>& batch, bool stopping) {
  WriteBatch(batch);
  if (stopping) return;  // the batch just written is the last
  if (file_.is_open() && file_.Size() > kRotateBytes) {
    // The file is closed so it can be moved, then opened anew with kReplace at the same path.
    file_.Close();
    Rotate();
    file_.Open(path_, OutputFile::kReplace);
  }
}

LogLine::LogLine(std::int32_t level, const char* file, const char* function, std::int32_t line)
    : level_(level), file_(file), function_(function), line_(line) {}

LogLine& LogLine::Append(const std::string& utf8) {
  // Disabled logging skips the conversion as well as the text.
  if (LogEnabled()) message_ += platform::Utf8ToWide(utf8);
  return *this;
}

void LogLine::Commit() {
  if (!LogEnabled()) return;
  Logger::Instance().Write(level_, file_, function_, line_, platform::GetCurrentThreadId(), std::move(message_));
}

}  // namespace Lumvar
