/*
 * Runs one install job. Main holds a named "installing" mutex for its whole scope, may hand the
 * job to a newer installer through HandleSelfUpdate, then holds the install roots and runs the
 * download stage, the install stage or both, as install_action chooses. Cancel, Pause and Resume
 * set the shared control value (0 run, 1 pause, 2 cancel) under control_mutex, wake the stage's
 * waiters where needed, and then act on the downloader if one exists. The downloader is made
 * lazily and published through downloader_ptr_ for the threads that steer it.
 */
#include "src/install/install.h"

#include <curl/curl.h>

#include <map>
#include <mutex>

#include "base/file_io.h"
#include "base/hex_text.h"
#include "base/logger.h"
#include "base/scoped_handle.h"
#include "base/windows_path.h"
#include "common/env/client_switches.h"
#include "common/env/multi_inst.h"
#include "common/process/command_builder.h"
#include "common/process/named_mutex.h"
#include "common/process/process_security.h"
#include "common/process/process_utils.h"
#include "common/system/module_files.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/handles.h"
#include "platform/window_system.h"
#include "src/config/global_config.h"
#include "src/config/skin_archive.h"
#include "src/install/store_ui_library.h"
#include "src/install/self_update.h"
#include "src/report/install_report.h"
#include "src/shell/installer_state.h"

namespace {

// Each flag runs its call at most once per process: the first Install built sets up the network
// libraries, and the first one destroyed runs curl's global cleanup.
std::once_flag g_curl_init_once;
std::once_flag g_curl_cleanup_once;

// Holds the mutex that tells other processes an installation runs, for the
// scope of Main.
class InstallingMutexScope {
 public:
  // Built first in Main, so the mutex is held through a hand-over and every stage, and the
  // destructor releases it on every return path.
  InstallingMutexScope() { CreateNamedMutex(InstallingMutexName(), true); }
  ~InstallingMutexScope() { ReleaseNamedMutex(InstallingMutexName(), true); }
  InstallingMutexScope(const InstallingMutexScope&) = delete;
  InstallingMutexScope& operator=(const InstallingMutexScope&) = delete;
};

// The skin images that ReleaseDuiResource unpacks for a newer installer, each under the app's
// resource folder by the same relative name.
constexpr const char* kDuiImages[] = {"img/app_logo.png", "img/main_app_btn_normal.png",
                                      "img/main_app_btn_hover.png", "img/main_app_btn_disable.png"};

}  // namespace

