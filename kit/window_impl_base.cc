/*
 * Implements the kit's windows. CWindowWnd wraps a platform window whose procedure forwards to
 * HandleMessage and shares a ModalState with it, so ShowModal's loop learns of destruction and of
 * the close result. ShowModal may answer itself from the machine configuration by posting a drive
 * click or a close. WindowImplBase builds its control tree from the skin on WM_CREATE, registers
 * as the manager's notifier, and routes messages through its On* handlers, then the paint manager,
 * then the default handling.
 */
#include "kit/window_impl_base.h"

#include <map>
#include <mutex>

#include "kit/dialog_builder.h"
#include "platform/images.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "platform/window_journal.h"

namespace platform::kit {
namespace {

nlohmann::json WindowFields(HWND hwnd) {
  return {{"hwnd", HandleText(hwnd)}, {"class", WideToUtf8(GetClassNameW(hwnd))}};
}

// The next configured answer for a modal window of the class, if any.
std::optional<nlohmann::json> NextModalAnswer(const std::wstring& window_class) {
  static std::mutex mu;
  // Counts answers used per machine root and configured key, so separate machine roots count
  // separately; guarded by mu.
  static std::map<std::string, size_t> used;
  auto cfg = MachineConfig();
  const nlohmann::json* answers = MachineValue(*cfg, "answers/message_box");
  if (answers == nullptr || !answers->is_object()) return std::nullopt;
  const nlohmann::json* entry = nullptr;
  std::string key;
  for (auto it = answers->begin(); it != answers->end(); ++it) {
    // Class names match keys without regard to case; the first match wins.
    if (EqualsNoCase(Utf8ToWide(it.key()), window_class)) {
      entry = &it.value();
      key = it.key();
      break;
    }
  }
  if (entry == nullptr) return std::nullopt;
  // A value that is not an array answers every modal window of the class.
  if (!entry->is_array()) return *entry;
  if (entry->empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu);
  size_t index = used[MachineRoot().string() + "\n" + key]++;
  // An array gives one answer per call and repeats its last: ["ok", "cancel"] yields "ok",
  // "cancel", "cancel".
  return (*entry)[std::min(index, entry->size() - 1)];
}

}  // namespace

// ---------------------------------------------------------------------------
// CWindowWnd

CWindowWnd::CWindowWnd() : state_(std::make_shared<ModalState>()) {}

CWindowWnd::~CWindowWnd() = default;

HWND CWindowWnd::Create(HWND parent, const wchar_t* name, DWORD style, DWORD ex_style, int x, int y, int cx,
                        int cy) {
  // A fresh state per Create, so a destroyed flag or result from an earlier window does not carry
  // over; the procedure holds its own reference.
  state_ = std::make_shared<ModalState>();
  auto state = state_;
  HWND hwnd = CreateWindowExW(ex_style, GetWindowClassName(), name, style, x, y, cx, cy, parent,
                              [this, state](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
                                // Set during WM_CREATE, before CreateWindowExW returns, so
                                // OnCreate can use it.
                                if (msg == WM_CREATE) m_hWnd = h;
                                if (msg == WM_NCDESTROY) {
                                  // Flagged before the final message is handled, so a modal loop
                                  // ends after this dispatch; OnFinalMessage runs last, after
                                  // m_hWnd is cleared.
                                  state->destroyed = true;
                                  LRESULT r = HandleMessage(msg, wp, lp);
                                  m_hWnd = nullptr;
                                  OnFinalMessage(h);
                                  return r;
                                }
                                return HandleMessage(msg, wp, lp);
                              });
  if (hwnd == nullptr) m_hWnd = nullptr;
  return hwnd;
}

HWND CWindowWnd::Create(HWND parent, const wchar_t* name, DWORD style, DWORD ex_style, const RECT& rc) {
  return Create(parent, name, style, ex_style, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top);
}

void CWindowWnd::ShowWindow(bool show, bool take_focus) {
  if (m_hWnd == nullptr) return;
  platform::ShowWindow(m_hWnd, show ? (take_focus ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE) : SW_HIDE);
}

UINT CWindowWnd::ShowModal() {
  if (m_hWnd == nullptr) return 0;
  HWND hwnd = m_hWnd;
  // Local copies keep working after the window is destroyed.
  auto state = state_;
  HWND parent = platform::GetParent(hwnd);
  // Only a parent that was enabled is disabled and later re-enabled.
  bool parent_was_enabled = parent != nullptr && IsWindowEnabled(parent);
  ShowWindow(true);
  if (parent_was_enabled) EnableWindow(parent, FALSE);
  std::wstring cls = GetClassNameW(hwnd);
  AppendWindowJournal("modal_started", WindowFields(hwnd));
  if (auto answer = NextModalAnswer(cls)) {
    auto fields = WindowFields(hwnd);
    fields["answer"] = *answer;
    AppendWindowJournal("modal_answered", fields);
    // A string answer clicks the control of that name; an integer closes with that value as
    // result; other answers are only journaled.
    if (answer->is_string()) {
      PostMessageWithData(hwnd, WM_KIT_DRIVE, 0, 0,
                          nlohmann::json{{"action", "click"}, {"control", answer->get<std::string>()}}.dump());
    } else if (answer->is_number_integer()) {
      platform::PostMessageW(hwnd, WM_CLOSE, static_cast<WPARAM>(answer->get<std::int64_t>()), 0);
    }
  }
  MSG msg;
  bool quit = false;
  while (!state->destroyed) {
    if (!GetMessageW(&msg, nullptr, 0, 0)) {
      quit = true;
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Re-enabled only if the parent still exists.
  if (parent_was_enabled && platform::IsWindow(parent)) {
    EnableWindow(parent, TRUE);
    SetFocus(parent);
  }
  // A WM_QUIT received here is posted again with its code so the outer loop ends too.
  if (quit) PostQuitMessage(static_cast<int>(msg.wParam));
  AppendWindowJournal("modal_result",
                      {{"hwnd", HandleText(hwnd)}, {"class", WideToUtf8(cls)}, {"result", state->result}});
  return state->result;
}

void CWindowWnd::Close(UINT ret) {
  if (m_hWnd != nullptr) platform::PostMessageW(m_hWnd, WM_CLOSE, ret, 0);
}

void CWindowWnd::CenterWindow() {
  if (m_hWnd == nullptr) return;
  RECT self;
  if (!GetWindowRect(m_hWnd, &self)) return;
  RECT area{0, 0, 0, 0};
  HWND parent = platform::GetParent(m_hWnd);
  // A missing, hidden or minimized parent, or an unreadable rectangle, centres on the screen
  // instead.
  if (parent == nullptr || !IsWindowVisible(parent) || IsIconic(parent) || !GetWindowRect(parent, &area)) {
    SIZE screen = ScreenSize();
    area = RECT{0, 0, screen.cx, screen.cy};
  }
  LONG w = self.right - self.left;
  LONG h = self.bottom - self.top;
  // An area 1920 wide and a window 800 wide give x = (1920 - 800) / 2 = 560.
  LONG x = area.left + ((area.right - area.left) - w) / 2;
  LONG y = area.top + ((area.bottom - area.top) - h) / 2;
  SIZE screen = ScreenSize();
  // Clamped to the screen's left and top edges, and to its right and bottom ones when the window
  // fits.
  x = std::max<LONG>(0, std::min<LONG>(x, screen.cx - w));
  y = std::max<LONG>(0, std::min<LONG>(y, screen.cy - h));
  SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CWindowWnd::SetIcon(UINT resource_id) {
  if (m_hWnd == nullptr) return;
  auto fields = WindowFields(m_hWnd);
  fields["resource"] = resource_id;
  AppendWindowJournal("window_icon", fields);
}

void CWindowWnd::ResizeClient(int cx, int cy) {
  RECT rc;
  if (m_hWnd == nullptr || !GetClientRect(m_hWnd, &rc)) return;
  // -1 keeps the current client value for that side.
  if (cx != -1) rc.right = cx;
  if (cy != -1) rc.bottom = cy;
  SetWindowPos(m_hWnd, nullptr, 0, 0, rc.right, rc.bottom, SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
}

LRESULT CWindowWnd::SendMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  return platform::SendMessageW(m_hWnd, msg, wparam, lparam);
}

LRESULT CWindowWnd::PostMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  return platform::PostMessageW(m_hWnd, msg, wparam, lparam);
}

LRESULT CWindowWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_CLOSE) {
    // ShowModal returns the last close code recorded here.
    state_->result = static_cast<UINT>(wparam);
  }
  if (msg == WM_SETICON) {
    auto fields = WindowFields(m_hWnd);
    fields["which"] = wparam == ICON_BIG ? "big" : "small";
    fields["icon"] = HandleText(reinterpret_cast<HWND>(lparam));
    // An icon loaded from a file names it, so the journal says what shows.
    const std::wstring file = IconFilePath(reinterpret_cast<HICON>(lparam));
    if (!file.empty()) fields["file"] = WideToUtf8(file);
    AppendWindowJournal("window_icon", fields);
    // Icon changes are journaled and not passed on to the default handling.
    return 0;
  }
  return DefWindowProcW(m_hWnd, msg, wparam, lparam);
}

void CWindowWnd::OnFinalMessage(HWND) {}

// ---------------------------------------------------------------------------
// WindowImplBase

void WindowImplBase::Notify(TNotifyUI&) {}

LRESULT WindowImplBase::MessageHandler(UINT, WPARAM, LPARAM, bool& handled) {
  handled = false;
  return 0;
}

CControlUI* WindowImplBase::CreateControl(const wchar_t*) { return nullptr; }

LRESULT WindowImplBase::OnCreate(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = TRUE;
  m_pm.Init(m_hWnd);
  std::wstring skin = GetSkinFolder() + GetSkinFile();
  CDialogBuilder builder;
  CControlUI* root = builder.Create(skin, this, &m_pm);
  // On failure the error is journaled; the process exits with code 1 unless that is turned off,
  // else -1 fails window creation with the saved error.
  if (root == nullptr) {
    DWORD err = GetLastError();
    auto fields = WindowFields(m_hWnd);
    fields["skin"] = WideToUtf8(skin);
    fields["error"] = err;
    fields["reason"] = builder.GetLastErrorMessage();
    AppendWindowJournal("skin_load_failed", fields);
    if (CPaintManagerUI::GetExitOnSkinFailure()) platform::ExitProcess(1);
    SetLastError(err);
    return -1;
  }
  m_pm.AttachDialog(root);
  m_pm.AddNotifier(this);
  SIZE init = m_pm.GetInitSize();
  // A positive init size from the skin replaces the size given to Create.
  if (init.cx > 0 && init.cy > 0) SetWindowPos(m_hWnd, nullptr, 0, 0, init.cx, init.cy, SWP_NOMOVE | SWP_NOZORDER);
  auto fields = WindowFields(m_hWnd);
  fields["skin"] = WideToUtf8(skin);
  nlohmann::json missing = nlohmann::json::array();
  for (const auto& m : builder.MissingImages()) missing.push_back(WideToUtf8(m));
  fields["missing_images"] = missing;
  AppendWindowJournal("skin_loaded", fields);
  // Runs only after the tree is attached and the load journaled.
  InitWindow();
  return 0;
}

LRESULT WindowImplBase::OnClose(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  return 0;
}

LRESULT WindowImplBase::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  return 0;
}

