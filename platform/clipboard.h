// The machine's clipboard and the global memory blocks handed to it.
//
// The clipboard is shared by the machine's processes: each format's data is
// the file "clipboard/<format>.bin" under the root; the clipboard is open for
// one process at a time (OpenClipboard fails with ERROR_ACCESS_DENIED while
// another process holds it, and waits for nobody).
#pragma once

#include <cstddef>

#include "platform/resources.h"
#include "platform/win_types.h"

constexpr UINT CF_TEXT = 1;
constexpr UINT CF_UNICODETEXT = 13;

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

constexpr DWORD ERROR_CLIPBOARD_NOT_OPEN = 1418;

namespace platform {

// A block of `bytes` (zero-filled); null with ERROR_NOT_ENOUGH_MEMORY.
HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes);
void* GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);
std::size_t GlobalSize(HGLOBAL block);
// Null on success; the block itself (ERROR_INVALID_HANDLE) for a block that
// is not one.
HGLOBAL GlobalFree(HGLOBAL block);

BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
// Clears every format; the clipboard must be open.
BOOL EmptyClipboard();
// The clipboard takes the block (it is freed here; the caller must not free
// it); null with ERROR_CLIPBOARD_NOT_OPEN when it is not open.
HANDLE SetClipboardData(UINT format, HANDLE block);
// A block owned by the clipboard, valid until the clipboard closes; null
// when the format is not there.
HANDLE GetClipboardData(UINT format);

}  // namespace platform
