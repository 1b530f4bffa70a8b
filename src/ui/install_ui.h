// The base of the installer's windows: a window of the kit joined with the
// front-end base. It owns what every installer window shares: the feedback
// group fetched in the background, the display name, the close path with its
// quit confirmation and its uninstall-on-cancel rule, the close-button lock
// while files are being written, the stop that hides and closes the window,
// the agreement option and the two policy links.
//
// The most-derived window registers the IPC handlers at the end of its own
// construction (InitIpc) and detaches them first in its destructor, so no
// message reaches a half-built or half-destroyed window.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/data/recall.h"
#include "kit/control_ui.h"
#include "kit/window_impl_base.h"
#include "src/install/install_wrapper.h"

// Window messages of the installer window. The job and IPC records travel in
// a queue the window owns; the posted message carries only the record's
// ticket, so a message posted by another process carries no pointer.
constexpr UINT WM_INSTALL_NOTIFY = WM_USER + 16;
constexpr UINT WM_APP_INSTALL_NOTIFY = WM_USER + 17;
constexpr UINT WM_GROUP_CONFIG_READY = WM_USER + 18;
constexpr UINT WM_CHILD_INSTALLER_READY = WM_USER + 20;

// The feedback group as the background fetch hands it over: the fetching
// thread owns a share of it, never the window.
struct GroupConfigHandOver {
  std::mutex mutex;
  std::condition_variable cv;
  bool fetched = false;
  bool ui_ready = false;
  bool window_gone = false;
  HWND hwnd = nullptr;
  GroupConfig config;
};

class InstallUI : public platform::kit::WindowImplBase, public InstallWrapper {
 public:
  static constexpr UINT kCloseLockTimer = 101010;
  static constexpr UINT kCloseLockPerComponentMs = 20000;

  InstallUI();
  ~InstallUI() override;

  HWND GetWindowHandle() override { return window_handle_; }
  // Hides the window, removes the continue-install task, releases the
  // installer mutex, joins the job once per process and closes the window.
  void Stop() override;

  // The close button's lock while files are written; it ends by itself after
  // 20 s per component of the job.
  void SetCloseLock(bool lock);
  bool close_locked() const { return close_locked_; }
  // The quit confirmation; true when the user confirmed.
  bool ConfirmQuit();
  void OpenAgreement();
  void OpenPrivacyPolicy();

  // The feedback group the window's dialogs use (UI thread).
  const GroupConfig& group_config() const { return group_config_; }
  const std::wstring& display_name() const { return display_name_; }

  // The kit's notification receiver.
  void Notify(platform::kit::TNotifyUI& msg) override;

 protected:
  LRESULT OnClose(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) override;
  LRESULT HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) override;
  void InitWindow() override;

  // Posts WM_GROUP_CONFIG_READY once the controls exist and the group has
  // been fetched.
  virtual void WakeAfterGroupConfig();
  virtual void SetMainButtonEnabled(bool /*enabled*/) {}
  virtual void UpdateInstallButton(bool /*enabled*/) {}
  virtual LRESULT OnWindowMessage(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) = 0;
  virtual void OnNotify(platform::kit::TNotifyUI& msg) = 0;
  virtual void OnAuthorizeClicked();

  // Starts the background fetch of the feedback group.
  void StartGroupConfigFetch();
  // Marks the controls built: the fetch may now wake the window.
  void MarkUiReady();
  // The current card's exposure end, as the stop reports it.
  virtual void EndCurrentCardExposure() {}

  template <typename T>
  T* Find(const wchar_t* name) {
    auto* c = m_pm.FindControl(name);
    return c == nullptr ? nullptr : dynamic_cast<T*>(c);
  }

  platform::kit::CVerticalLayoutUI* main_card_ = nullptr;
  platform::kit::CButtonUI* close_btn_ = nullptr;
  platform::kit::CHorizontalLayoutUI* install_start_card_ = nullptr;
  platform::kit::CButtonUI* install_btn_ = nullptr;
  platform::kit::COptionUI* authorize_option_ = nullptr;
  platform::kit::CButtonUI* agreement_label_ = nullptr;
  platform::kit::CButtonUI* policy_label_ = nullptr;
  platform::kit::CVerticalLayoutUI* installing_card_ = nullptr;
  platform::kit::CLabelUI* installing_precent_label_ = nullptr;
  platform::kit::CProgressUI* installing_progress_ = nullptr;

  HWND window_handle_ = nullptr;
  std::string current_card_;
  bool current_card_flag_ = false;
  GroupConfig group_config_;
  std::wstring display_name_;
  double progress_scale_ = 1.0;
  bool auto_install_ = false;
  std::wstring action_word_ = L"安装";
  bool app_pending_ = false;
  bool close_locked_ = false;
  bool lock_timer_started_ = false;
  std::int64_t card_start_time_ = 0;

 private:
  std::shared_ptr<GroupConfigHandOver> group_hand_over_;
};

// The lock interval for a job with `components` components (none: no job);
// never 0.
UINT CloseLockIntervalMs(std::optional<std::size_t> components);
