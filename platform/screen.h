// The screen's device context and metrics: GetDC of the screen, the device
// capabilities a program asks of it, and the screen size in pixels. Staged by
// machine.json's "screen" object:
//
//   "screen": {"width", "height"          pixels (default 1920 x 1080),
//              "dpi"                      logical pixels per inch (default 96),
//              "width_mm", "height_mm"    physical size (default 527 x 296),
//              "device_context"           false: GetDC finds no screen}
#pragma once

#include "platform/win_types.h"

using HDC = void*;

// GetDeviceCaps indexes.
constexpr int HORZSIZE = 4;
constexpr int VERTSIZE = 6;
constexpr int HORZRES = 8;
constexpr int VERTRES = 10;
constexpr int BITSPIXEL = 12;
constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;
constexpr int VREFRESH = 116;
constexpr int DESKTOPVERTRES = 117;
constexpr int DESKTOPHORZRES = 118;

// GetSystemMetrics indexes.
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;

namespace platform {

// A device context of the screen for a null window (or a live window of the
// machine, whose context has the screen's capabilities). Null when the
// machine has no screen context or the window is not a live one (last error
// ERROR_INVALID_WINDOW_HANDLE).
HDC GetDC(HWND window);
// 1 when the context was handed out by GetDC and is now released, else 0.
int ReleaseDC(HWND window, HDC dc);
// The capability of a context GetDC handed out; 0 for other contexts and for
// indexes the screen does not answer.
int GetDeviceCaps(HDC dc, int index);
// SM_CXSCREEN and SM_CYSCREEN; 0 for other indexes.
int GetSystemMetrics(int index);

}  // namespace platform
