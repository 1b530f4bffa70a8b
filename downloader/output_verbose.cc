/*
 * Formats a printf-style message into a heap buffer that grows until the text fits, then hands the
 * text to the verbose callback.
 */
#include "downloader/output_verbose.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace rill {

void OutputVerbose(const VerboseCallback& callback, const char* format, ...) {
  if (format == nullptr) return;
  constexpr long long kStep = 1024;
  constexpr long long kLimit = 2147483646;
  long long size = kStep;
  char* buffer = nullptr;
  int written = -1;
  while (size <= kLimit + 1) {
    char* next = static_cast<char*>(std::realloc(buffer, static_cast<size_t>(size)));
    if (next == nullptr) break;
    buffer = next;
    va_list args;
    va_start(args, format);
    written = std::vsnprintf(buffer, static_cast<size_t>(size), format, args);
    va_end(args);
    if (written < 0) break;
    if (written < size) break;
    // Grow in 1024-byte steps to the first size that holds the text.
    size = (written / kStep + 1) * kStep;
    // Example: 1500 characters do not fit in 1024 bytes, so the next size is 2048. Resetting
    // written here means that a failed realloc, or passing the limit, sends nothing.
    written = -1;
  }
  if (written >= 0 && buffer != nullptr && callback) callback(std::string(buffer, static_cast<size_t>(written)));
  std::free(buffer);
}

}  // namespace rill
