// vkobj: the named kernel objects of a machine.
//   vkobj ls                   lists the live objects, "<kind> <name>" a line
//   vkobj hold NAME [SECONDS]  creates and owns the named mutex, prints
//                              "held NAME" once owned, and keeps it until
//                              killed or SECONDS (machine seconds) pass
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/scoped_handle.h"
#include "platform/clock.h"
#include "platform/handles.h"
#include "platform/kernel_objects.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

int Usage() {
  fmt::print(stderr, "usage: vkobj ls\n       vkobj hold NAME [SECONDS]\n");
  return 2;
}

int List() {
  for (const auto& entry : platform::ListKernelObjects()) fmt::print("{} {}\n", entry.kind, entry.name);
  return 0;
}

int Hold(const std::string& name, const char* seconds_arg) {
  DWORD wait_ms = INFINITE;
  if (seconds_arg != nullptr) {
    char* end = nullptr;
    unsigned long seconds = std::strtoul(seconds_arg, &end, 10);
    if (end == seconds_arg || *end != '\0' || seconds > 4000000UL) return Usage();
    wait_ms = static_cast<DWORD>(seconds * 1000UL);
  }
  std::wstring wide = platform::Utf8ToWide(name);
  ScopedHandle mutex(platform::CreateMutexW(platform::GetNullDaclSecurityAttributes(), TRUE, wide.c_str()));
  if (!mutex) {
    fmt::print(stderr, "vkobj: cannot create mutex {}: error {}\n", name, platform::GetLastError());
    return 1;
  }
  if (platform::GetLastError() == ERROR_ALREADY_EXISTS) {
    // Someone else has it: own it as soon as they let go.
    DWORD r = platform::WaitForSingleObject(mutex.get(), wait_ms);
    if (r == WAIT_TIMEOUT) {
      fmt::print(stderr, "vkobj: {} is held by another process\n", name);
      return 1;
    }
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
      fmt::print(stderr, "vkobj: cannot wait for {}: error {}\n", name, platform::GetLastError());
      return 1;
    }
  }
  fmt::print("held {}\n", name);
  std::fflush(stdout);
  if (wait_ms == INFINITE) {
    for (;;) pause();
  }
  platform::Sleep(wait_ms);
  platform::ReleaseMutex(mutex.get());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "ls" && argc == 2) return List();
  if (argc >= 3 && argc <= 4 && std::string(argv[1]) == "hold") return Hold(argv[2], argc == 4 ? argv[3] : nullptr);
  return Usage();
}
