// A second process for the kernel-object tests. Each command does one thing
// to a named object of the machine (VELTRIS_MACHINE) and prints its outcome.
//   kobj_peer post-sem NAME COUNT         opens the semaphore, posts COUNT
//   kobj_peer set-event NAME              opens the event and sets it
//   kobj_peer wait-mutex NAME TIMEOUT_MS  opens the mutex, waits: signaled,
//                                         abandoned or timeout
//   kobj_peer create-sem NAME HOLD_MS     creates the semaphore: created or
//                                         existed, then holds it HOLD_MS
//   kobj_peer map-write NAME TEXT         opens the mapping, checks the bytes
//                                         after TEXT are zero, writes TEXT
//   kobj_peer hold-busy NAME THREADS EXIT creates and owns the mutex, maps a
//                                         section NAME_map, starts THREADS
//                                         more threads, prints "held"; with
//                                         EXIT "exit" it then exits at once
//                                         (still owning it), with "wait" it
//                                         waits to be killed
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/clock.h"
#include "platform/handles.h"
#include "platform/kernel_objects.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

int Fail(const char* what) {
  std::printf("error %s %u\n", what, static_cast<unsigned>(platform::GetLastError()));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string cmd = argv[1];
  std::wstring name = platform::Utf8ToWide(argv[2]);
  if (cmd == "post-sem" && argc == 4) {
    HANDLE h = platform::OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
    if (h == nullptr) return Fail("open");
    LONG previous = -1;
    if (!platform::ReleaseSemaphore(h, std::atoi(argv[3]), &previous)) return Fail("post");
    std::printf("posted %d\n", static_cast<int>(previous));
  } else if (cmd == "set-event") {
    HANDLE h = platform::OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str());
    if (h == nullptr) return Fail("open");
    if (!platform::SetEvent(h)) return Fail("set");
    std::printf("set\n");
  } else if (cmd == "wait-mutex" && argc == 4) {
    HANDLE h = platform::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    if (h == nullptr) return Fail("open");
    DWORD r = platform::WaitForSingleObject(h, static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
    // Taken (abandoned or not): given back, so that only its first taker
    // finds it abandoned.
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) platform::ReleaseMutex(h);
    std::printf("%s\n", r == WAIT_OBJECT_0 ? "signaled" : r == WAIT_ABANDONED ? "abandoned" : "timeout");
  } else if (cmd == "create-sem" && argc == 4) {
    HANDLE h = platform::CreateSemaphoreW(platform::GetNullDaclSecurityAttributes(), 0, 1, name.c_str());
    if (h == nullptr) return Fail("create");
    std::printf("%s\n", platform::GetLastError() == ERROR_ALREADY_EXISTS ? "existed" : "created");
    std::fflush(stdout);
    platform::Sleep(static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
  } else if (cmd == "map-write" && argc == 4) {
    HANDLE h = platform::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (h == nullptr) return Fail("open");
    auto* p = static_cast<char*>(platform::MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (p == nullptr) return Fail("map");
    MEMORY_BASIC_INFORMATION info;
    if (platform::VirtualQuery(p, &info, sizeof(info)) == 0) return Fail("query");
    std::size_t len = std::strlen(argv[3]);
    for (std::size_t i = len; i < info.RegionSize; ++i) {
      if (p[i] != 0) return Fail("dirty");
    }
    std::memcpy(p, argv[3], len);
    platform::UnmapViewOfFile(p);
    std::printf("written %zu\n", static_cast<std::size_t>(info.RegionSize));
  } else if (cmd == "hold-busy" && argc == 5) {
    HANDLE m = platform::CreateMutexW(nullptr, TRUE, name.c_str());
    if (m == nullptr) return Fail("create");
    std::wstring map_name = name + L"_map";
    HANDLE section = platform::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                                  map_name.c_str());
    if (section == nullptr || platform::MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0) == nullptr) {
      return Fail("map");
    }
    // Threads that live until the process ends, as an installer's do.
    for (int i = 0; i < std::atoi(argv[3]); ++i) std::thread([] { for (;;) ::pause(); }).detach();
    std::printf("held\n");
    std::fflush(stdout);
    if (std::string(argv[4]) == "exit") std::exit(0);
    for (;;) ::pause();
  } else {
    return 2;
  }
  std::fflush(stdout);
  return 0;
}
