// The installing card: job states and events, and the store's install of
// the target app, shown as text and bar on the UI thread.
#include <cmath>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/logger.h"
#include "common/env/registry_mark.h"
#include "base/hex_text.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "src/report/install_report.h"
#include "src/shell/installer_state.h"
#include "src/store/store_launch.h"
#include "src/ui/install_window.h"
#include "src/ui/window_dialogs.h"

namespace {

constexpr const wchar_t* kComponentNames[] = {
    L"Other", L"舟匣组件", L"虚拟化组件", L"Android子系统", L"鸿笺小程序组件", L"云游戏组件", L"Vexo小程序组件",
    L"",      L"",        L"",          L"",              L"",             L"岱引擎",      L"AI知识库",
    L"Orvil"};
constexpr std::int32_t kComponentNameCount = 15;

bool KnownComponentType(std::optional<std::int32_t> type) {
  // A missing type counts as 1, the same default ComponentName uses to index the table.
  const std::int32_t t = type.value_or(1);
  return t >= 0 && t < kComponentNameCount;
}

std::wstring DownloadText(double value, const std::wstring& name) {
  return fmt::format(L"{:.2f}% 正在下载{}，请稍候...", value, name);
}

}  // namespace

std::wstring ComponentName(std::optional<std::int32_t> type) {
  // Types 0 to 14 index the table. Types 7 to 11 give an empty name, and anything else also gives
  // "".
  if (!KnownComponentType(type)) return L"";
  return kComponentNames[type.value_or(1)];
}

