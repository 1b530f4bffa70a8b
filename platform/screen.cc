#include "platform/screen.h"

#include <cstdint>
#include <mutex>
#include <set>

#include "platform/machine.h"
#include "platform/win_error.h"
#include "platform/window_system.h"

namespace platform {
namespace {

struct DcTable {
  std::mutex lock;
  std::set<std::uintptr_t> live;
  std::uintptr_t next = 0xDC000;
};

DcTable& Dcs() {
  static DcTable table;
  return table;
}

bool IsLive(HDC dc) {
  DcTable& t = Dcs();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.live.count(reinterpret_cast<std::uintptr_t>(dc)) != 0;
}

}  // namespace

HDC GetDC(HWND window) {
  if (window != nullptr && !GetWindowInfo(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (!MachineSetting<bool>("screen/device_context", true)) return nullptr;
  DcTable& t = Dcs();
  std::lock_guard<std::mutex> hold(t.lock);
  t.next += 4;
  t.live.insert(t.next);
  return reinterpret_cast<HDC>(t.next);
}

int ReleaseDC(HWND /*window*/, HDC dc) {
  DcTable& t = Dcs();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.live.erase(reinterpret_cast<std::uintptr_t>(dc)) != 0 ? 1 : 0;
}

int GetDeviceCaps(HDC dc, int index) {
  if (!IsLive(dc)) return 0;
  switch (index) {
    case HORZSIZE:
      return MachineSetting<int>("screen/width_mm", 527);
    case VERTSIZE:
      return MachineSetting<int>("screen/height_mm", 296);
    case HORZRES:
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
