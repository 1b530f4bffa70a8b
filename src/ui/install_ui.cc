/*
 * Implements the shared base of the installer windows: the close path, the quit confirmation, the
 * stop sequence, the timed close-button lock, the agreement option and the background fetch of the
 * feedback group. The fetch thread and the window meet only in a shared GroupConfigHandOver. The
 * thread stores the group and waits until MarkUiReady or the destructor flags it, then posts
 * WM_GROUP_CONFIG_READY, and the UI thread copies the group in HandleCustomMessage. Derived
 * windows take window messages and notifications through OnWindowMessage and OnNotify.
 */
#include "src/ui/install_ui.h"

#include <thread>

#include "base/hex_text.h"
#include "base/logger.h"
#include "common/process/named_mutex.h"
#include "common/process/process_utils.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "src/config/global_config.h"
#include "src/install/continue_install_task.h"
#include "src/report/window_report.h"
#include "src/shell/installer_state.h"
#include "src/store/store_launch.h"
#include "src/ui/window_dialogs.h"

using platform::kit::TNotifyUI;

namespace {

constexpr wchar_t kBrandName[] = L"墨岚舟匣";
constexpr wchar_t kAgreementUrl[] = L"https://www.morvane.com/rule/preview/a6cee666-4bff-4b62-b79e-6a0fd5814740";
constexpr wchar_t kPrivacyPolicyUrl[] = L"https://www.morvane.com/document/preview/5a9d7d83b67d4e8eaced5eb5f7f05f6c";

}  // namespace

UINT CloseLockIntervalMs(std::optional<std::size_t> components) {
  // A list that is empty (or not there yet) still locks for one component's
  // time: a zero interval would end the lock at once.
  const std::size_t n = components.value_or(0) == 0 ? 1 : *components;
  // Example: 3 components give 60000 ms; no job or 0 components give 20000 ms; the product is
  // capped at 0x7FFFFFFF.
  const std::size_t ms = n * InstallUI::kCloseLockPerComponentMs;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<UINT>(ms);
}

InstallUI::InstallUI() : group_hand_over_(std::make_shared<GroupConfigHandOver>()) {
  group_config_ = DefaultGroupConfig();
  const std::string name = g_config->install_config.display_name.value_or("");
  display_name_ = name.empty() ? std::wstring(kBrandName) : Utf8ToWide(name);
}

InstallUI::~InstallUI() {
  std::lock_guard<std::mutex> lock(group_hand_over_->mutex);
  // Flagging the window gone and clearing the handle wakes a fetch thread that is still waiting;
  // that thread then posts nothing and ends.
  group_hand_over_->window_gone = true;
  group_hand_over_->hwnd = nullptr;
  group_hand_over_->cv.notify_all();
}

void InstallUI::StartGroupConfigFetch() {
  std::shared_ptr<GroupConfigHandOver> state = group_hand_over_;
  // The thread touches only the shared hand-over: the window may be gone
  // before the fetch ends.
  std::thread([state] {
    GroupConfig config = FetchVexoGroupCfg("installer");
    std::unique_lock<std::mutex> lock(state->mutex);
    state->config = std::move(config);
    state->fetched = true;
    // The thread waits until the controls exist or the window is gone, so its message never
    // arrives before InitWindow has finished.
    state->cv.wait(lock, [&] { return state->ui_ready || state->window_gone; });
    if (!state->window_gone && state->hwnd != nullptr) {
      platform::PostMessageW(state->hwnd, WM_GROUP_CONFIG_READY, 0, 0);
    }
  }).detach();
}

void InstallUI::MarkUiReady() {
  std::lock_guard<std::mutex> lock(group_hand_over_->mutex);
  group_hand_over_->hwnd = m_hWnd;
  group_hand_over_->ui_ready = true;
  group_hand_over_->cv.notify_all();
}

void InstallUI::WakeAfterGroupConfig() {
  std::lock_guard<std::mutex> lock(group_hand_over_->mutex);
  // Without a finished fetch, the defaults set in the constructor stay.
  if (group_hand_over_->fetched) group_config_ = group_hand_over_->config;
}

LRESULT InstallUI::HandleCustomMessage(UINT msg, WPARAM wparam, LPARAM lparam, BOOL& handled) {
  if (msg == WM_GROUP_CONFIG_READY) {
    // The fetched group replaces the defaults on the UI thread only.
    WakeAfterGroupConfig();
  }
  bool done_here = false;
  // Every message, the group message included, still goes to the derived window's handler, which
  // decides whether it counts as handled.
  LRESULT r = OnWindowMessage(msg, wparam, lparam, done_here);
  handled = done_here ? TRUE : FALSE;
  return r;
}

LRESULT InstallUI::OnClose(UINT /*msg*/, WPARAM /*wparam*/, LPARAM /*lparam*/, BOOL& handled) {
  // While the lock holds, a close request is swallowed with no report and no confirmation.
  if (close_locked_) {
    handled = TRUE;
    return 0;
  }
  // Once installation is done, the window closes without asking.
  if (done.load()) {
    handled = FALSE;
    return 0;
  }
  ReportParams params;
  ReportClick(current_card_, "close_btn", params);
  if (ConfirmQuit()) {
    // The uninstall on quit happens only when installation is incomplete and the control flag asks
    // for it.
    if (!IsInstalled() && (g_config->ctrl_flags & kCtrlUninstallOnClose) != 0) {
      LOG("on close. try do uninstall");
      Uninstall();
    }
    // A pending app is still handed to the store before stopping.
    if (app_pending_) {
      LaunchMarketInstallApp(false);
      app_pending_ = false;
    }
    Stop();
    handled = FALSE;
    return 0;
  }
  // A cancelled confirmation keeps the window open.
  handled = TRUE;
  return 0;
}

