#include "ipc/shm_support.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <thread>

#include "platform/clock.h"
#include "platform/kernel_objects.h"
#include "platform/process.h"
#include "platform/text.h"

namespace ipc {

void ErrorLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
}

void NoteLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

SECURITY_ATTRIBUTES* NullDaclAttributes() { return platform::GetNullDaclSecurityAttributes(); }

unsigned Backoff(unsigned k) {
  if (k < 4) {
    // retry at once
  } else if (k < 16) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
  } else if (k < 32) {
    platform::SwitchToThread();
  } else {
    platform::Sleep(1);
    return 32;
  }
  return k + 1;
}

void SpinLock(std::atomic<std::uint32_t>* word) {
  unsigned k = 0;
  while (word->exchange(1, std::memory_order_acquire) != 0) k = Backoff(k);
}

void SpinUnlock(std::atomic<std::uint32_t>* word) { word->store(0, std::memory_order_release); }

std::wstring Utf8ToWide(std::string_view utf8) { return platform::Utf8ToWideStrict(utf8).value_or(std::wstring()); }

std::uint64_t CurrentProcessId() { return platform::GetCurrentProcessId(); }

}  // namespace ipc
