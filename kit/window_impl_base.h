// The kit's window base: a window of the machine's window system with a
// paint manager, a modal message loop (nested loops too), close with a
// result code, the close handler and the custom-message hook.
//
// A modal window whose class machine.json lists under "answers/message_box"
// is answered as soon as its loop runs: a text value clicks that control, a
// number closes the window with that result, a list gives one answer per
// box in turn (the last one repeats).
#pragma once

#include <memory>
#include <string>

#include "kit/control_ui.h"
#include "kit/paint_manager_ui.h"
#include "kit/ui_base.h"
#include "platform/window_system.h"

namespace platform::kit {

class CWindowWnd {
 public:
  CWindowWnd();
  virtual ~CWindowWnd();
  CWindowWnd(const CWindowWnd&) = delete;
  CWindowWnd& operator=(const CWindowWnd&) = delete;

  HWND GetHWND() const { return m_hWnd; }
  operator HWND() const { return m_hWnd; }

  // Creates the window (class from GetWindowClassName). nullptr on failure,
  // with the last error set.
  HWND Create(HWND parent, const wchar_t* name, DWORD style, DWORD ex_style, int x = CW_USEDEFAULT,
              int y = CW_USEDEFAULT, int cx = CW_USEDEFAULT, int cy = CW_USEDEFAULT);
  HWND Create(HWND parent, const wchar_t* name, DWORD style, DWORD ex_style, const RECT& rc);

  void ShowWindow(bool show = true, bool take_focus = true);
  // Shows the window, disables its parent and runs a message loop until the
  // window is destroyed; returns the code it was closed with.
  UINT ShowModal();
  // Posts WM_CLOSE with the code (the close handler may keep the window).
  void Close(UINT ret = IDOK);
  // Centres on the parent window, else on the screen.
  void CenterWindow();
  void SetIcon(UINT resource_id);
  // New size of the client area; -1 keeps a side.
  void ResizeClient(int cx = -1, int cy = -1);

  LRESULT SendMessage(UINT msg, WPARAM wparam = 0, LPARAM lparam = 0);
  LRESULT PostMessage(UINT msg, WPARAM wparam = 0, LPARAM lparam = 0);

 protected:
  virtual const wchar_t* GetWindowClassName() const = 0;
  virtual LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam);
  // After the window is gone (WM_NCDESTROY).
  virtual void OnFinalMessage(HWND hwnd);

  HWND m_hWnd = nullptr;

 private:
  struct ModalState {
    bool destroyed = false;
    UINT result = 0;
  };
  std::shared_ptr<ModalState> state_;
  friend class WindowImplBase;
};

class WindowImplBase : public CWindowWnd,
                       public INotifyUI,
                       public IMessageFilterUI,
                       public IDialogBuilderCallback {
 public:
  WindowImplBase() = default;
  ~WindowImplBase() override = default;

  // After the skin is loaded and attached.
  virtual void InitWindow() {}
  void Notify(TNotifyUI& msg) override;
  LRESULT MessageHandler(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) override;
  CControlUI* CreateControl(const wchar_t* class_name) override;

  CPaintManagerUI& GetPaintManager() { return m_pm; }
  // The program's icon resource as the window's icon (noted for snapshots).
  void SetIcon(UINT resource_id);

 protected:
  virtual std::wstring GetSkinFolder() { return L""; }
  virtual std::wstring GetSkinFile() = 0;

  LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
  // Handlers of the window's messages; each starts with `handled` false.
  // WM_CLOSE left unhandled closes the window with wParam as its result.
  virtual LRESULT OnCreate(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled);
  virtual LRESULT OnClose(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled);
  virtual LRESULT OnDestroy(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled);
  // Every other message comes here first.
  virtual LRESULT HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled);

  CPaintManagerUI m_pm;
};

}  // namespace platform::kit
