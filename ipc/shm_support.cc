#include "ipc/shm_support.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <thread>

#include "platform/clock.h"
#include "platform/kernel_objects.h"
#include "platform/process.h"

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

std::wstring Utf8ToWide(std::string_view s) {
  std::wstring out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    int extra = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      return {};
    }
    for (int k = 1; k <= extra; ++k) {
      if (i + k >= s.size()) return {};
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return {};
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    out.push_back(static_cast<wchar_t>(cp));
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

std::uint64_t CurrentProcessId() { return platform::GetCurrentProcessId(); }

}  // namespace ipc
