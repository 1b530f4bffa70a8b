#include "src/install/install_wrapper.h"

#include "base/logger.h"
#include "common/env/product_settings.h"
#include "common/env/registry_mark.h"
#include "src/config/global_config.h"
#include "src/report/install_report.h"
#include "src/shell/shortcut.h"
#include "src/store/store_launch.h"

InstallWrapper::~InstallWrapper() {
  DetachIpc();
  bool joinable = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    joinable = install_thread_.joinable();
  }
  if (joinable) InstallWrapper::Stop();
}

void InstallWrapper::SetJob(std::shared_ptr<InstallImpl> new_job) {
  std::lock_guard<std::mutex> lock(mutex_);
  job_ = std::move(new_job);
}

std::shared_ptr<InstallImpl> InstallWrapper::GetJob() {
  std::lock_guard<std::mutex> lock(mutex_);
  return job_;
}

void InstallWrapper::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  std::shared_ptr<InstallImpl> job = GetJob();
  if (!job) return;
  if (ctrl.app_id.value_or("") != g_config->install_config.app_id.value_or("")) return;
  if (ctrl.source.value_or("") != g_config->sdk_product) return;
  switch (ctrl.code) {
    case 0:
      job->Resume();
      LOG("[user-ctrl] resume");
      break;
    case 1:
      job->Pause();
      LOG("[user-ctrl] pause");
      break;
    case 2:
      Stop();
      LOG("[user-ctrl] stop");
      break;
    default:
      break;
  }
}

void InstallWrapper::Stop() {
  std::call_once(stop_once_, [this] { JoinInstallTask(); });
}

bool InstallWrapper::StartInstallThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (done.load() || !job_) return false;
  // The thread holds the job too: a thread detached after a stop time-out
  // still runs on a live job after the front end has gone.
  install_thread_ = std::thread([job = job_] { job->Main(); });
  return true;
}

void InstallWrapper::JoinInstallTask() {
  done.exchange(true);
  std::shared_ptr<InstallImpl> job;
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job = job_;
    if (install_thread_.joinable()) thread = std::move(install_thread_);
  }
  if (job) job->Cancel();
  if (!thread.joinable()) return;
  if (job && job->WaitFinished(3000)) {
    LOG("install_task exit, success");
    thread.join();
    return;
  }
  const std::int32_t code = g_config->error_code();
  LOG("install_task exit, error_code: {}", code);
  if (code == kInstSuccess || code == kInstUserCancel) {
    g_config->RecordError(kInstStopTimeout);
    ReportParams params;
    ReportError(params);
  }
  thread.detach();
}

void InstallWrapper::CreateInstallLinks() {
  if (g_config->install_action == 1 && !IsInstalled()) {
    // A download-only run installs nothing: on a machine without the
    // product its links (and the desktop-link mark, which would keep a later
    // install from making its link) would point at a launcher that is not
    // there. The install that follows makes them. On an installed product
    // the launcher is there, and the links are made as after any run.
    LOG("download only, no links");
  } else {
    MakeInstallLinks();
  }
  // The links are the last step of an install: the install this run's job
  // recorded has finished now. A run that installed nothing (download only)
  // leaves an earlier run's record to the install that will finish it.
  std::shared_ptr<InstallImpl> job = GetJob();
  if (job && job->CompletedRecordedInstall()) {
    ClearInstallUnfinished();
    LOG("install finished");
  } else if (IsInstallUnfinished()) {
    LOG("the last install has not finished; its record stays");
  }
}

void InstallWrapper::MakeInstallLinks() {
  const InstallConfig& config = g_config->install_config;
  RegistryMark mark(L"pczqx.sdk.desktop_link.mark");
  std::uint32_t missing = 0;
  if (g_config->desktop_link_chosen && config.create_desktop_link.value_or(1) == 0) {
    mark.Set();
  } else if (!mark.IsSet() && config.create_desktop_link.value_or(1) == 1) {
    if (!CreateSdkDesktopLinkOnce()) missing |= kOwedDesktopLink;
  }
  if (config.create_start_menu_link.value_or(1) == 1 && !CreateShortcut(PlaceStartMenuLink, kLaunchFromStartMenuLink)) {
    missing |= kOwedStartMenuLink;
  }
  // Every link of the installer's leads to this root's launcher, also one
  // made by an earlier install at another root (the desktop link is made
  // once and only settled afterwards).
  missing |= SettleFormerLinks();
  if (missing != 0) {
    LOG("links not saved: desktop {}, start menu {}; a later run makes them", (missing & kOwedDesktopLink) != 0,
        (missing & kOwedStartMenuLink) != 0);
  }
  RecordOwedLinks(missing);
}

void InstallWrapper::LaunchStoreAfterInstall() {
  const InstallConfig& config = g_config->install_config;
  const std::string pseudo_protocol = config.client_pseudo_protocol.value_or("");
  std::string protocol;
  bool result = false;
  if (!pseudo_protocol.empty()) {
    protocol = pseudo_protocol;
    result = LaunchMarketEx(pseudo_protocol, config.pullup_type.value_or(1) != 1);
  } else if (HasTargetApp()) {
    result = LaunchMarketWithApp(protocol);
  } else {
    result = LaunchMarketWindowActive(protocol);
  }
  ReportLaunchStore(result, protocol);
}
