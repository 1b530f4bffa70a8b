// Images loaded from files of the machine: LoadImageW with LR_LOADFROMFILE
// for icon files (an outer icon a window shows). The handle remembers the
// file, so the window journal can say which icon a window shows.
#pragma once

#include <string>

#include "platform/win_types.h"

using HICON = HANDLE;

constexpr UINT IMAGE_BITMAP = 0;
constexpr UINT IMAGE_ICON = 1;
constexpr UINT IMAGE_CURSOR = 2;
constexpr UINT LR_DEFAULTCOLOR = 0x0000;
constexpr UINT LR_LOADFROMFILE = 0x0010;
constexpr UINT LR_DEFAULTSIZE = 0x0040;
constexpr UINT LR_SHARED = 0x8000;

namespace platform {

// An icon from the icon file at the Windows path `name` (LR_LOADFROMFILE
// with IMAGE_ICON; `instance` is ignored then). nullptr with the last error:
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND for a missing file,
// ERROR_INVALID_DATA for a file that is no icon file (header, directory or
// an image past the end), ERROR_NOT_SUPPORTED for other kinds or resources.
// With LR_SHARED the same file gives the same handle, which DestroyIcon
// leaves alone.
HANDLE LoadImageW(HINSTANCE instance, const wchar_t* name, UINT type, int cx, int cy, UINT flags);
BOOL DestroyIcon(HICON icon);
// The Windows path an icon handle was loaded from; empty for any other value.
std::wstring IconFilePath(HICON icon);

}  // namespace platform
