/*
 * Implements the installer's window: the card flow from the start card through the custom options
 * and the installing card to the completion card, with window sizes, images and exposure reports
 * for each switch. Other threads hand records to the UI thread through a WindowRecordQueue:
 * NotifyInstallCtrl and NotifyAppInstallCtrl post a record, the window message carries only its
 * ticket, and OnWindowMessage takes the record back and dispatches it. WindowThread runs
 * background bodies with an interruptible wait. InitWindow opens the queue and marks the UI ready
 * last, so the group fetch can wake the window only after that.
 */
#include "src/ui/install_window.h"

#include <chrono>

#include "base/logger.h"
#include "common/system/system_info.h"
#include "platform/files.h"
#include "platform/images.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "base/hex_text.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "src/install/app_info_request.h"
#include "src/install/install.h"
#include "src/install/self_update.h"
#include "src/report/window_report.h"
#include "src/ui/window_dialogs.h"

using namespace platform::kit;

namespace {

// Nanoseconds of the steady clock, used to time the start card.
std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------------------
// WindowThread

void WindowThread::Start(std::function<void(const std::function<bool(DWORD)>&)> body) {
  // Any earlier thread is stopped first, so one WindowThread runs at most one body at a time.
  StopAndJoin();
  // Each run gets a new Shared, so a thread detached by StopAndJoin keeps its own stop flag and a
  // later Start cannot clear it.
  shared_ = std::make_shared<Shared>();
  std::shared_ptr<Shared> shared = shared_;
  thread_ = std::thread([shared, body = std::move(body)] {
    auto wait = [shared](DWORD ms) {
      std::unique_lock<std::mutex> lock(shared->mutex);
      shared->cv.wait_until(lock, platform::ScaledDeadline(ms), [&] { return shared->stop; });
      // The wait returns true when the time passed without a stop and false once stopped, so a
      // body keeps looping only while wait(ms) is true.
      return !shared->stop;
    };
    body(wait);
  });
}

void WindowThread::StopAndJoin() {
  if (shared_) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
    shared_->cv.notify_all();
  }
  if (thread_.joinable()) {
    // Called on the thread itself, the thread is detached, because a thread cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

// ---------------------------------------------------------------------------
// Construction

namespace {

std::uint64_t RandomFirstTicket() {
  std::uint32_t seed = 0;
  platform::GenRandom(&seed, sizeof(seed));
  // Tickets start at a random point with the low bit set; a seed of 5 gives 5 × 2^20 + 1 =
  // 5242881.
  return (static_cast<std::uint64_t>(seed) << 20) | 1;
}

}  // namespace

InstallWindow::InstallWindow()
    : carousel_(std::make_shared<CarouselState>()), queue_(std::make_shared<WindowRecordQueue>(RandomFirstTicket())) {
  // With install_mode 1, ShowStartUI goes straight into the install without waiting for the
  // button.
  auto_install_ = g_config->install_config.install_mode.value_or(0) == 1;
  progress_scale_ = (g_config->ctrl_flags & kCtrlShowProgress) != 0 ? 0.18 : 1.0;
  {
    std::lock_guard<std::mutex> lock(carousel_->mutex);
    carousel_->images = g_config->carousel_images;
  }
  StartGroupConfigFetch();
  if (!g_config->carousel_images.empty()) StartCarouselDownload();
  if (g_config->app_from_caller) FetchAppDetail();
  // Last: from here on IPC messages may reach the window.
  InitIpc();
}

InstallWindow::~InstallWindow() {
  // IPC is detached before any thread is stopped, so no new message reaches a window being
  // destroyed.
  DetachIpc();
  store_watcher_.StopAndJoin();
  StopEnvironmentCheck();
  ending_env_checks_.clear();
  // A request under way ends within its own time-outs; its result finds the
  // queue without a window and is dropped.
  if (refresh_thread_.joinable()) refresh_thread_.join();
}

// ---------------------------------------------------------------------------
// The queue between other threads and the UI thread

std::size_t InstallWindow::QueuedRecords() { return queue_->size(); }

// Callable from any thread; only the UI thread takes the record back when the message arrives.
void InstallWindow::NotifyInstallCtrl(const InstallNotifyInfo& info) { queue_->Post(WM_INSTALL_NOTIFY, info); }

void InstallWindow::NotifyAppInstallCtrl(const InstallerAppInstallState& state) {
  queue_->Post(WM_APP_INSTALL_NOTIFY, state);
}

void InstallWindow::OnFinalMessage(HWND) {
  window_handle_.store(nullptr);
  queue_->Close();
}

LRESULT InstallWindow::OnWindowMessage(UINT msg, WPARAM wparam, LPARAM /*lparam*/, bool& handled) {
  switch (msg) {
    case WM_INSTALL_NOTIFY: {
      handled = true;
      // A message whose ticket yields no record does nothing.
      if (auto record = queue_->Take(msg, wparam)) OnInstallCtrl(std::get<InstallNotifyInfo>(*record));
      return 0;
    }
    case WM_APP_INSTALL_NOTIFY: {
      handled = true;
      if (auto record = queue_->Take(msg, wparam)) OnAppInstallCtrl(std::get<InstallerAppInstallState>(*record));
      return 0;
    }
    case WM_FREE_SPACE_REFRESHED: {
      handled = true;
      if (auto record = queue_->Take(msg, wparam)) OnFreeSpaceRefreshed(std::get<FreeSpaceRefresh>(std::move(*record)));
      return 0;
    }
    // The group was already copied in InstallUI::HandleCustomMessage; here the message is only
    // marked handled.
    case WM_GROUP_CONFIG_READY:
      handled = true;
      return 0;
    // A parent installer receives this from the child it launched (see Exec); the job is told, and
    // the stop is delayed by kHandOverDelayMs.
    case WM_CHILD_INSTALLER_READY: {
      handled = true;
      LOG("recieve child installer msg. delay exit");
      if (std::shared_ptr<InstallImpl> job = GetJob()) job->NotifyChildInstallerReady();
      // The second before the stop passes on a timer, not in a sleep: the
      // window keeps answering meanwhile.
      // The job's notice of the hand-over (code 14) waits for it too.
      if (main_card_ != nullptr && m_pm.SetTimer(main_card_, kHandOverTimer, kHandOverDelayMs)) {
        hand_over_pending_ = true;
      } else {
        // Without a timer, the delay falls back to a blocking sleep followed by an immediate stop.
        platform::Sleep(kHandOverDelayMs);
        Stop();
      }
      return 0;
    }
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Exec and InitWindow

void InstallWindow::Exec() {
  const DWORD style = 0x86C80000;
  HWND hwnd = nullptr;
  // The client size is fixed at 664 × 480; an explicit position needs both coordinates, and
  // otherwise the window is centred.
  if (g_config->window_top && g_config->window_left) {
    LOG("specify window pos {} {}", *g_config->window_left, *g_config->window_top);
    hwnd = Create(nullptr, display_name_.c_str(), style, 0, *g_config->window_left, *g_config->window_top, 664, 480);
  } else {
    hwnd = Create(nullptr, display_name_.c_str(), style, 0, CW_USEDEFAULT, CW_USEDEFAULT, 664, 480);
    if (hwnd != nullptr) CenterWindow();
  }
  if (hwnd == nullptr) {
    LOG("create install window failed. error {}", platform::GetLastError());
    // Only the job is stopped, since there is no window to hide or close.
    InstallWrapper::Stop();
    return;
  }
  SetIcon(101);
  // For install_ui 1 with app type 2 or 3, the button's action word changes from the install word
  // to the run word.
  if (g_config->install_ui == 1) {
    const std::int32_t type = g_config->install_config.app_type.value_or(0);
    if (type == 2 || type == 3) action_word_ = L"运行";
  }
  // With nothing to install (no target app, fully installed, no lay-out afresh), the window
  // finishes and closes instead of showing the start card.
  if (!HasTargetApp() && IsInstalled() && IsFullyInstalled() && !g_config->lay_out_afresh) {
    LOG("veltris already install");
    FinishAndClose();
  } else {
    ShowStartUI();
    LOG("disable self update {} parent installer window handle {}", g_config->disable_self_update,
        g_config->parent_installer_window);
    // A child installer with self update disabled tells its parent window it is ready; the
    // parent's handle comes from the configuration as an integer.
    if (g_config->disable_self_update && g_config->parent_installer_window != 0) {
      HWND parent = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(g_config->parent_installer_window));
      const BOOL posted = platform::PostMessageW(parent, WM_CHILD_INSTALLER_READY, 0, 0);
      LOG("do send msg. result {} error {}", posted, posted ? 0u : platform::GetLastError());
    }
  }
  // The modal loop runs only while the handle still names a window, which FinishAndClose may have
  // ended.
  if (platform::IsWindow(hwnd)) {
    BringWindowToForeground(hwnd);
    ShowModal();
  }
}

void InstallWindow::InitWindow() {
  // The handle and the queue's target are set before the base looks up controls.
  window_handle_.store(m_hWnd);
  queue_->Open(m_hWnd);
  InstallUI::InitWindow();
  display_card_ = F<CVerticalLayoutUI>(L"display_card");
  mini_btn_ = F<CButtonUI>(L"mini_btn");
  main_display_card_ = F<CVerticalLayoutUI>(L"main_display_card");
  main_logo_card_ = F<CHorizontalLayoutUI>(L"main_logo_card");
  if (auto* c = F<CLabelUI>(L"title_tag_label")) c->SetVisible(false);
  if (auto* c = F<CLabelUI>(L"main_logo_tag_label")) c->SetVisible(false);
  app_logo_card_ = F<CVerticalLayoutUI>(L"app_logo_card");
  app_label_ = F<CLabelUI>(L"app_label");
  app_install_name_label_ = F<CLabelUI>(L"app_install_name_label");
  app_install_tips_label_ = F<CLabelUI>(L"app_install_tips_label");
  installing_display_card_ = F<CVerticalLayoutUI>(L"installing_display_card");
  // The four carousel buttons are named carousel_0_btn to carousel_3_btn.
  for (int i = 0; i < 4; ++i) {
    carousel_btns_[i] = F<CButtonUI>((L"carousel_" + std::to_wstring(i) + L"_btn").c_str());
  }
  expand_btn_ = F<CButtonUI>(L"expand_btn");
  expand_label_ = F<CButtonUI>(L"expand_label");
  custom_install_card_ = F<CVerticalLayoutUI>(L"custom_install_card");
  browse_label_ = F<CLabelUI>(L"browse_label");
  browse_layout_ = F<CHorizontalLayoutUI>(L"browse_layout");
  install_path_edit_ = F<CEditUI>(L"install_path_edit");
  browse_btn_ = F<CButtonUI>(L"browse_btn");
  start_menu_option_ = F<COptionUI>(L"start_menu_option");
  desktop_link_option_ = F<COptionUI>(L"desktop_link_option");
  auto_start_option_ = F<COptionUI>(L"auto_start_option");
  options_panel_ = F<CHorizontalLayoutUI>(L"options_panel");
  if (auto* c = F<CButtonUI>(L"feedback_label")) feedback_label_text_ = c->GetText();
  install_complete_card_ = F<CVerticalLayoutUI>(L"install_complete_card");
  complete_btn_ = F<CButtonUI>(L"complete_btn");
  installing_brand_hint_ = F<CLabelUI>(L"installing_brand_hint");
  need_space_label_ = F<CLabelUI>(L"need_space_label");
  left_space_label_ = F<CLabelUI>(L"left_space_label");
  space_info_layout_ = F<CHorizontalLayoutUI>(L"space_info_layout");
  disk_label_ = F<CLabelUI>(L"disk_label");
  if (mini_btn_ != nullptr) mini_btn_->SetPadding(RECT{340, 16, 0, 0});

  chosen_path_ = g_config->install_dir();
  if (install_path_edit_ != nullptr) install_path_edit_->SetText(chosen_path_);
  const InstallConfig& config = g_config->install_config;
  // Each option is selected unless the configuration sets its value to 0; a missing value counts
  // as 1.
  if (start_menu_option_ != nullptr) start_menu_option_->Selected(config.create_start_menu_link.value_or(1) != 0, false);
  if (desktop_link_option_ != nullptr) desktop_link_option_->Selected(config.create_desktop_link.value_or(1) != 0, false);
  if (auto_start_option_ != nullptr) auto_start_option_->Selected(config.auto_start_market.value_or(1) != 0, false);

  ResolveLogoImage();
  if (installing_brand_hint_ != nullptr) {
    // The brand hint depends only on whether the native architecture query returns 12.
    installing_brand_hint_->SetText(GetNativeArchitecture(true) == 12
                                        ? L"墨岚灵枢引擎｜Powered by Snapdragon® X Series"
                                        : L"墨岚灵枢引擎｜Powered by Intel® Bridge Technology and Celadon");
  }
  UpdateSpaceLabels();
  SetDiskLabel(GetDirectoryDiskInfo(chosen_path_));
  // This comes last, after every control and label is set, so the group fetch may now post its
  // message.
  MarkUiReady();
}

// ---------------------------------------------------------------------------
// Notifications

void InstallWindow::OnNotify(TNotifyUI& msg) {
  if (msg.pSender == nullptr) return;
  const std::wstring name = msg.pSender->GetName();
  if (msg.sType == DUI_MSGTYPE_CLICK) {
    if (name == L"close_btn") {
      Close(1);
    } else if (name == L"mini_btn") {
      ReportParams params;
      ReportClick(current_card_, "mini_btn", params);
      SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    } else if (name == L"install_btn") {
      // The button is disabled before starting, so another click cannot start the install again.
      if (install_btn_ != nullptr) install_btn_->SetEnabled(false);
      StartInstall();
    } else if (name == L"agreement_label") {
      OpenAgreement();
    } else if (name == L"policy_label") {
      OpenPrivacyPolicy();
    } else if (name == L"expand_btn" || name == L"expand_label") {
      ReportParams params;
      ReportClick("install_start_card", "expand_btn", params);
      // From any card other than the start card this asks for the start card, but SwitchCard knows
      // only the pair from the custom card, so on the installing card the click changes nothing.
      if (current_card_ == "install_start_card") {
        SwitchCard(current_card_, "custom_install_card", false);
      } else {
        SwitchCard(current_card_, "install_start_card", false);
      }
    } else if (name == L"browse_btn") {
      OnClickButtonBrowse();
    } else if (name == L"complete_btn") {
      ReportParams params;
      ReportLegacyClick("install_complete_card", "complete_btn", legacy_completion_, params);
      FinishAndClose();
    } else if (name == L"authorize_option") {
      OnAuthorizeClicked();
    } else if (name.rfind(L"carousel_", 0) == 0 && name.size() == 14 && name.substr(10) == L"_btn" &&
               name[9] >= L'0' && name[9] <= L'3') {
      // Only names of the form carousel_N_btn with N from 0 to 3 match: 14 characters with the
      // digit at index 9, so carousel_2_btn shows page 2.
      ShowCarouselPage(name[9] - L'0');
    } else if (name == L"start_menu_option") {
      OnStartMenuOptionClicked();
    } else if (name == L"desktop_link_option") {
      OnDesktopLinkOptionClicked();
    } else if (name == L"auto_start_option") {
      OnAutoStartOptionClicked();
    } else if (name == L"feedback_icon" || name == L"feedback_label") {
      // The feedback card runs modally over the current card before the click is reported.
      ShowFeedbackCard(m_hWnd, current_card_, group_config_);
      ReportParams params;
      ReportClick("installing_card", WideToUtf8(name), params);
    }
    return;
  }
  if (msg.sType == DUI_MSGTYPE_TIMER) {
    if (msg.wParam == kCarouselTimer && msg.pSender == installing_card_) {
      // Each tick of the carousel timer shows the next page.
      ShowCarouselPage(carousel_page_ + 1);
    } else if (msg.wParam == kFreeSpaceTimer && msg.pSender == left_space_label_) {
      RefreshFreeSpace();
    } else if (msg.wParam == kHandOverTimer && msg.pSender == main_card_) {
      m_pm.KillTimer(main_card_, kHandOverTimer);
      hand_over_pending_ = false;
      // The hand-over delay has passed, so the stop follows now.
      Stop();
    }
  }
}

void InstallWindow::OnAuthorizeClicked() {
  // Unlike the base version, this goes through UpdateInstallButton, so the free-space rule
  // applies.
  const bool enabled = authorize_option_ != nullptr && !authorize_option_->IsSelected();
  g_config->authorize_option = enabled;
  UpdateInstallButton(enabled);
  ReportParams params{{"setup", enabled ? "enable" : "disable"}};
  ReportClick("install_start_card", "authorize_option", params);
}

void InstallWindow::UpdateInstallButton(bool enabled) {
  const std::string app_id = g_config->install_config.app_id.value_or("");
  // For these two app ids, the main button also needs enough free space.
  if (app_id == "com.morvane.desko.vqlb.kresta" || app_id == "com.morvane.desko.vqlb.kresta.plenk_client") {
    SetMainButtonEnabled(enabled && space_enough_);
  } else {
    SetMainButtonEnabled(enabled);
  }
}

void InstallWindow::SetMainButtonEnabled(bool enabled) {
  // Only the start and custom cards use the install button. On the completion card the button
  // images depend on HasTargetApp and IsFromPczqxSdk, and other cards are left as they are.
  if (current_card_ == "install_start_card" || current_card_ == "custom_install_card") {
    ApplyInstallButtonState(enabled);
    if (HasTargetApp() && !IsFromPczqxSdk() && install_btn_ != nullptr) install_btn_->SetTextPadding(RECT{25, 0, 0, 0});
  } else if (current_card_ == "install_complete_card" && complete_btn_ != nullptr) {
    if (!HasTargetApp() || IsFromPczqxSdk()) {
      complete_btn_->SetNormalImage(L"img/main_btn_normal.png");
      complete_btn_->SetHotImage(L"img/main_btn_hover.png");
      complete_btn_->SetPushedImage(L"img/main_btn_hover.png");
    } else {
      complete_btn_->SetNormalImage(L"img/main_app_btn_normal.png");
      complete_btn_->SetHotImage(L"img/main_app_btn_hover.png");
      complete_btn_->SetPushedImage(L"img/main_app_btn_hover.png");
      complete_btn_->SetTextPadding(RECT{25, 0, 0, 0});
      // The completion button's text changes only with the show-progress flag.
      if ((g_config->ctrl_flags & kCtrlShowProgress) != 0) complete_btn_->SetText(L"立即打开");
    }
  }
}

// ---------------------------------------------------------------------------
// Cards

void InstallWindow::EndCurrentCardExposure() { ReportCardExposure(ReportCard{current_card_, current_card_flag_}); }

void InstallWindow::SwitchCard(const std::string& from, const std::string& to, bool flag) {
  // Switching to the same card does nothing, and a pair not listed below returns without changing
  // current_card_.
  if (from == to) return;
  const bool half = IsPartiallyInstalled();
  const int less = half ? 52 : 0;
  // Both ways into the installing card share this step: it hides the start views, shows the
  // installing views and starts the carousel timer.
  auto to_installing = [&] {
    if (main_display_card_ != nullptr) main_display_card_->SetVisible(false);
    if (install_start_card_ != nullptr) install_start_card_->SetVisible(false);
    if (installing_display_card_ != nullptr) installing_display_card_->SetVisible(true);
    if (installing_card_ != nullptr) installing_card_->SetVisible(true);
    ShowFirstCarouselImage();
    if (installing_card_ != nullptr) m_pm.SetTimer(installing_card_, kCarouselTimer, kCarouselIntervalMs);
  };
  if (from == "install_start_card" && to == "custom_install_card") {
    if (half) {
      if (browse_label_ != nullptr) browse_label_->SetVisible(false);
      if (browse_layout_ != nullptr) browse_layout_->SetVisible(false);
    }
    // Example: with a space requirement, a partial install and the engine flag, the height is 596
    // - 52 - 16 = 528.
    int height = (g_config->disk_space_required != 0 ? 596 : 580) - less;
    if ((g_config->ctrl_flags & kCtrlRelateEngine) != 0) {
      if (options_panel_ != nullptr) options_panel_->SetVisible(false);
      height -= 16;
    }
    ResizeClient(664, height);
    if (main_card_ != nullptr) main_card_->SetBkImage(L"img/bkg_custom_install.png");
    if (expand_btn_ != nullptr) {
      expand_btn_->SetNormalImage(L"img/expand_up_btn_normal.png");
      expand_btn_->SetHotImage(L"img/expand_up_btn_hover.png");
      expand_btn_->SetPushedImage(L"img/expand_up_btn_hover.png");
    }
    if (custom_install_card_ != nullptr) custom_install_card_->SetVisible(true);
    ReportCustomInstallCard(true);
  } else if (from == "custom_install_card" && to == "install_start_card") {
    ResizeClient(664, 480);
    if (main_card_ != nullptr) main_card_->SetBkImage(L"img/bkg_main.png");
    if (expand_btn_ != nullptr) {
      expand_btn_->SetNormalImage(L"img/expand_down_btn_normal.png");
      expand_btn_->SetHotImage(L"img/expand_down_btn_hover.png");
      expand_btn_->SetPushedImage(L"img/expand_down_btn_hover.png");
    }
    if (install_start_card_ != nullptr) install_start_card_->SetVisible(true);
    if (custom_install_card_ != nullptr) custom_install_card_->SetVisible(false);
    ReportCustomInstallCard(false);
  } else if (from == "install_start_card" && to == "installing_card") {
    to_installing();
    ReportInstallStartCard(false, flag);
    ReportInstallingCard(true);
  } else if (from == "custom_install_card" && to == "installing_card") {
    ResizeClient(664, 480);
    if (main_card_ != nullptr) main_card_->SetBkImage(L"img/bkg_main.png");
    if (custom_install_card_ != nullptr) custom_install_card_->SetVisible(false);
    to_installing();
    ReportCustomInstallCard(false);
    ReportInstallStartCard(false, flag);
    ReportInstallingCard(true);
  } else if (from == "installing_card" && to == "install_complete_card") {
    if (installing_card_ != nullptr) m_pm.KillTimer(installing_card_, kCarouselTimer);
    ReportInstallingCard(false);
    // current_card_ is set here because the legacy path returns before the common assignment at
    // the end.
    current_card_ = "install_complete_card";
    current_card_flag_ = legacy_completion_;
    ReportInstallCompleteCard(true, legacy_completion_);
    CreateInstallLinks();
    if (legacy_completion_) {
      // A missing pullup_type counts as 1, so the store is launched unless it is 0.
      if (g_config->install_config.pullup_type.value_or(1) != 0) LaunchStoreAfterInstall();
      Stop();
      return;
    }
  } else {
    return;
  }
  // Every listed pair except the legacy completion reaches this point, and the card flag is reset
  // to false.
  current_card_ = to;
  current_card_flag_ = false;
}

void InstallWindow::ShowStartUI() {
  current_card_ = "install_start_card";
  current_card_flag_ = auto_install_;
  ReportInstallStartCard(true, auto_install_);
  // The start card's exposure is reported and timed before any auto install moves on.
  card_start_time_ = SteadyNs();
  if (g_config->use_outer_resource && HasTargetApp()) {
    const std::string app_id = g_config->install_config.app_id.value_or("");
    // The app id names a folder only when it is a plain name.
    const std::wstring icon_path = IsPlainAppId(app_id) ? GetInstallerResDir(app_id, "app.ico") : std::wstring();
    // The outer icon is loaded, shared, from the app's resource folder; a failed load only logs.
    HANDLE icon = icon_path.empty() ? nullptr
                                    : platform::LoadImageW(nullptr, icon_path.c_str(), IMAGE_ICON, 0, 0,
                                                           LR_LOADFROMFILE | LR_DEFAULTSIZE | LR_SHARED);
    if (icon != nullptr) {
      LOG("try set outer icon");
      SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
      SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    } else {
      LOG("try load outer icon failed");
    }
  }
  // Auto install or pending continue tasks go straight to StartInstall, skipping the logo, expand
  // and button setup below.
  if (auto_install_ || g_config->continue_task_count > 0) {
    StartInstall();
    return;
  }
  UpdateLogoCard("install_start_card");
  // An existing installation offers no custom options, so the expand controls are hidden.
  if (IsInstalled()) {
    if (expand_label_ != nullptr) expand_label_->SetVisible(false);
    if (expand_btn_ != nullptr) expand_btn_->SetVisible(false);
  }
  // The main button follows the authorize option's current selection.
  UpdateInstallButton(authorize_option_ != nullptr && authorize_option_->IsSelected());
  if (install_start_card_ != nullptr) install_start_card_->SetVisible(true);
  if (custom_install_card_ != nullptr) custom_install_card_->SetVisible(false);
}

void InstallWindow::UpdateLogoCard(const std::string& card) {
  // Without a target app the product logo shows; with one, the app's name shows along with a tip
  // built from the display name.
  if (!HasTargetApp()) {
    if (main_logo_card_ != nullptr) main_logo_card_->SetVisible(true);
    if (app_logo_card_ != nullptr) app_logo_card_->SetVisible(false);
    return;
  }
  if (main_logo_card_ != nullptr) main_logo_card_->SetVisible(false);
  if (app_logo_card_ != nullptr) app_logo_card_->SetVisible(true);
  if (app_install_name_label_ != nullptr) app_install_name_label_->SetText(display_name_);
  if (app_install_tips_label_ != nullptr) {
    // The completion card's tip differs only with the show-progress flag.
    if (card == "install_complete_card" && (g_config->ctrl_flags & kCtrlShowProgress) != 0) {
      app_install_tips_label_->SetText(L"点击立即打开，自动为您打开" + display_name_);
    } else {
      app_install_tips_label_->SetText(L"安装墨岚舟匣，在电脑端使用" + display_name_);
    }
  }
}