LRESULT WindowImplBase::HandleCustomMessage(UINT, WPARAM, LPARAM, BOOL& handled) {
  handled = FALSE;
  return 0;
}

void WindowImplBase::SetIcon(UINT resource_id) {
  CWindowWnd::SetIcon(resource_id);
  if (m_hWnd != nullptr) m_pm.NoteIcon("resource", resource_id);
}

LRESULT WindowImplBase::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_SETICON) {
    // Noted for snapshots before the base class journals the same change.
    const std::wstring file = IconFilePath(reinterpret_cast<HICON>(lparam));
    m_pm.NoteIcon(wparam == ICON_BIG ? "big" : "small",
                  file.empty() ? HandleText(reinterpret_cast<HWND>(lparam)) : WideToUtf8(file));
  }
  BOOL handled = FALSE;
  LRESULT result = 0;
  switch (msg) {
    case WM_CREATE:
      result = OnCreate(msg, wparam, lparam, handled);
      break;
    case WM_CLOSE:
      result = OnClose(msg, wparam, lparam, handled);
      break;
    case WM_DESTROY:
      result = OnDestroy(msg, wparam, lparam, handled);
      // Timers are removed whatever OnDestroy reports.
      m_pm.RemoveAllTimers();
      break;
    default:
      result = HandleCustomMessage(msg, wparam, lparam, handled);
      break;
  }
  // Unhandled messages go to the paint manager, then to CWindowWnd's default handling.
  if (handled) return result;
  if (m_pm.MessageHandler(msg, wparam, lparam, result)) return result;
  return CWindowWnd::HandleMessage(msg, wparam, lparam);
}

}  // namespace platform::kit
