// Virtual memory: the private blocks VirtualAlloc and VirtualFree hand out to
// this process, and the address space of a machine process as VirtualQueryEx
// describes it.
//
// VirtualAlloc / VirtualFree: only whole allocations are made and released:
// VirtualAlloc with MEM_RESERVE | MEM_COMMIT at an address of the layer's
// choosing, VirtualFree of that base with size 0 and MEM_RELEASE. Reserving
// without committing, committing into a reservation and decommitting are not
// implemented (they fail with ERROR_INVALID_PARAMETER). New memory reads as
// zeros; its pages are backed when first touched.
//
// MEM_LARGE_PAGES: as on Windows, the size must be a whole number of
// GetLargePageMinimum() bytes. The block is aligned to that size and the host
// is asked to back it with transparent huge pages, so that filling it takes
// one fault per large page instead of one per 4 KiB page. Unlike Windows the
// pages are neither locked nor guaranteed, and the call does not need the
// lock-memory privilege.
//
// VirtualQueryEx reads the host's memory map of the process
// (/proc/<pid>/maps). Each mapping is one region: committed, with the
// protection of its permissions (r-- PAGE_READONLY, rw- PAGE_READWRITE, r-x
// PAGE_EXECUTE_READ, rwx PAGE_EXECUTE_READWRITE, --x PAGE_EXECUTE; a private
// writable mapping of a file PAGE_WRITECOPY, or PAGE_EXECUTE_WRITECOPY when
// executable); a mapping without any access is reserved address space. Its
// type is MEM_IMAGE for a mapping of a loadable program or library file,
// MEM_MAPPED for other files and shared memory, MEM_PRIVATE for anonymous
// private memory (heap, stacks). The gaps between mappings are free regions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel_objects.h"  // MEM_COMMIT, MEM_MAPPED, PAGE_READWRITE, PAGE_READONLY,
                                      // MEMORY_BASIC_INFORMATION
#include "platform/win_types.h"

constexpr DWORD MEM_RESERVE = 0x00002000;
constexpr DWORD MEM_RELEASE = 0x00008000;
constexpr DWORD MEM_FREE = 0x00010000;
constexpr DWORD MEM_PRIVATE = 0x00020000;
constexpr DWORD MEM_IMAGE = 0x01000000;
constexpr DWORD MEM_LARGE_PAGES = 0x20000000;

constexpr DWORD PAGE_NOACCESS = 0x01;
constexpr DWORD PAGE_WRITECOPY = 0x08;
constexpr DWORD PAGE_EXECUTE = 0x10;
constexpr DWORD PAGE_EXECUTE_READ = 0x20;
constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40;
constexpr DWORD PAGE_EXECUTE_WRITECOPY = 0x80;

namespace platform {

// Size of a large page (2 MiB).
std::size_t GetLargePageMinimum();

// A new block of `size` bytes (rounded up to whole pages), PAGE_READWRITE or
// PAGE_READONLY. Null on failure: ERROR_INVALID_PARAMETER for a zero size,
// an address, another allocation type or protection, or a large-page size
// that is not a multiple of GetLargePageMinimum(); ERROR_NOT_ENOUGH_MEMORY
// when the host refuses the memory.
void* VirtualAlloc(void* address, std::size_t size, DWORD allocation_type, DWORD protect);

// Releases a block VirtualAlloc returned (`size` 0, MEM_RELEASE).
// ERROR_INVALID_ADDRESS for any other address, ERROR_INVALID_PARAMETER for a
// size or another free type.
BOOL VirtualFree(void* address, std::size_t size, DWORD free_type);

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
