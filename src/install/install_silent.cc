/*
 * The windowless front end's run: Exec ends at once through the complete notice when the product
 * is installed and no fresh layout is asked, else starts the install thread and waits until an end
 * notice or a stop signals; it then stops the job and makes the links after a successful install.
 */
#include "src/install/install_silent.h"

#include "base/logger.h"
#include "src/config/global_config.h"
#include "src/report/install_report.h"

namespace {

void ReportCommonAction(const std::string& state) { ReportInstallEvent("common_action", {{"state", state}}); }

}  // namespace

InstallSilent::InstallSilent() { InitIpc(); }

InstallSilent::~InstallSilent() { DetachIpc(); }

void InstallSilent::NotifyInstallCtrl(const InstallNotifyInfo& info) { OnInstallCtrl(info); }

void InstallSilent::NotifyAppInstallCtrl(const InstallerAppInstallState& state) { OnAppInstallCtrl(state); }

void InstallSilent::OnAppInstallCtrl(const InstallerAppInstallState& /*state*/) {}

void InstallSilent::OnInstallCtrl(const InstallNotifyInfo& info) {
  switch (info.code) {
    case kStateComplete:
      ReportCommonAction("complete");
      // An absent pullup_type counts as 1; only 0 skips starting the store.
      if (g_config->install_config.pullup_type.value_or(1) != 0) LaunchStoreAfterInstall();
      SignalDone();
      break;
    case kStateError:
    case kStateCancelled: {
      ReportParams params;
      ReportError(params);
      SignalDone();
      break;
    }
    case kEventHandOverFailed:
    case kEventHandedOver:
      SignalDone();
      break;
    default:
      break;
  }
}

// signalled_ is set under mutex_ before the broadcast, so Exec cannot miss the wake; done also
// keeps StartInstallThread from starting a late thread.
void InstallSilent::SignalDone() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done.store(true);
    signalled_ = true;
  }
  cv_.notify_all();
}

void InstallSilent::Stop() {
  InstallWrapper::Stop();
  SignalDone();
}

void InstallSilent::Exec() {
  ReportCommonAction("start");
  if (IsInstalled() && !g_config->lay_out_afresh) {
    NotifyInstallCtrl(NoticeOf(kStateComplete));
    return;
  }
  if (!StartInstallThread()) {
    LOG("no install task to run");
    Stop();
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers a signal that came before the wait began.
    cv_.wait(lock, [this] { return signalled_; });
  }
  Stop();
  // Links only after an install that succeeded, as the window does.
  if (g_config->install_action != 1 && g_config->error_code() == kInstSuccess) CreateInstallLinks();
}
