#include "base/logger.h"

#include <ctime>
#include <vector>

#include "base/file_io.h"
#include "base/hex_text.h"
#include "base/act_as_person.h"
#include "base/path_walk.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace {

constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000LL;

std::uint32_t ProcessId() {
  static const std::uint32_t pid = platform::GetCurrentProcessId();
  return pid;
}

std::string Banner() { return std::string(65, '='); }

}  // namespace

std::string FormatLogTimestamp(std::int64_t ticks) {
  const std::int64_t seconds = ticks / 10000000;
  const std::int64_t millis = ticks / 10000 - seconds * 1000;
  struct tm local {};
  platform::LocalTimeFromUnix(seconds, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%m-%d %H:%M:%S", &local);
  return fmt::format("[{}] ", fmt::format("{}.{:03}", text, millis));
}

std::string FormatLogTimestamp() {
  return FormatLogTimestamp(static_cast<std::int64_t>(platform::FileTimeNow()) - kUnixEpochAsFileTime);
}

Logger& Logger::Instance() {
  static Logger logger;
  static const bool sink = [] {
    SetLogSink(&logger);
    return true;
  }();
  static_cast<void>(sink);
  return logger;
}

Logger::Logger()
    : file_(std::make_unique<OutputFile>()),
      queue_({.workers = 1, .batch = true}, [this](std::deque<std::string>& batch, bool) { WriteBatch(batch); }) {}

Logger::~Logger() {
  RemoveLogSink(this);
  // A writer still running here would outlive the queue it reads: stop it.
  if (queue_.running()) Shutdown();
}

std::string Logger::FormatLine(const LogLocation& location, std::uint32_t thread_id, std::string_view message) {
  return fmt::format("{}[{}.{}][{}]: {}", FormatLogTimestamp(), thread_id, ProcessId(),
                     location.function, message);
}

void Logger::Init(std::string_view log_name, std::ios::openmode mode, std::wstring_view temp_folder,
                  std::wstring_view product_folder) {
  if (enabled_.load()) return;  // started already: there is no restart
  // Without a temporary folder there is no place for the log: its lines are
  // dropped, never written to a folder named from the current one.
  if (temp_folder.empty()) return;
  std::wstring folder(temp_folder);
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  folder += product_folder;

  // The log folder is the product's own: a link on its way goes (as a link,
  // a folder made in its place) and so does a file in its place, so that the
  // log is never written where a link points. The links removed are logged
  // once the log is open.
  // Where a link cannot be removed, nothing is made there (the file's own
  // open is refused by the same walk).
  std::vector<std::wstring> replaced;
  if (ClearLinksOnPath(folder, &replaced) == ERROR_SUCCESS) {
    DWORD attributes = platform::GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      // In the person's temporary folder: removed only as the person could.
      ActAsPersonWhereUsersChange person(folder);
      if (person.acting()) platform::DeleteFileW(folder.c_str());
      attributes = INVALID_FILE_ATTRIBUTES;
    }
    if (attributes == INVALID_FILE_ATTRIBUTES) CreateFolderTree(folder);
  }

  path_ = folder + L"\\" + Utf8ToWide(log_name) + L".log";
  file_->Open(path_, (mode & std::ios::app) != 0 ? OutputFile::kAppend : OutputFile::kReplace);

  enabled_.store(true);
  if (!queue_.running()) queue_.Start();
  LogRaw("\n\n" + Banner() + "\n" +
         fmt::format("{}[{}.{}] log start", FormatLogTimestamp(), LogThreadId(), ProcessId()));
  for (const std::wstring& link : replaced) {
    LOG("a link stood at {}: removed, the log folder made in its place", WideToUtf8(link));
  }
  if (file_->replaced_shared()) {
    LOG("a file with more than one name stood at {}: a new log file made in its place", WideToUtf8(path_));
  }
}

void Logger::StartWriter() {
  if (!queue_.running()) queue_.Start();
}

std::string Logger::Bounded(std::string_view message) {
  if (message.size() <= kMessageBytes) return std::string(message);
  std::size_t cut = kMessageBytes;
  // Not inside a character of several bytes (UTF-8 continuation bytes).
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{} ... [cut, {} bytes in all]", message.substr(0, cut), message.size());
}

void Logger::WriteLine(const LogLocation& location, std::uint32_t thread_id, std::string_view message) {
  Queue(FormatLine(location, thread_id, Bounded(message)));
}

void Logger::WriteLineOnce(const LogLocation& location, std::uint32_t thread_id, std::string_view message) {
  const std::string bounded = Bounded(message);
  if (!FirstOfRun(location, bounded)) return;
  Queue(FormatLine(location, thread_id, bounded));
}

void Logger::Queue(std::string line) { queue_.Push(std::move(line)); }

void Logger::LogRaw(std::string text) {
  if (!enabled_.load()) return;
  Queue(std::move(text));
}

void Logger::WriteBatch(std::deque<std::string>& batch) {
  while (!batch.empty()) {
    batch.front() += '\n';
    file_->Write(batch.front());
    batch.pop_front();
  }
}

bool Logger::FirstOfRun(const LogLocation& location, std::string_view message) {
  std::string key = fmt::format("{}:{}", location.file, location.line);
  key += '\0';
  key += message;
  std::lock_guard<std::mutex> lock(repeats_mutex_);
  auto found = repeats_.find(key);
  if (found != repeats_.end()) {
    ++found->second.count;
    return false;
  }
  if (repeats_.size() >= kOnceTexts) return true;
  repeats_.emplace(std::move(key), Repeat{location, std::string(message), 1});
  return true;
}

void Logger::LogRepeats() {
  std::vector<Repeat> repeated;
  {
    std::lock_guard<std::mutex> lock(repeats_mutex_);
    for (const auto& [key, repeat] : repeats_) {
      if (repeat.count > 1) repeated.push_back(repeat);
    }
    repeats_.clear();
  }
  const std::uint32_t thread_id = LogThreadId();
  for (const Repeat& repeat : repeated) {
    Queue(FormatLine(repeat.location, thread_id,
                     fmt::format("said {} times in this run: {}", repeat.count, repeat.message)));
  }
}

void Logger::Shutdown() {
  if (enabled_.load()) LogRepeats();
  if (file_->is_open()) {
    LogRaw(fmt::format("{}[{}.{}] log end\n", FormatLogTimestamp(), LogThreadId(), ProcessId()) + Banner());
  }
  enabled_.store(false);
  queue_.Stop();  // the writer writes what is left before it ends
  if (file_->is_open()) file_->Close();
}