bool InstallUI::ConfirmQuit() {
  std::wstring display = kBrandName;
  // The configured display name appears in the question only with the show-progress flag;
  // otherwise the brand name is used.
  if ((g_config->ctrl_flags & kCtrlShowProgress) != 0) {
    const std::string name = g_config->install_config.display_name.value_or("");
    if (!name.empty()) display = Utf8ToWide(name);
  }
  return ShowMessageBox(m_hWnd, "quit_install_card", current_card_, L"退出安装",
                        L"确定要退出安装" + display + L"程序吗？", group_config_, L"退出", L"取消") == 1;
}

void InstallUI::Stop() {
  if (m_hWnd != nullptr) platform::ShowWindow(m_hWnd, SW_HIDE);
  RemoveContinueInstallTask(g_config->install_json_copy, g_config->continue_task_count, 1);
  // A missing channel id falls back to 2000.
  ReleaseInstallerMutex(g_config->install_config.channel_id.value_or(2000), g_config->install_action,
                        platform::IsProcessElevated());
  InstallWrapper::Stop();
  // The window is hidden first and closed only after the job has stopped; the card's exposure end
  // is reported last.
  if (m_hWnd != nullptr) Close(1);
  EndCurrentCardExposure();
}

void InstallUI::SetCloseLock(bool lock) {
  if (close_btn_ != nullptr) {
    close_btn_->SetVisible(!lock);
    close_btn_->SetEnabled(!lock);
  }
  close_locked_ = lock;
  // The timer starts at most once per window and needs the close button as its owner.
  if (lock && !lock_timer_started_ && close_btn_ != nullptr) {
    std::shared_ptr<InstallImpl> job = GetJob();
    const std::optional<std::size_t> count = job ? job->ComponentCount() : std::nullopt;
    m_pm.SetTimer(close_btn_, kCloseLockTimer, CloseLockIntervalMs(count));
    lock_timer_started_ = true;
  }
}

void InstallUI::Notify(TNotifyUI& msg) {
  OnNotify(msg);
  // The lock is undone on its timer only after the derived window has seen the notification.
  if (msg.sType == platform::kit::DUI_MSGTYPE_TIMER && msg.pSender != nullptr && msg.pSender == close_btn_ &&
      msg.wParam == kCloseLockTimer) {
    close_btn_->SetVisible(true);
    close_btn_->SetEnabled(true);
    close_locked_ = false;
    m_pm.KillTimer(close_btn_, kCloseLockTimer);
  }
  WindowImplBase::Notify(msg);
}

void InstallUI::InitWindow() {
  using namespace platform::kit;
  main_card_ = Find<CVerticalLayoutUI>(L"main_card");
  install_btn_ = Find<CButtonUI>(L"install_btn");
  close_btn_ = Find<CButtonUI>(L"close_btn");
  install_start_card_ = Find<CHorizontalLayoutUI>(L"install_start_card");
  authorize_option_ = Find<COptionUI>(L"authorize_option");
  agreement_label_ = Find<CButtonUI>(L"agreement_label");
  policy_label_ = Find<CButtonUI>(L"policy_label");
  installing_card_ = Find<CVerticalLayoutUI>(L"installing_card");
  installing_precent_label_ = Find<CLabelUI>(L"installing_precent_label");
  installing_progress_ = Find<CProgressUI>(L"installing_progress");
  // With auto_authorize set, the option starts selected and the main button enabled.
  if (g_config->install_config.auto_authorize.value_or(0) != 0 && authorize_option_ != nullptr) {
    authorize_option_->Selected(true, false);
    g_config->authorize_option = true;
    SetMainButtonEnabled(true);
  }
  // A partial installation shows half progress at once.
  if (IsPartiallyInstalled()) {
    if (installing_precent_label_ != nullptr) installing_precent_label_->SetText(L"50.00% 正在下载，请稍候...");
    if (installing_progress_ != nullptr) installing_progress_->SetValue(50);
  }
}

void InstallUI::OnAuthorizeClicked() {
  // The new state is taken as the opposite of what the option reports at click time.
  const bool enabled = authorize_option_ != nullptr && !authorize_option_->IsSelected();
  g_config->authorize_option = enabled;
  SetMainButtonEnabled(enabled);
  ReportParams params{{"setup", enabled ? "enable" : "disable"}};
  ReportClick("install_start_card", "authorize_option", params);
}

void InstallUI::OpenAgreement() {
  ReportParams params;
  ReportClick("install_start_card", "terms_label", params);
  OpenWebPage(kAgreementUrl);
}

void InstallUI::OpenPrivacyPolicy() {
  ReportParams params;
  // The agreement link and the privacy link report the same element name.
  ReportClick("install_start_card", "terms_label", params);
  OpenWebPage(kPrivacyPolicyUrl);
}