// Only ASCII letters, digits, '.', '_' and '-' pass the loop before the file-name and length
// check. For example, "my.app-1" reaches IsPlainFileName, while "a/b" is refused at '/'.
bool IsPlainAppId(const std::string& app_id) {
  for (unsigned char c : app_id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return IsPlainFileName(app_id, kMaxAppIdLength);
}

Install::Install(std::weak_ptr<IInstallNotify> notify_in) : InstallImpl(std::move(notify_in)) {
  // A run without the person's application data has no table (an empty
  // path opens none).
  const std::wstring folder = MultiInst::Instance().UserDataDir(4, true);
  if (folder.empty()) LOG("the store OTable.db is skipped: no application data folder of the person's is used");
  oem_table_ = std::make_unique<oem::OemTable>(folder.empty() ? std::wstring() : AppendPath(folder, L"OTable.db"));
  // Later constructions skip this set-up because the flag has already run.
  std::call_once(g_curl_init_once, [] { platform::InitNetworkLibraries(); });
}

Install::~Install() {
  // The published pointer is cleared before the downloader is destroyed, so a reader of
  // downloader_ptr_ stops finding it before it is freed.
  std::call_once(g_curl_cleanup_once, [] { curl_global_cleanup(); });
  downloader_ptr_.store(nullptr);
  downloader_.reset();
  oem_table_.reset();
}

// One downloader is reused for every component and attempt; the pointer is stored only after its
// options are set.
rill::Rill* Install::EnsureDownloader() {
  if (!downloader_) {
    downloader_ = std::make_unique<rill::Rill>();
    // The archive's MD5 is made while it downloads, not by a pass after.
    downloader_->options().md5_while_writing = true;
    downloader_ptr_.store(downloader_.get());
  }
  return downloader_.get();
}

InstErrorCode Install::Main() {
  InstallingMutexScope installing;
  // A returned code (hand-over or mutex failure) ends the job before NotifyStart; nullopt means
  // this process goes on.
  if (std::optional<InstErrorCode> handed_over = HandleSelfUpdate()) return *handed_over;
  NotifyStart();
  // Held until the job ends: no folder on the way to what it installs can be
  // swapped for a link meanwhile.
  std::optional<std::vector<PathHold>> roots = PrepareInstallRoots(g_config->install_dir(), g_config->data_dir());
  if (!roots) return BadExit("prepare install folder fail", kInstExtractFailed);
  const HeldInstallRoots held_roots(root_holds_, std::move(*roots));
  // Action 0 downloads then installs, 1 only downloads, and 2 only installs from the archives
  // already there; any other value runs no stage and still reports success.
  switch (g_config->install_action) {
    case 0: {
      const InstErrorCode downloaded = DownloadStage();
      if (downloaded != kInstSuccess) return downloaded;
      const InstErrorCode installed = InstallStage();
      if (installed != kInstSuccess) return installed;
      break;
    }
    case 1: {
      const InstErrorCode downloaded = DownloadStage();
      if (downloaded != kInstSuccess) return downloaded;
      break;
    }
    case 2: {
      const InstErrorCode installed = InstallStage();
      if (installed != kInstSuccess) return installed;
      break;
    }
    default:
      break;
  }
  // The product is whole: what the installer moved aside for it goes.
  if (g_config->install_action == 0 || g_config->install_action == 2) RemoveMovedAside();
  NotifyComplete();
  return kInstSuccess;
}

std::optional<InstErrorCode> Install::HandleSelfUpdate() {
  if (g_config->disable_self_update) {
    LOG("disable self update.");
    return std::nullopt;
  }
  std::optional<InstallerUpdateInfo> info = GetInstallerUpdateInfo();
  // A failed query counts the same as "no update": this installer continues.
  if (!info || info->need_update == 0) {
    LOG("not need self update");
    return std::nullopt;
  }
  LOG("need self update");
  ReportInstallEvent("installer_update_begin");
  std::optional<std::wstring> installer = GetLatestInstaller(info->download_url, info->md5);
  // The newer installer runs with this installer's rights: only the file the
  // policy names by its MD5 is started, checked again right before on a
  // sealed copy of its bytes, which is what is started; the file stays held
  // until the start returned.
  HeldFileCopy held_installer;
  if (installer && !HoldVerifiedInstaller(*installer, info->md5, &held_installer)) installer.reset();
  if (!installer) {
    LOG("need self update but download installer failed. continue myself");
    ReportUpdateEnd(1);
    return std::nullopt;
  }
  // Before the child starts, its resources are written out and this process's single-instance
  // mutex is released so the child can take it; if the start fails, the mutex is asked for again
  // below.
  ReleaseResourceForSelfUpdate();
  const std::uint64_t channel = g_config->install_config.channel_id.value_or(2000);
  const bool elevated = IsProcessElevated();
  ReleaseInstallerMutex(channel, g_config->install_action, elevated);

  // If serialising the install configuration throws, the copy of the install JSON is passed
  // instead.
  std::string from_source = g_config->install_json_copy;
  try {
    from_source = InstallConfigToJson(g_config->install_config).dump();
  } catch (const std::exception& e) {
    LOG("generate install source failed. {}", e.what());
  }
  std::map<std::string, std::string> options = {{"disable-self-update", "1"},
                                                {"from-source", from_source},
                                                {"mode", IsSilentMode() ? "2" : "1"},
                                                {"use-outer-resource", "1"}};
  if (!g_config->sdk_product.empty()) options["sdk-product"] = g_config->sdk_product;
  std::shared_ptr<IInstallNotify> front_end = notify.lock();
  HWND window = front_end ? front_end->GetWindowHandle() : nullptr;
  if (window != nullptr) {
    // The window handle goes as a decimal integer, with the window's left and top, so the child
    // can take the window's place.
    options["parent-installer-window-handle"] = std::to_string(reinterpret_cast<std::uintptr_t>(window));
    RECT rect{};
    platform::GetWindowRect(window, &rect);
    options["window-left"] = std::to_string(rect.left);
    options["window-top"] = std::to_string(rect.top);
  }
  // Dropped before the launch and the wait, so this call does not keep the front end alive
  // meanwhile.
  front_end.reset();
  HANDLE process = LaunchProcessFromCopy(held_installer.copy(), *installer, BuildCommandLine(options));
  held_installer.Reset();
  if (process == nullptr || process == INVALID_HANDLE_VALUE) {
    LOG("sub process create failed");
    ReportUpdateEnd(2);
    // A true result here ends the job with kInstInstanceMutex; otherwise the run continues itself.
    if (AcquireInstallerMutex(channel, g_config->install_action, elevated)) {
      LOG("too bad! get singleton mutex failed");
      NotifyFrontEnd(NoticeOf(kEventHandOverFailed));
      ReportUpdateException(2);
      g_config->RecordError(kInstInstanceMutex);
      return kInstInstanceMutex;
    }
    LOG("continue myself");
    ReportUpdateException(1);
    return std::nullopt;
  }
  ReportUpdateEnd(0);
  platform::CloseHandle(process);
  // A visible or partially installed run waits up to 5 s (scaled) for the child's ready message
  // through child_ready. When none comes, the front end is told of the hand-over anyway; a silent
  // run that is not partial tells it at once.
  if (!IsSilentMode() || IsPartiallyInstalled()) {
    std::future<std::int32_t> ready = child_ready.get_future();
    if (ready.wait_until(platform::ScaledDeadline(5000)) != std::future_status::ready) {
      LOG("wait for 5s. but not get msg from child. try work");
      ReportUpdateException(3);
      NotifyFrontEnd(NoticeOf(kEventHandedOver));
    }
  } else {
    NotifyFrontEnd(NoticeOf(kEventHandedOver));
  }
  g_config->RecordError(kInstHandedOver);
  return kInstHandedOver;
}

void Install::ReleaseResourceForSelfUpdate() {
  // Nothing is handed over without a target app or when the caller supplied the app, and the app
  // id must pass IsPlainAppId because it names a folder.
  if (!HasTargetApp() || g_config->app_from_caller) return;
  const std::string app_id = g_config->install_config.app_id.value_or("");
  if (!IsPlainAppId(app_id)) {
    LOG("app id {} cannot name a folder, no resources handed over", app_id);
    return;
  }
  ReleaseDuiResource();
  const std::wstring icon_path = GetInstallerResDir(app_id, "app.ico");
  if (icon_path.empty()) return;  // no temporary folder of its own: nothing handed over
  EnsureDirectory(PathParent(icon_path));
  // A link on the way is replaced, never written through.
  if (ClearLinksOnPath(icon_path) != ERROR_SUCCESS) {
    LOG("release icon failed. a link stands on the way");
    return;
  }
  // CREATE_ALWAYS with no sharing replaces an existing icon, and no one else can open it while
  // ReleaseIconResource writes through the handle.
  HANDLE file = platform::CreateFileW(icon_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    LOG("release icon failed. create file failed");
    return;
  }
  ReleaseIconResource(file);
  platform::CloseHandle(file);
}

void Install::ReleaseDuiResource() {
  std::shared_ptr<const platform::SkinZip> zip = SkinArchive();
  if (!zip) {
    LOG("get zip res handle failed");
    return;
  }
  const std::string app_id = g_config->install_config.app_id.value_or("");
  // An empty app id is let through here; the target folder then comes from GetInstallerResDir for
  // that empty id.
  if (!app_id.empty() && !IsPlainAppId(app_id)) return;
  for (const char* name : kDuiImages) {
    const std::wstring target = GetInstallerResDir(app_id, name);
    if (target.empty()) return;  // no temporary folder of its own: nothing handed over
    const std::wstring entry = Utf8ToWide(name);
    if (!zip->Has(entry)) {
      LOG("could not find {} in zip res", name);
      continue;
    }
    // The target is cut at its last separator and trailing separators are trimmed. For example,
    // "...\res\img\app_logo.png" gives "...\res\img".
    std::wstring folder = target.substr(0, target.find_last_of(L"\\/"));
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    EnsureDirectory(folder);
    // A failed link clear or unzip for one image is only logged, and the loop goes on to the next
    // image.
    if (ClearLinksOnPath(target) != ERROR_SUCCESS || !zip->UnzipItem(entry, target)) {
      LOG("release resource failed {}", name);
    } else {
      LOG("success release {} to {}", name, WideToUtf8(target));
    }
  }
}

InstErrorCode Install::InstallStage() {
  NotifyInstallStart();
  // After the download stage this returns at once because the components are already loaded; for
  // action 2 they come only from the OEM cache.
  if (!RequestCompInfo()) return BadExit("request compinfo fail", kInstResponseInvalid);
  if (!SetPreRegistry()) return BadExit("set pre registery fail", kInstRegistryFailed);
  LOG("set pre registery success");
  if (!ReleaseUnzipTool()) return BadExit("release 7za fail", kInstReleaseUnzipToolFailed);
  if (!InstallComps()) return BadExit("install comps fail", kInstExtractFailed);
  LOG("install comps success");
  // What a later repair may take back from the user's backup.
  store_ui::support::RecordStoreUiDll();
  if (!SetPostRegistry()) return BadExit("set post registery fail", kInstRegistryFailed);
  LOG("set post registery success");
  if (!WriteUninstallEntry()) return BadExit("write uninstall entry fail", kInstRegistryFailed);
  WriteAutoStartSwitch();
  // Info taken from the OEM cache is deleted once the install succeeds, so a later run fetches it
  // again.
  if (comp_info_from_oem_cache_) {
    oem_table_->Delete(oem::ClientUpdateInfoKey(g_config->install_config.channel_id.value_or(2000)));
  }
  OemCounter::Instance().Mark("zqx");
  NotifyInstallEnd();
  return kInstSuccess;
}

// The control is set to 2 before the downloader is looked at, which DownloadWithRetry relies on
// after each start. A running downloader is stopped and waited for, and waiters in WaitWhilePaused
// and WaitBeforeNextAttempt wake and see the cancel.
void Install::Cancel() {
  {
    std::lock_guard<std::mutex> lock(control_mutex);
    control = 2;
  }
  control_cv.notify_all();
  if (rill::Rill* d = downloader()) {
    if (d->state() != rill::kRunIdle) d->stop();
    d->wait();
  }
}

// No notify is needed, since the waiters only wake on a value other than 1. Only a downloading run
// is paused, and the pending flag makes OnDownloadProgress send "paused" once.
void Install::Pause() {
  {
    std::lock_guard<std::mutex> lock(control_mutex);
    control = 1;
  }
  if (rill::Rill* d = downloader()) {
    if (d->state() == rill::kRunDownloading) {
      d->pause();
      pause_report_pending_.store(true);
    }
  }
}

// Waking the waiters lets a held attempt go on; only a paused downloader is resumed.
void Install::Resume() {
  {
    std::lock_guard<std::mutex> lock(control_mutex);
    control = 0;
  }
  control_cv.notify_all();
  if (rill::Rill* d = downloader()) {
    if (d->state() == rill::kRunPaused) d->resume();
  }
}
