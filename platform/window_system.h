// Windows and messages of the machine.
//
// Every window lives in a table shared by the machine's processes (a SQLite
// file under the machine root): handle, class, title, owning process and
// thread, visibility, enabled state, position and size, and which window is
// in the foreground. Rows of processes that are gone are ignored and pruned,
// so a window vanishes with its process.
//
// Each thread that creates windows has a message queue. PostMessageW to a
// window of this process queues the message for the window's thread; to a
// window of another process it is sent as a datagram to that process's
// endpoint (an abstract Unix socket), whose receiver queues it for the
// window's thread. GetMessageW blocks until a message, a sent message or a
// due timer is there. SendMessageW works within the process only. Window
// timers run on the machine's clock (scaled by time_scale).
//
// Thread ids are the host's thread ids (gettid), as GetWindowThreadProcessId
// reports them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win_types.h"

using UINT_PTR = std::uintptr_t;

struct POINT {
  LONG x = 0;
  LONG y = 0;
};

struct RECT {
  LONG left = 0;
  LONG top = 0;
  LONG right = 0;
  LONG bottom = 0;
};

struct SIZE {
  LONG cx = 0;
  LONG cy = 0;
};

// A queued message. `data` carries a payload of the layer's own private
// messages (the window kit's driving messages); it is empty for every
// Windows message.
struct MSG {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;
  POINT pt;
  std::shared_ptr<const std::string> data;
};

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_SETICON = 0x0080;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr WPARAM SC_MINIMIZE = 0xF020;
constexpr WPARAM SC_MAXIMIZE = 0xF030;
constexpr WPARAM SC_CLOSE = 0xF060;
constexpr WPARAM SC_RESTORE = 0xF120;

constexpr WPARAM ICON_SMALL = 0;
constexpr WPARAM ICON_BIG = 1;

constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_EX_WINDOWEDGE = 0x00000100;

constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

inline const HWND HWND_TOP = nullptr;
inline const HWND HWND_BOTTOM = reinterpret_cast<HWND>(1);
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-2));

constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

constexpr UINT USER_TIMER_MINIMUM = 10;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

namespace platform {

// The window procedure of a window of this process.
using WindowProc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// Creates a window owned by the calling thread and enters it into the table.
// The procedure receives WM_CREATE first; returning -1 fails the creation:
// the window is removed and nullptr returned, with the last error that the
// procedure set (ERROR_INVALID_DATA when it set none).
// Unlike Win32 the procedure is given directly instead of through a
// registered class. WS_VISIBLE shows the window after WM_CREATE.
HWND CreateWindowExW(DWORD ex_style, const wchar_t* class_name, const wchar_t* title, DWORD style, int x, int y,
                     int width, int height, HWND parent, WindowProc proc);
// Only the owning thread may destroy a window (else ERROR_ACCESS_DENIED).
// Sends WM_DESTROY and WM_NCDESTROY, kills its timers and removes its row.
BOOL DestroyWindow(HWND hwnd);

BOOL IsWindow(HWND hwnd);
BOOL IsWindowVisible(HWND hwnd);
BOOL IsWindowEnabled(HWND hwnd);
BOOL IsIconic(HWND hwnd);
// Returns whether the window was visible before.
BOOL ShowWindow(HWND hwnd, int cmd_show);
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags);
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
BOOL GetWindowRect(HWND hwnd, RECT* rect);
BOOL GetClientRect(HWND hwnd, RECT* rect);
BOOL SetWindowTextW(HWND hwnd, const wchar_t* text);
std::wstring GetWindowTextW(HWND hwnd);
std::wstring GetClassNameW(HWND hwnd);
HWND GetParent(HWND hwnd);

// The topmost window (in z-order) of the class, and of the title when one is
// given; nullptr when none exists.
HWND FindWindowW(const wchar_t* class_name, const wchar_t* title);
BOOL SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();
// The focus window of the calling thread.
HWND SetFocus(HWND hwnd);
HWND GetFocus();
// Thread id of the window's owner; the process id goes to `process_id`.
// 0 for a window that does not exist (last error ERROR_INVALID_WINDOW_HANDLE).
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* process_id);
// Succeeds when both threads own windows of the machine (or are the calling
// thread); the headless machine has no input state to join.
BOOL AttachThreadInput(DWORD attach, DWORD attach_to, BOOL do_attach);

// hwnd nullptr posts to the calling thread's queue.
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
// Posts one of the layer's private messages with a payload (see MSG::data).
BOOL PostMessageWithData(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, std::string data);
// Within the process: the owning thread's procedure runs the message (at once
// on that thread, else when the owner next waits for messages). A window of
// another process fails with ERROR_ACCESS_DENIED.
LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
void PostQuitMessage(int exit_code);

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max);
BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
// Default handling: WM_CLOSE destroys, WM_SYSCOMMAND minimises, restores or
// closes; everything else returns 0.
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// The payload of the message being dispatched on this thread (null for none).
std::shared_ptr<const std::string> CurrentMessageData();

// Window timers: WM_TIMER with the id every `elapse_ms` machine milliseconds
// (at least USER_TIMER_MINIMUM). Setting an existing id restarts it.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, void* timer_proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

// One row of the window table.
struct WindowInfo {
  HWND hwnd = nullptr;
  std::wstring class_name;
  std::wstring title;
  DWORD process_id = 0;
  DWORD thread_id = 0;
  HWND parent = nullptr;
  bool visible = false;
  bool minimized = false;
  bool enabled = true;
  bool foreground = false;
  bool topmost = false;
  RECT rect;
};

// The live windows of the machine, topmost first.
std::vector<WindowInfo> ListWindows();
std::optional<WindowInfo> GetWindowInfo(HWND hwnd);

// The screen of the machine ("screen": {"width", "height"} in machine.json,
// default 1920 x 1080).
SIZE ScreenSize();

}  // namespace platform