std::optional<double> ParseProgressFraction(const std::string& text) {
  // Only digits with at most one dot are accepted: no sign, no exponent, no spaces. "0.75" gives
  // 0.75 and ".5" gives 0.5, while "1e-1" and "-0.1" give nothing.
  if (text.empty() || text.size() > 32) return std::nullopt;
  bool point = false;
  bool digit = false;
  for (char c : text) {
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  double value = 0;
  try {
    std::size_t used = 0;
    value = std::stod(text, &used);
    // Any text that stod does not consume fully is refused; the catch turns a range error into no
    // value.
    if (used != text.size()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Values above 1 are refused, so "1.5" yields nothing while "1." yields 1.0.
  if (!(value >= 0.0 && value <= 1.0)) return std::nullopt;
  return value;
}

void InstallWindow::OnInstallCtrl(const InstallNotifyInfo& info) {
  switch (info.code) {
    case kStateDownloading: {
      // A percent outside 0..100 or an unknown component type is no
      // progress: it changes nothing.
      const double percent = info.percent.value_or(0.0);
      if (!std::isfinite(percent) || percent < 0.0 || percent > 100.0) return;
      if (!KnownComponentType(info.component_type)) return;
      // The component download fills only the first progress_scale_ of the bar: 50% with a scale
      // of 0.6 shows "30.00%" and sets the bar to 30.
      const double value = percent * progress_scale_;
      if (installing_precent_label_ != nullptr) {
        installing_precent_label_->SetText(DownloadText(value, ComponentName(info.component_type)));
      }
      if (installing_progress_ != nullptr) installing_progress_->SetValue(static_cast<int>(value));
      break;
    }
    case kStateInstallStart:
      SetCloseLock(true);
      break;
    case kStateInstalling: {
      if (!KnownComponentType(info.component_type)) return;
      if (installing_precent_label_ != nullptr) {
        installing_precent_label_->SetText(fmt::format(L"正在{}{}，请稍候...", action_word_,
                                                       ComponentName(info.component_type)));
      }
      LOG("set progress {} {} {}", info.component_type.value_or(1), progress_scale_, progress_scale_ * 100);
      // The component install jumps the bar to the end of its share, for example to 60 with a
      // scale of 0.6; the store's app fills the rest.
      if (installing_progress_ != nullptr) installing_progress_->SetValue(static_cast<int>(progress_scale_ * 100));
      break;
    }
    case kStateInstalled:
    case kStateComplete:
      if (close_btn_ != nullptr) {
        close_btn_->SetVisible(true);
        close_btn_->SetEnabled(true);
      }
      close_locked_ = false;
      // Both states unlock the close button, but only completion goes on to InstallComplete.
      if (info.code == kStateComplete) InstallComplete();
      break;
    case kEventEnvCheckSucceeded:
      if (!HandleCheckEnvironmentResult(info.code)) {
        // Set before the store launch so that the store's later stop messages are acted on and not
        // ignored.
        app_pending_ = true;
        LaunchMarketInstallApp(false);
        StartStoreWatcher();
      }
      break;
    case kEventEnvCheckCancelled:
      if (!HandleCheckEnvironmentResult(info.code)) {
        if (IsInstalled()) {
          ShowMessageBox(m_hWnd, "check_env_cancel_card", current_card_, L"已为你取消安装", L"期待您再次回来",
                         group_config_, L"完成", L"");
        } else if ((g_config->ctrl_flags & kCtrlUninstallOnClose) != 0) {
          Uninstall();
        }
        // A cancelled check stops the window whether or not the message or the uninstall ran.
        Stop();
      }
      break;
    case kEventStoreCheckGaveUp:
    case kEventEnvCheckFailed:
      OnCheckEnvironmentFailed(info);
      break;
    case kEventHandOverFailed: {
      const bool sdk = g_config->sdk_product == "Tolvern";
      // This message has no owner window and names "none_card" as the card it comes from.
      ShowMessageBox(nullptr, "existing_install_card", "none_card", sdk ? L"提示" : L"下载提示",
                     sdk ? L"检测到舟匣引擎已在运行中，请稍候" : L"检测到有另一安装进程运行中。", DefaultGroupConfig(),
                     L"确认", L"");
      Stop();
      break;
    }
    case kEventHandedOver:
      // A child installer's own notice stops the window after its second.
      if (!hand_over_pending_) Stop();
      break;
    case kWindowStoreGone:
      SwitchCard(current_card_, "install_complete_card", false);
      break;
    case kStateError:
    case kStateCancelled:
      ShowInstallFailure();
      break;
    default:
      break;
  }
}

void InstallWindow::ShowInstallFailure() {
  if (close_btn_ != nullptr) {
    close_btn_->SetVisible(true);
    close_btn_->SetEnabled(true);
  }
  close_locked_ = false;
  const std::int32_t code = g_config->error_code();
  const std::shared_ptr<InstallImpl> job = GetJob();
  std::wstring text = L"安装失败，请重试";
  // The order decides the text: the SDK text comes first, then a folder failure, then the three
  // network codes, and otherwise the generic text.
  if (g_config->install_ui == 1) {
    // The SDK caller's window shows this one text, whatever the error.
    text = L"安装失败，请重新尝试下载";
  } else if (job && job->InstallFolderFailed()) {
    // A folder of the install that could not be made ready is no network
    // failure, also in a download-only run (code 2): it reads as an install
    // that failed. One behind a user's link names the link, so the user can
    // pick another folder or undo it.
    const ErrorRecord record = g_config->error_record();
    // A folder users could change takes precedence over a link. With neither, the generic failure
    // text stays.
    if (const std::wstring open = job->OpenWayFolder(); !open.empty()) {
      // One below a folder users could rename names that folder.
      text = fmt::format(L"安装目录位于可被其他程序改名或删除的文件夹 {} 之下，请选择其他目录", open);
    } else if (!record.error_messages[1].empty()) {
      text = fmt::format(L"安装目录位于链接 {} 之后，请选择其他目录", Utf8ToWide(record.error_messages[1]));
    }
  } else if (code == kInstRequestFailed || code == kInstDownloadFailed || code == kInstResponseInvalid) {
    text = L"网络下载失败，请检查网络后重新安装";
  }
  if (installing_precent_label_ != nullptr) {
    installing_precent_label_->SetText(text);
    installing_precent_label_->SetTextColor(0xFFFF0055);
  }
  ReportParams params;
  // The error is reported on every failure path, before any uninstall.
  ReportError(params);
  if ((g_config->ctrl_flags & kCtrlUninstallOnClose) != 0) {
    ShowMessageBox(m_hWnd, "install_failed_card", current_card_, display_name_ + L"安装失败", L"请重新安装",
                   group_config_, L"取消安装", L"");
    Uninstall();
    Stop();
  }
}

void InstallWindow::OnAppInstallCtrl(const InstallerAppInstallState& state) {
  // States for other apps are dropped, as are all states when no app id is configured and the
  // state's own id is not empty.
  if (state.app_id != g_config->install_config.app_id.value_or("")) return;
  // The name appears in the texts only while the engine is being installed; otherwise it is left
  // empty.
  const std::wstring name = state.is_installing_engine ? display_name_ : std::wstring();
  const std::string& s = state.state;
  if (s == "app_downloading") {
    // A progress that is no decimal fraction from 0 to 1 changes nothing.
    const std::optional<double> p = ParseProgressFraction(state.progress);
    if (!p) {
      LOG("app progress ignored: {}", state.progress.substr(0, 64));
      return;
    }
    app_pending_ = true;
    // Past 90% the close button is locked; at or below that it is shown and enabled again.
    if (*p > 0.9) {
      SetCloseLock(true);
    } else {
      if (close_btn_ != nullptr) {
        close_btn_->SetVisible(true);
        close_btn_->SetEnabled(true);
      }
      close_locked_ = false;
    }
    // The store's download fills the share of the bar left after the components: with a scale of
    // 0.6 and p of 0.5, the value is 0.4 times 50 plus 60, giving 80.
    const double value = (1.0 - progress_scale_) * *p * 100.0 + progress_scale_ * 100.0;
    if (installing_precent_label_ != nullptr) installing_precent_label_->SetText(DownloadText(value, name));
    if (installing_progress_ != nullptr) installing_progress_->SetValue(static_cast<int>(value));
  } else if (s == "app_download_complete") {
    SetCloseLock(true);
    if (installing_precent_label_ != nullptr) {
      installing_precent_label_->SetText(g_config->install_config.app_type.value_or(0) == 1
                                             ? std::wstring(L"正在启动虚拟化组件，请稍候...")
                                             : DownloadText(100.0, name));
    }
    app_pending_ = true;
    // Only in the SDK UI, for the TelvApp engine, does the download's end finish the run here: the
    // bar is filled, end_install is sent, the mark is set and the links are made.
    if (g_config->install_ui == 1 && state.engine_name.value_or("") == "TelvApp") {
      if (installing_progress_ != nullptr) installing_progress_->SetValue(100);
      SendInstallerState("end_install", g_config->sdk_product);
      RegistryMark(L"pczqx.sdk.mark").Set();
      CreateInstallLinks();
    }
  } else if (s == "app_download_error" || s == "app_install_error") {
    SetCloseLock(false);
    LOG("app install error. state: {}", s);
    app_pending_ = false;
    if ((g_config->ctrl_flags & kCtrlUninstallOnClose) != 0) {
      ShowMessageBox(m_hWnd, "install_app_failed_card", current_card_, display_name_ + L"安装失败",
                     fmt::format(L"请重新安装，错误码{}", state.app_error_code.value_or(0)), group_config_,
                     L"取消安装", L"");
      Uninstall();
      Stop();
    } else {
      SwitchCard(current_card_, "install_complete_card", false);
    }
  } else if (s == "app_install_start" || s == "app_installing") {
    SetCloseLock(true);
    app_pending_ = true;
    LOG("app install state: {}, set progress max", s);
    if (installing_precent_label_ != nullptr) {
      installing_precent_label_->SetText(fmt::format(L"正在{}{}，请稍候...", action_word_, name));
    }
    if (installing_progress_ != nullptr) installing_progress_->SetValue(100);
  } else if (s == "app_install_complete") {
    SetCloseLock(false);
    app_pending_ = false;
    LOG("app install complete");
    FinishAndClose();
  } else if (s == "app_download_pause" || s == "app_download_removed" || s == "veltris_store_exit") {
    // These stops close the window only after the store's install has begun; earlier they are
    // logged and ignored.
    if (app_pending_) {
      SetCloseLock(false);
      app_pending_ = false;
      LOG("error happended. close. {}", s);
      Close(1);
    } else {
      LOG("not start install yet. ignore app ctrl msg state {}", s);
    }
  }
}
