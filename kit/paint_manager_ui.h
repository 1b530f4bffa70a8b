// The paint manager: the kit's process-wide resources (instance, resource
// path and type, the skin ZIP held in memory) and, per window, the control
// tree, fonts, option groups, control timers and the notification pump.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/ui_base.h"
#include "platform/skin_zip.h"
#include "platform/window_system.h"

namespace platform::kit {

class COptionUI;

struct TFontInfo {
  std::wstring name;
  int size = 12;
  bool bold = false;
  bool underline = false;
  bool italic = false;
};

// What the kit knows of an image: whether it was found (in the skin ZIP or,
// for a Windows path, on the machine) and its size when it is a PNG.
struct TImageInfo {
  bool found = false;
  int width = 0;
  int height = 0;
};

// One control as a snapshot lists it: name, kind, whether it shows
// (it and every container above) and is enabled, and, where they apply, its
// text, background and button image files, fixed size, selection and
// progress value.
nlohmann::json DescribeControl(CControlUI* control);

class CPaintManagerUI {
 public:
  CPaintManagerUI();
  ~CPaintManagerUI();
  CPaintManagerUI(const CPaintManagerUI&) = delete;
  CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

  // --- process-wide resources ---
  static void SetInstance(HINSTANCE instance);
  static HINSTANCE GetInstance();
  // The folder of the program's own Windows path, with a trailing '\'.
  static std::wstring GetInstancePath();
  static void SetResourcePath(const std::wstring& path);
  static std::wstring GetResourcePath();
  static void SetResourceType(int type);
  static int GetResourceType();
  // The module that holds the kit's resources: the instance.
  static HINSTANCE GetResourceDll();
  // Keeps a copy of the ZIP (the password is not supported: non-empty fails).
  // False when the data is no readable ZIP; the previous skin is dropped.
  static bool SetResourceZip(const void* data, unsigned size, const char* password = nullptr);
  // The open skin archive, or nullptr ("zip res handle").
  static std::shared_ptr<const SkinZip> GetResourceZipHandle();
  static void ClearResourceZip();
  // A window whose skin cannot be loaded ends the process with exit code 1
  // (after the journal line); tests that check the failure in process turn
  // this off.
  static void SetExitOnSkinFailure(bool exit);
  static bool GetExitOnSkinFailure();
  // Bytes of a skin file (from the ZIP when the resource type is the ZIP
  // resource), or nothing with the last error set.
  static std::optional<std::string> LoadSkinFile(const std::wstring& name);
  // An image of the skin, or a file at a Windows path of the machine.
  static TImageInfo GetImageInfo(const std::wstring& image);

  // --- per window ---
  void Init(HWND hwnd);
  HWND GetPaintWindow() const { return hwnd_; }
  std::wstring GetWindowClass() const { return window_class_; }

  // Takes ownership of the root and attaches the tree.
  bool AttachDialog(CControlUI* root);
  CControlUI* GetRoot() const { return root_.get(); }
  CControlUI* FindControl(const std::wstring& name) const;
  CControlUI* FindControl(const wchar_t* name) const { return FindControl(std::wstring(name ? name : L"")); }

  void SetInitSize(int cx, int cy);
  SIZE GetInitSize() const { return init_size_; }
  void SetCaptionRect(RECT rc) { caption_ = rc; }
  RECT GetCaptionRect() const { return caption_; }
  void SetWindowAttribute(const std::wstring& name, const std::wstring& value);
  std::wstring GetWindowAttribute(const std::wstring& name) const;

  void AddFont(int id, const TFontInfo& font, bool is_default);
  const TFontInfo* GetFont(int id) const;
  const TFontInfo* GetDefaultFontInfo() const;

  bool AddOptionGroup(const std::wstring& group, COptionUI* option);
  std::vector<COptionUI*> GetOptionGroup(const std::wstring& group) const;
  void RemoveOptionGroup(const std::wstring& group, COptionUI* option);

  bool AddNotifier(INotifyUI* notifier);
  bool RemoveNotifier(INotifyUI* notifier);
  void SendNotify(TNotifyUI& msg, bool async = false);
  void SendNotify(CControlUI* control, const wchar_t* type, WPARAM wparam = 0, LPARAM lparam = 0,
                  bool async = false);

  bool AddMessageFilter(IMessageFilterUI* filter);
  bool RemoveMessageFilter(IMessageFilterUI* filter);

  // Control timers: a "timer" notification from the control every `elapse`
  // machine milliseconds, with the timer id in wParam. Setting a running
  // timer again restarts it.
  bool SetTimer(CControlUI* control, UINT timer_id, UINT elapse);
  bool KillTimer(CControlUI* control, UINT timer_id);
  void KillTimer(CControlUI* control);
  void RemoveAllTimers();

  // The manager's part of the window procedure: timers, driving messages and
  // the message filters. True when the message was handled.
  bool MessageHandler(UINT msg, WPARAM wparam, LPARAM lparam, LRESULT& result);

  // The icons the window shows, for snapshots: "big" and "small" (the file
  // of an outer icon, else the handle's text) and "resource" (the id).
  void NoteIcon(const std::string& which, nlohmann::json value) { icons_[which] = std::move(value); }

  // Journal line for a control of this window (after AttachDialog).
  void JournalControl(CControlUI* control, const char* property, nlohmann::json value);
  bool IsAttached() const { return attached_; }

  // Forgets a control that is going away (timers, option groups).
  void ReapObjects(CControlUI* control);

 private:
  struct TimerInfo {
    CControlUI* control;
    UINT local_id;
    UINT_PTR win_id;
    UINT elapse;
  };
  void HandleDrive(const std::string& payload);
  void JournalTimer(const char* event, const TimerInfo& t);

  HWND hwnd_ = nullptr;
  std::wstring window_class_;
  std::unique_ptr<CControlUI> root_;
  bool attached_ = false;
  SIZE init_size_;
  RECT caption_;
  std::map<std::wstring, std::wstring> window_attributes_;
  std::map<int, TFontInfo> fonts_;
  int default_font_ = -1;
  std::map<std::wstring, std::vector<COptionUI*>> option_groups_;
  std::vector<INotifyUI*> notifiers_;
  std::vector<IMessageFilterUI*> filters_;
  std::vector<TimerInfo> timers_;
  nlohmann::json icons_ = nlohmann::json::object();
  UINT_PTR next_timer_id_ = 0x1000;
};

}  // namespace platform::kit
