// Private memory of the process, as VirtualAlloc and VirtualFree hand it out.
//
// Only whole allocations are made and released: VirtualAlloc with
// MEM_RESERVE | MEM_COMMIT at an address of the layer's choosing, VirtualFree
// of that base with size 0 and MEM_RELEASE. Reserving without committing,
// committing into a reservation and decommitting are not implemented (they
// fail with ERROR_INVALID_PARAMETER). New memory reads as zeros; its pages are
// backed when first touched.
//
// MEM_LARGE_PAGES: as on Windows, the size must be a whole number of
// GetLargePageMinimum() bytes. The block is aligned to that size and the host
// is asked to back it with transparent huge pages, so that filling it takes
// one fault per large page instead of one per 4 KiB page. Unlike Windows the
// pages are neither locked nor guaranteed, and the call does not need the
// lock-memory privilege.
#pragma once

#include <cstddef>

#include "platform/kernel_objects.h"  // MEM_COMMIT, PAGE_READWRITE, PAGE_READONLY
#include "platform/win_types.h"

constexpr DWORD MEM_RESERVE = 0x00002000;
constexpr DWORD MEM_RELEASE = 0x00008000;
constexpr DWORD MEM_LARGE_PAGES = 0x20000000;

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

}  // namespace platform
