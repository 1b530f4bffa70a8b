// The address space of a machine process (VirtualQueryEx), read from the
// host's memory map of that process (/proc/<pid>/maps).
//
// Each mapping is one region: committed, with the protection of its
// permissions (r-- PAGE_READONLY, rw- PAGE_READWRITE, r-x PAGE_EXECUTE_READ,
// rwx PAGE_EXECUTE_READWRITE, --x PAGE_EXECUTE; a private writable mapping
// of a file PAGE_WRITECOPY, or PAGE_EXECUTE_WRITECOPY when executable);
// a mapping without any access is reserved address space. Its type is
// MEM_IMAGE for a mapping of a loadable program or library file, MEM_MAPPED
// for other files and shared memory, MEM_PRIVATE for anonymous private
// memory (heap, stacks). The gaps between mappings are free regions.
#pragma once

#include <cstddef>

#include "platform/win_types.h"

constexpr DWORD MEM_COMMIT = 0x00001000;
constexpr DWORD MEM_RESERVE = 0x00002000;
constexpr DWORD MEM_FREE = 0x00010000;
constexpr DWORD MEM_PRIVATE = 0x00020000;
constexpr DWORD MEM_MAPPED = 0x00040000;
constexpr DWORD MEM_IMAGE = 0x01000000;

constexpr DWORD PAGE_NOACCESS = 0x01;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD PAGE_WRITECOPY = 0x08;
constexpr DWORD PAGE_EXECUTE = 0x10;
constexpr DWORD PAGE_EXECUTE_READ = 0x20;
constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40;
constexpr DWORD PAGE_EXECUTE_WRITECOPY = 0x80;

struct MEMORY_BASIC_INFORMATION {
  void* BaseAddress = nullptr;
  void* AllocationBase = nullptr;
  DWORD AllocationProtect = 0;
  WORD PartitionId = 0;
  std::size_t RegionSize = 0;
  DWORD State = 0;
  DWORD Protect = 0;
  DWORD Type = 0;
};

namespace platform {

// The highest address of the user part of an address space.
constexpr std::uintptr_t kMaximumApplicationAddress = 0x00007FFFFFFEFFFFull;

// Describes the region that holds `address` in the process (a handle of a
// live machine process, or the current process's pseudo handle): from the
// address's page to the region's end, with its state, protection and type; a
// free region has no protection and no type, and a reserved one no
// protection. Returns the size of the structure written, or 0 with
// ERROR_INVALID_PARAMETER above the user address space (or for a short
// buffer: ERROR_BAD_LENGTH), ERROR_INVALID_HANDLE for a handle that is not a
// process, ERROR_ACCESS_DENIED when the process has ended.
std::size_t VirtualQueryEx(HANDLE process, const void* address, MEMORY_BASIC_INFORMATION* buffer, std::size_t length);

}  // namespace platform
