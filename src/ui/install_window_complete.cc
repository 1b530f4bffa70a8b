// The end of a run: completion, the store's device check and its failure,
// the store watcher, the app detail; and the carousel and image choices.
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/file_io.h"
#include "base/folder_reset.h"
#include "base/hex_text.h"
#include "base/logger.h"
#include "base/version_compare.h"
#include "common/data/app_detail.h"
#include "common/env/client_switches.h"
#include "common/env/multi_inst.h"
#include "common/env/own_temp.h"
#include "common/env/registry_mark.h"
#include "common/net/http_request.h"
#include "common/process/process_utils.h"
#include "common/system/module_files.h"
#include "common/system/system_utils.h"
#include "kit/paint_manager_ui.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "src/install/continue_install_task.h"
#include "src/install/install.h"
#include "src/install/self_update.h"
#include "src/shell/installer_state.h"
#include "src/store/report_info.h"
#include "src/store/store_launch.h"
#include "src/ui/install_window.h"
#include "src/ui/window_dialogs.h"

namespace {

// The store's executable name, looked up by process name both when the completion decides whether
// the store is running and in the store watcher's poll.
constexpr wchar_t kStoreProcess[] = L"VeltrisStore.exe";

bool StoreSupportsDeviceCheck() {
  return !IsInstalled() || CompareVersion(MultiInst::Instance().MainVersion(), L"3.0.91.0") >= 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Completion

void InstallWindow::FinishAndClose() {
  // An unset pullup_type counts as 1, so only an explicit 0 skips launching the store; the window
  // stops in either case.
  if (g_config->install_config.pullup_type.value_or(1) != 0) LaunchStoreAfterInstall();
  Stop();
}

// Reports the end and sets the registry mark for install_ui 1, creates the links, then takes one
// of three ends: close at once, the device check through the store, or the store's app install
// with a watcher.
void InstallWindow::InstallComplete() {
  if (g_config->install_ui == 1) {
    SendInstallerState("end_install", g_config->sdk_product);
    RegistryMark(L"pczqx.sdk.mark").Set();
  }
  CreateInstallLinks();
  const std::uint32_t flags = g_config->ctrl_flags;
  // Example: flags lacking kCtrlShowProgress, or no target app, close the window here whatever the
  // env-test flag says.
  if (!HasTargetApp() || (flags & kCtrlShowProgress) == 0) {
    FinishAndClose();
    return;
  }
  const bool check_required = (flags & kCtrlRequestEnvTest) != 0;
  const bool store_checks = StoreSupportsDeviceCheck();
  if (store_checks && check_required) {
    LOG("check env require");
    // The task count caps the continue tasks: a run with count 2 saves a task with count 3, and a
    // run with count 3 saves none.
    if (g_config->continue_task_count < 3) {
      LOG("is ok to auto continue install");
      const bool installed = IsInstalled();
      // The installer's auto start is set only when the store will not start by itself: installed
      // with the switch not 1, or not installed with auto_start_market explicitly 0 (unset counts
      // as 1).
      if ((installed && GetAppStoreAutoStartSwitch() != 1) ||
          (!installed && g_config->install_config.auto_start_market.value_or(1) == 0)) {
        if (!installed && g_config->install_action == 1) {
          // The logon entry starts the launcher, which a download-only run
          // did not install.
          LOG("download only, no installer auto start");
        } else {
          LOG("set veltris installer auto start");
          SetInstallerAutoStart();
        }
      }
      // The saved task holds the next count and the whole install config as JSON text.
      ContinueInstallTask task;
      task.count = g_config->continue_task_count + 1;
      task.installer_param = InstallConfigToJson(g_config->install_config).dump();
      SaveContinueInstallTaskInfo(task);
    }
    // A nonzero result from the process lookup means the store already runs; the readiness check
    // is told so.
    const bool store_running = FindProcessByName(kStoreProcess) != 0;
    StartEnvironmentCheck(store_running);
    const std::string app_id = g_config->install_config.app_id.value_or("");
    // fmt writes the bool as "false"; the app id and the report info JSON are URL-encoded because
    // they sit in the query string.
    const std::string link =
        fmt::format("veltris://client/openDeviceCheck?isSdk={}&source={}&pkgname={}&silent={}&report_info={}", false,
                    "installer", UrlEncode(app_id), 1, UrlEncode(ReportInfoToJson(ReportInfoFromCtrlCode()).dump()));
    // This path returns without setting app_pending_ or starting the store watcher; its outcome
    // comes from the readiness check.
    LaunchMarketEx(link, true);
    return;
  }
  LOG("not do env check. {} {}", store_checks, check_required);
  // The no-check path: app_pending_ is set before the store is asked to install the app, and the
  // watcher starts after.
  app_pending_ = true;
  LaunchMarketInstallApp(check_required);
  StartStoreWatcher();
}

void InstallWindow::StartStoreWatcher() {
  // The watcher only reports to the window through its queue; the window
  // joins it before it goes.
  store_watcher_.Start([this](const std::function<bool(DWORD)>& wait) {
    // The first 5000 ms pass without a look; a wait returning false means a stop was requested,
    // and the thread ends at once.
    if (!wait(5000)) return;
    while (wait(5000)) {
      if (FindProcessByName(kStoreProcess) == 0) {
        // The notice goes through the window's queue, and the thread returns right after, so one
        // watcher run posts at most one store-gone notice.
        NotifyInstallCtrl(NoticeOf(kWindowStoreGone));
        return;
      }
    }
  });
}

// Only the first result of a required check is taken (false); later results, or any result when
// the check was not requested, return true. Example: flag set, two failures arrive: the first
// gives false, the second true.
bool InstallWindow::HandleCheckEnvironmentResult(int code) {
  const bool required = (g_config->ctrl_flags & kCtrlRequestEnvTest) != 0;
  LOG("[check env] result {} is_already_handled {} is_required_check_env {}", code, env_result_handled_, required);
  if (required && !env_result_handled_) {
    // Taking a result removes the saved continue task, so the count saved by the completion does
    // not remain.
    RemoveContinueInstallTask(g_config->install_json_copy, g_config->continue_task_count, 0);
    env_result_handled_ = true;
    if (env_check_thread_) {
      // The stop is asked for here and the thread joined when the window
      // goes: it may be in a store query (up to a second), which the UI
      // thread does not wait for. Its sleeps end at once on the flag.
      env_check_thread_->stop_flag()->Set();
      // After the move env_check_thread_ is empty, so a later StopEnvironmentCheck returns false
      // and touches nothing.
      ending_env_checks_.push_back(std::move(env_check_thread_));
      LOG("check environ thread stoped");
    }
    return false;
  }
  LOG("discard check environment result");
  return true;
}

void InstallWindow::OnCheckEnvironmentFailed(const InstallNotifyInfo& info) {
  if (HandleCheckEnvironmentResult(info.code)) return;
  // The record's own message is the title when present; otherwise the built-in text is used.
  const std::wstring title = info.message ? Utf8ToWide(*info.message) : std::wstring(L"环境检测不支持");
  ShowMessageBox(m_hWnd, "check_env_failed_card", current_card_, title, L"当前设备无法运行软件，期待您再次回来",
                 group_config_, L"取消安装", L"");
  // Uninstalling is limited to a fresh install with kCtrlUninstallOnClose set; the window stops in
  // every case that reaches here.
  if (!IsInstalled() && (g_config->ctrl_flags & kCtrlUninstallOnClose) != 0) {
    LOG("this time is new install. check env user canceled. do uninstall");
    Uninstall();
  }
  Stop();
}

void InstallWindow::FetchAppDetail() {
  LOG("FetchAppDetail start.");
  const std::string app_id = g_config->install_config.app_id.value_or("");
  // rfind at position 0 is a prefix test: ids starting with this prefix fetch no detail.
  if (app_id.rfind("com.pczqxsdk.install.", 0) == 0) {
    LOG("FetchAppDetail return.");
    return;
  }
  std::optional<AppDetail> detail = GetAppDetail(app_id);
  if (!detail) {
    LOG("GetAppDetail failed.");
    return;
  }
  // The fetched name and type replace the config's values as well as the displayed name.
  g_config->install_config.display_name = detail->app_name;
  g_config->install_config.app_type = detail->game_type;
  display_name_ = Utf8ToWide(detail->app_name);
  LOG("FetchAppDetail display_name:{}", detail->app_name);
  // The app id names a file only when it is a plain name.
  if (!IsPlainAppId(app_id)) {
    LOG("FetchAppDetail get icon failed.");
    return;
  }
  const OwnTempFolder temp = OwnTempSubDir(2);
  if (!temp.ok()) {
    LOG("FetchAppDetail get icon failed: {}", temp.cause);
    return;
  }
  // The icon file is named after the app id in the own temp subfolder 2, which is why the
  // plain-name test comes first.
  app_icon_path_ = temp.path + L"\\" + Utf8ToWide(app_id) + L".png";
  HttpResponse response = CurlDownloadFile(detail->downloader_icon, app_icon_path_);
  // A failed or missing download clears the path, and ResolveLogoImage then shows img/sdk_zqx.png
  // instead.
  if (response.Failed() || !FileExists(app_icon_path_)) {
    LOG("FetchAppDetail get icon failed.");
    app_icon_path_.clear();
  }
}

// ---------------------------------------------------------------------------
// Carousel and images

void InstallWindow::StartCarouselDownload() {
  std::shared_ptr<CarouselState> state = carousel_;
  const std::string app_id = g_config->install_config.app_id.value_or("");
  // Example: no app id gives "Veltris"; a plain id "abc" with channel 7 gives the folder
  // "<temp>\7_abc"; an unset channel becomes 0.
  const std::string segment = app_id.empty() ? "Veltris" : (IsPlainAppId(app_id) ? app_id : std::string());
  if (segment.empty()) return;  // no folder for an app id that is no plain name
  const OwnTempFolder temp = OwnTempSubDir(2);
  if (!temp.ok()) {
    LOG("the carousel's pictures are not downloaded, the built-in ones shown: {}", temp.cause);
    return;
  }
  const std::wstring folder =
      temp.path + L"\\" + Utf8ToWide(fmt::format("{}_{}", g_config->install_config.channel_id.value_or(0), segment));
  // The list is copied under the lock so that the thread downloads from its own copy of the URLs.
  std::vector<CarouselImage> images;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    images = state->images;
  }
  // The thread owns a share of the state only; the window reads it under
  // the state's lock.
  std::thread([state, folder, images]() mutable {
    // A folder that cannot be reset leaves every picture built in.
    if (RemoveFolderWithRetries(folder) != ERROR_SUCCESS || CreateFolderTree(folder) != ERROR_SUCCESS) {
      return;
    }
    for (std::size_t i = 0; i < images.size(); ++i) {
      const std::wstring path = folder + L"\\" + Utf8ToWide(fmt::format("carousel_{}.png", i));
      DeleteOwnFile(path);
      bool ok = !CurlDownloadFile(images[i].url, path).Failed();
      if (!ok) ok = !HttpDownloadFile(images[i].url, path).Failed();
      ok = ok && FileExists(path);
      std::lock_guard<std::mutex> lock(state->mutex);
      // The index is checked against the shared list as it is at this moment, since that list is
      // read again under the lock after each download.
      if (i < state->images.size()) {
        state->images[i].local_path = path;
        state->images[i].loaded = ok;
      }
    }
  }).detach();
}

void InstallWindow::ShowFirstCarouselImage() {
  if (display_card_ == nullptr) return;
  std::lock_guard<std::mutex> lock(carousel_->mutex);
  const auto& images = carousel_->images;
  // The downloaded first picture is shown only when every picture loaded; one failure keeps the
  // built-in one.
  const bool all = !images.empty() &&
                   std::all_of(images.begin(), images.end(), [](const CarouselImage& c) { return c.loaded; });
  display_card_->SetBkImage(all ? images[0].local_path : std::wstring(L"img/carousel_0.png"));
}

void InstallWindow::ShowCarouselPage(int index) {
  // A negative index is ignored; the button of the page shown so far is greyed before the new one
  // lights.
  if (index < 0) return;
  if (carousel_btns_[carousel_page_] != nullptr) carousel_btns_[carousel_page_]->SetNormalImage(L"img/carousel_disable_btn.png");
  // The page wraps over four buttons: index 5 shows page 1, which keeps carousel_page_ within 0 to
  // 3 for the button array.
  const int page = index % 4;
  if (carousel_btns_[page] != nullptr) carousel_btns_[page]->SetNormalImage(L"img/carousel_enable_btn.png");
  if (display_card_ != nullptr) {
    std::lock_guard<std::mutex> lock(carousel_->mutex);
    const auto& images = carousel_->images;
    const bool all = !images.empty() &&
                     std::all_of(images.begin(), images.end(), [](const CarouselImage& c) { return c.loaded; });
    // A downloaded picture is used only when all loaded and the page exists in the list; otherwise
    // the built-in img/carousel_<page>.png is shown.
    if (all && static_cast<std::size_t>(page) < images.size()) {
      display_card_->SetBkImage(images[page].local_path);
    } else {
      display_card_->SetBkImage(fmt::format(L"img/carousel_{}.png", page));
    }
  }
  carousel_page_ = page;
}

void InstallWindow::ResolveLogoImage() {
  const std::string app_id = g_config->install_config.app_id.value_or("");
  // The outer resource logo wins when it exists; a missing file falls through to the caller's icon
  // rule below.
  if (g_config->use_outer_resource && !app_id.empty() && IsPlainAppId(app_id)) {
    const std::wstring path = GetInstallerResDir(app_id, "img/app_logo.png");
    LOG("use temp logo. path {}", WideToUtf8(path));
    if (FileExists(path)) {
      LOG("logo exist. use it");
      if (app_label_ != nullptr) app_label_->SetBkImage(path);
      return;
    }
    LOG("warning. logo not exit. ec {}", 0);
  }
  // Without app_from_caller the label keeps the skin's image.
  if (g_config->app_from_caller && app_label_ != nullptr) {
    app_label_->SetBkImage(app_icon_path_.empty() ? std::wstring(L"img/sdk_zqx.png") : app_icon_path_);
  }
}

// The order is: the outer resource file, then the app image inside the resource zip (only for a
// target app not from the SDK), then the default image.
std::wstring InstallWindow::ResolveButtonImage(const std::wstring& app_image, const std::wstring& default_image) {
  const std::string app_id = g_config->install_config.app_id.value_or("");
  if (g_config->use_outer_resource && !app_id.empty() && IsPlainAppId(app_id)) {
    const std::wstring path = GetInstallerResDir(app_id, WideToUtf8(app_image));
    if (FileExists(path)) {
      LOG("use outer resource. {} {}", WideToUtf8(path), WideToUtf8(app_image));
      return path;
    }
  }
  if (HasTargetApp() && !IsFromPczqxSdk()) {
    auto zip = platform::kit::CPaintManagerUI::GetResourceZipHandle();
    if (!zip) {
      LOG("get zip res handle failed");
    } else if (zip->Has(app_image)) {
      LOG("use inner app resource. {}", WideToUtf8(app_image));
      return app_image;
    }
  }
  LOG("use inner default zqx resource. {}", WideToUtf8(default_image));
  return default_image;
}

void InstallWindow::ApplyInstallButtonState(bool enabled) {
  if (install_btn_ == nullptr) return;
  // The images are chosen once (a process has one window).
  if (!button_images_set_) {
    const std::wstring normal = ResolveButtonImage(L"img/main_app_btn_normal.png", L"img/main_btn_normal.png");
    // The hover image falls back to the normal default, and the pushed state reuses the hover
    // image.
    const std::wstring hover = ResolveButtonImage(L"img/main_app_btn_hover.png", L"img/main_btn_normal.png");
    const std::wstring disabled = ResolveButtonImage(L"img/main_app_btn_disable.png", L"img/main_btn_disable.png");
    install_btn_->SetDisabledImage(disabled);
    install_btn_->SetNormalImage(normal);
    install_btn_->SetHotImage(hover);
    install_btn_->SetPushedImage(hover);
    button_images_set_ = true;
  }
  install_btn_->SetEnabled(enabled);
  // Opaque white text, grey text when disabled; these are set again on every call.
  install_btn_->SetTextColor(0xFFFFFFFF);
  install_btn_->SetDisabledTextColor(0xFFA9A9A9);
}

// ---------------------------------------------------------------------------
// The store's readiness check

void InstallWindow::StartEnvironmentCheck(bool store_running) {
  // Any earlier check is stopped and released first, so at most one check is held in
  // env_check_thread_.
  StopEnvironmentCheck();
  env_check_thread_ = std::make_unique<StoreReadinessCheck>();
  // The thread reaches the window only through a weak reference and its
  // queue; the window stops and joins it before it goes.
  std::weak_ptr<IInstallNotify> self = std::static_pointer_cast<IInstallNotify>(weak_from_this().lock());
  env_check_thread_->Start(store_running, self);
}

// Returns false when no check is held; otherwise stops it, releases it and returns true.
bool InstallWindow::StopEnvironmentCheck() {
  if (!env_check_thread_) return false;
  env_check_thread_->Stop();
  env_check_thread_.reset();
  return true;
}
