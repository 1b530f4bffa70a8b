#include "base/log_line.h"

#include <atomic>

#include "platform/process.h"

namespace {

// The sink lines go to; null while there is none. Constant-initialized, so
// that a line logged by any static's constructor or destructor finds it.
std::atomic<LogSink*> g_sink{nullptr};

}  // namespace

std::uint32_t LogThreadId() { return platform::GetCurrentThreadId(); }

void SetLogSink(LogSink* sink) { g_sink.store(sink); }

void RemoveLogSink(LogSink* sink) { g_sink.compare_exchange_strong(sink, nullptr); }

bool LogEnabled() {
  const LogSink* sink = g_sink.load();
  return sink != nullptr && sink->enabled();
}

void WriteLogLine(const LogLocation& location, std::uint32_t thread_id, std::string_view message) {
  if (LogSink* sink = g_sink.load()) sink->WriteLine(location, thread_id, message);
}

void WriteLogLineOnce(const LogLocation& location, std::uint32_t thread_id, std::string_view message) {
  if (LogSink* sink = g_sink.load()) sink->WriteLineOnce(location, thread_id, message);
}
