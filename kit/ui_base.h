// Shared pieces of the window kit: notifications and the interfaces that a
// window implements to receive them, filter messages and build controls.
#pragma once

#include <string>

#include "platform/win_types.h"
#include "platform/window_system.h"

namespace platform::kit {

class CControlUI;
class CPaintManagerUI;

// Notification types.
inline constexpr const wchar_t* DUI_MSGTYPE_CLICK = L"click";
inline constexpr const wchar_t* DUI_MSGTYPE_SELECTCHANGED = L"selectchanged";
inline constexpr const wchar_t* DUI_MSGTYPE_TEXTCHANGED = L"textchanged";
inline constexpr const wchar_t* DUI_MSGTYPE_TIMER = L"timer";
inline constexpr const wchar_t* DUI_MSGTYPE_WINDOWINIT = L"windowinit";

// Resource types of the skin.
constexpr int UILIB_FILE = 1;
constexpr int UILIB_ZIP = 2;
constexpr int UILIB_RESOURCE = 3;
constexpr int UILIB_ZIPRESOURCE = 4;

// The kit's private message that drives a window as a user would: its
// payload (MSG::data) is a JSON object {"action": "click"|"text",
// "control": name, "text": ...}, or {"action": "snapshot", "token": ...},
// which journals what the window shows ("snapshot").
constexpr UINT WM_KIT_DRIVE = WM_APP + 0x3F00;

struct TNotifyUI {
  std::wstring sType;
  std::wstring sVirtualWnd;
  CControlUI* pSender = nullptr;
  DWORD dwTimestamp = 0;
  POINT ptMouse;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

class INotifyUI {
 public:
  virtual ~INotifyUI() = default;
  virtual void Notify(TNotifyUI& msg) = 0;
};

class IMessageFilterUI {
 public:
  virtual ~IMessageFilterUI() = default;
  virtual LRESULT MessageHandler(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) = 0;
};

class IDialogBuilderCallback {
 public:
  virtual ~IDialogBuilderCallback() = default;
  // A control for an element the kit does not know; nullptr skips it.
  virtual CControlUI* CreateControl(const wchar_t* class_name) = 0;
};

}  // namespace platform::kit
