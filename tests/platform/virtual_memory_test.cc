// VirtualQueryEx over the current process and another machine process,
// read from the host's memory map.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <vector>

#include "platform/handles.h"
#include "platform/process.h"
#include "platform/virtual_memory.h"
#include "platform/win_error.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace {

// The query must report the full structure size, which means the address lay inside the queryable
// range; the filled info is returned for the caller's checks.
MEMORY_BASIC_INFORMATION Query(HANDLE process, const void* address) {
  MEMORY_BASIC_INFORMATION info;
  EXPECT_EQ(platform::VirtualQueryEx(process, address, &info, sizeof(info)), sizeof(info));
  return info;
}

// The walk a caller makes: region after region from address 0.
std::vector<MEMORY_BASIC_INFORMATION> Walk(HANDLE process) {
  std::vector<MEMORY_BASIC_INFORMATION> regions;
  std::uintptr_t address = 0;
  MEMORY_BASIC_INFORMATION info;
  while (platform::VirtualQueryEx(process, reinterpret_cast<const void*>(address), &info, sizeof(info)) != 0) {
    regions.push_back(info);
    // The next query starts just past this region. The loop ends when a query returns 0, which
    // happens once the address passes the top of the user address space.
    address = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    // If a region ended at the very top of the address range, the sum would wrap to 0 and restart
    // the walk, so the loop stops there.
    if (address == 0) break;
  }
  return regions;
}

TEST(VirtualMemoryTest, RegionsOfThisProcessHaveTheirStateProtectionAndType) {
  testsupport::TempMachine machine;
  HANDLE self = platform::GetCurrentProcess();
  static int global_counter = 7;  // in the program file's data, not its zero-filled part
  ++global_counter;
  std::vector<char> heap(1 << 20, 'x');
  const long page = ::sysconf(_SC_PAGESIZE);
  // A four-page PROT_NONE anonymous mapping. The host reports it as a reserved, uncommitted
  // private region with protection 0, as the fourth case expects.
  void* reserved = ::mmap(nullptr, page * 4, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);

  // Each address is checked for State, Protect and Type. The function's own code should lie in an
  // execute-read image region, the initialised static in a copy-on-write image region, and address
  // 0x1000 in free space.
  const struct {
    const void* address;
    DWORD state, protect, type;
  } cases[] = {
      {heap.data() + 4096, MEM_COMMIT, PAGE_READWRITE, MEM_PRIVATE},
      {reinterpret_cast<const void*>(&Query), MEM_COMMIT, PAGE_EXECUTE_READ, MEM_IMAGE},
      {&global_counter, MEM_COMMIT, PAGE_WRITECOPY, MEM_IMAGE},
      {static_cast<char*>(reserved) + page, MEM_RESERVE, 0, MEM_PRIVATE},
      {reinterpret_cast<const void*>(0x1000), MEM_FREE, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto info = Query(self, c.address);
    EXPECT_EQ(info.State, c.state);
    EXPECT_EQ(info.Protect, c.protect);
    EXPECT_EQ(info.Type, c.type);
    const auto base = reinterpret_cast<std::uintptr_t>(info.BaseAddress);
    // Region bases are page-aligned, and the returned region must contain the queried address:
    // base <= address < base + RegionSize.
    EXPECT_EQ(base % page, 0u);
    EXPECT_LE(base, reinterpret_cast<std::uintptr_t>(c.address));
    EXPECT_GT(base + info.RegionSize, reinterpret_cast<std::uintptr_t>(c.address));
  }
  ::munmap(reserved, page * 4);

  // The walk covers the user address space without gaps and then stops.
  auto regions = Walk(self);
  // More than ten regions is a loose lower bound for a process with its program, heap and
  // libraries mapped.
  ASSERT_GT(regions.size(), 10u);
  std::uintptr_t expected = 0;
  for (const auto& r : regions) {
    // Each region must begin where the previous one ended, starting from 0, so the walk has no
    // gaps or overlaps.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r.BaseAddress), expected);
    expected = reinterpret_cast<std::uintptr_t>(r.BaseAddress) + r.RegionSize;
  }
  // The last region ends one past kMaximumApplicationAddress, and a query at that address fails
  // with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(expected, platform::kMaximumApplicationAddress + 1);
  MEMORY_BASIC_INFORMATION info;
  EXPECT_EQ(platform::VirtualQueryEx(self, reinterpret_cast<const void*>(expected), &info, sizeof(info)), 0u);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  // A buffer one byte shorter than MEMORY_BASIC_INFORMATION is refused with ERROR_BAD_LENGTH, even
  // at the valid address 0.
  EXPECT_EQ(platform::VirtualQueryEx(self, nullptr, &info, sizeof(info) - 1), 0u);
  EXPECT_EQ(platform::GetLastError(), ERROR_BAD_LENGTH);
}

TEST(VirtualMemoryTest, AnotherMachineProcessIsReadUntilItEnds) {
  testsupport::TempMachine machine;
  testsupport::StandInOptions options;
  // stay_alive keeps the started process running, so its memory can be walked before it is
  // terminated.
  options.stay_alive = true;
  testsupport::PlaceStandIn(machine, L"C:\\Store\\VeltrisStore.exe", options);
  platform::STARTUPINFOW si;
  platform::PROCESS_INFORMATION pi;
  ASSERT_TRUE(platform::CreateProcessW(nullptr, L"C:\\Store\\VeltrisStore.exe", nullptr, nullptr, FALSE, 0, nullptr,
                                       nullptr, &si, &pi));
  // Opening by process id with query and read rights gives a second handle, separate from
  // pi.hProcess, and the walk uses it.
  HANDLE opened = platform::OpenProcess(platform::PROCESS_QUERY_INFORMATION | platform::PROCESS_VM_READ, FALSE,
                                        pi.dwProcessId);
  ASSERT_NE(opened, nullptr);
  std::uint64_t writable_private = 0, image = 0;
  for (const auto& r : Walk(opened)) {
    // Sums committed read-write private bytes and image bytes. Both must be nonzero for a live
    // process.
    if (r.State == MEM_COMMIT && r.Type == MEM_PRIVATE && r.Protect == PAGE_READWRITE) writable_private += r.RegionSize;
    if (r.Type == MEM_IMAGE) image += r.RegionSize;
  }
  EXPECT_GT(writable_private, 0u);
  EXPECT_GT(image, 0u) << "the shell and its libraries";

  platform::TerminateProcess(pi.hProcess, 1);
  platform::WaitForSingleObject(pi.hProcess, INFINITE);
  MEMORY_BASIC_INFORMATION info;
  // After the process ends, the still-open handle no longer gives access and queries fail with
  // ERROR_ACCESS_DENIED. A value that never was a handle gives ERROR_INVALID_HANDLE instead.
  EXPECT_EQ(platform::VirtualQueryEx(opened, nullptr, &info, sizeof(info)), 0u);
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::VirtualQueryEx(reinterpret_cast<HANDLE>(0x12345), nullptr, &info, sizeof(info)), 0u);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);
  platform::CloseHandle(opened);
  platform::CloseHandle(pi.hThread);
  platform::CloseHandle(pi.hProcess);
}

}  // namespace
