/*
 * Hands out screen device contexts as opaque handles from one table and answers capability and
 * metric queries from machine settings, with fixed defaults. GetDeviceCaps answers only for a
 * handle the table still holds, so a context must come from GetDC and not yet be released.
 */
#include "platform/screen.h"

#include <cstdint>
#include <mutex>
#include <set>

#include "platform/machine.h"
#include "platform/opaque_handles.h"
#include "platform/win_error.h"
#include "platform/window_system.h"

namespace platform {
namespace {

OpaqueHandles& Dcs() {
  static OpaqueHandles table(0xDC000);
  return table;
}

bool IsLive(HDC dc) { return Dcs().IsLive(dc); }

}  // namespace

HDC GetDC(HWND window) {
  if (window != nullptr && !GetWindowInfo(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // Checked after the window test, so an invalid window reports its error even when contexts are
  // turned off.
  if (!MachineSetting<bool>("screen/device_context", true)) return nullptr;
  return Dcs().Issue();
}

int ReleaseDC(HWND /*window*/, HDC dc) {
  return Dcs().Release(dc) ? 1 : 0;
}

int GetDeviceCaps(HDC dc, int index) {
  if (!IsLive(dc)) return 0;
  switch (index) {
    case HORZSIZE:
      return MachineSetting<int>("screen/width_mm", 527);
    case VERTSIZE:
      return MachineSetting<int>("screen/height_mm", 296);
    case HORZRES:
    // Desktop and plain resolution read one setting, so no scaling shows between them.
    case DESKTOPHORZRES:
      return MachineSetting<int>("screen/width", 1920);
    case VERTRES:
    case DESKTOPVERTRES:
      return MachineSetting<int>("screen/height", 1080);
    case BITSPIXEL:
      return 32;
    case LOGPIXELSX:
    case LOGPIXELSY:
      return MachineSetting<int>("screen/dpi", 96);
    case VREFRESH:
      return 60;
    default:
      return 0;
  }
}

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN:
      return MachineSetting<int>("screen/width", 1920);
    case SM_CYSCREEN:
      return MachineSetting<int>("screen/height", 1080);
    default:
      return 0;
  }
}

}  // namespace platform
