// The download stage of the install job: the component list, the stop query
// to a pre-downloading installer of the same channel, the archives already
// present, the segmented downloads with their stall watch and retries, the
// WinHTTP fallback, the MD5 checks and the progress reports.
#include <algorithm>
#include <cmath>

#include "base/file_io.h"
#include "base/hex_text.h"
#include "base/logger.h"
#include "base/md5.h"
#include "base/windows_path.h"
#include "common/net/http_request.h"
#include "common/system/module_files.h"
#include "downloader/slice_manager.h"
#include "ipc/ipc_sender.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/system_facts.h"
#include "src/config/global_config.h"
#include "src/install/app_install_state.h"
#include "src/install/client_update_request.h"
#include "src/install/install.h"
#include "src/report/install_report.h"

namespace {

constexpr int kDownloadAttempts = 15;
constexpr DWORD kAttemptPauseMs = 2000;
constexpr std::int64_t kProgressIntervalNs = 500000000;  // 0.5 s of the machine clock

// Hexadecimal digits in upper case, as FileMd5Hex writes them.
std::string ToUpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The archive's size, lower 32 bits; -1 when it cannot be read.
std::int32_t ArchiveSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!platform::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return static_cast<std::int32_t>(data.nFileSizeLow);
}

// The downloader's connections: the machine's hardware threads from 1 to
// 100; 1 when unknown; the default (1) above 100.
std::int32_t DownloadThreadCount(std::int32_t current) {
  const DWORD count = platform::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (count == 0) return 1;
  if (count > 100) return current;
  return static_cast<std::int32_t>(count);
}

}  // namespace

void FilterComponents(std::vector<data::Component>& components, std::int32_t client_type, std::int32_t engine_type) {
  auto keep = [&](const data::Component& c) {
    switch (c.type) {
      case kComponentTypeMain:
        return true;
      case kComponentTypeEngine:
      case kComponentTypeEngineCompanion:
        return engine_type == 1;
      case kComponentTypeAlternateEngine:
        return engine_type == 2 || client_type == 4;
      default:
        return false;
    }
  };
  components.erase(std::remove_if(components.begin(), components.end(), [&](const auto& c) { return !keep(c); }),
                   components.end());
}

void Install::ReportRequestState() {
  SetState(kStateRequest);
  SendAppState("INIT");
  request_start_time.store(MachineSteadyNanoseconds());
  ReportInstallEvent("installer_request_start");
}

void Install::ReportDownloadComplete() {
  SetState(kStateDownloaded);
  SendAppState("complete");
  ::ReportDownloadComplete(ElapsedMs(request_start_time.load()));
}

InstErrorCode Install::DownloadStage() {
  ReportRequestState();
  if (!RequestCompInfo()) return BadExit("request compinfo fail", kInstResponseInvalid);
  ReportInstallEvent("installer_download_start");
  LOG("request compinfo success");
  if (g_config->install_action == 0 && !g_config->sdk_product.empty()) {
    nlohmann::json query = nlohmann::json::object();
    query["channel_id"] = g_config->install_config.channel_id.value_or(2000);
    ipc::IpcQuerier::Query(ipc::ClientType::kInstallerDownloader, ipc::QueryId::kStopDownload, query, 5000, true)
        .wait();
  }
  if (CheckComponentCache() || Download()) {
    LOG("download success");
    ReportDownloadComplete();
    return kInstSuccess;
  }
  return BadExit("download fail", kInstDownloadFailed);
}

bool Install::RequestCompInfo() {
  if (!components.empty()) return true;
  std::optional<data::ClientUpdateInfo> info;
  const std::int32_t current = state.load();
  if (current == kStateRequest) {
    info = GetClientUpdateInfo();
  } else if (current == kStateInstallStart && !g_config->sdk_product.empty()) {
    info = oem_table_->GetClientUpdateInfo(g_config->install_config.channel_id.value_or(2000));
    if (info) comp_info_from_oem_cache_ = true;
  }
  if (!info) return false;
  g_config->install_config.veltris_main_version = info->version;
  g_config->SetExperimentId(info->exp_id && !info->exp_id->empty() ? *info->exp_id : "Empty");
  std::vector<data::Component> list = info->components;
  if (!g_config->full_install) {
    FilterComponents(list, g_config->install_config.client_type.value_or(-1), g_config->engine_type);
  }
  components = std::move(list);
  component_count.store(static_cast<std::int64_t>(components.size()));
  std::uint64_t total = 0;
  for (const data::Component& c : components) total += c.size;
  total_size_.store(total);
  return true;
}

std::optional<data::ClientUpdateInfo> Install::GetClientUpdateInfo() {
  const std::uint64_t channel = g_config->install_config.channel_id.value_or(2000);
  const bool oem = !g_config->sdk_product.empty();
  std::optional<data::ClientUpdateInfo> info;
  if (oem) info = oem_table_->GetClientUpdateInfo(channel);
  if (!info) info = RequestClientUpdateInfo();
  if (oem && info) oem_table_->SetClientUpdateInfo(channel, *info);
  return info;
}

bool Install::CheckComponentCache() {
  // The folder of the components (where the archives lie by default) is the
  // installer's own, and so are the archives: a link planted on the way to
  // either is replaced, never downloaded through nor taken for an archive.
  bool all_present = true;
  for (const data::Component& component : components) {
    const std::wstring archive = ComponentArchivePath(component);
    if (ClearLinksOnPath(archive) != ERROR_SUCCESS || !FileExists(archive)) {
      all_present = false;
      continue;
    }
    const std::string md5 = FileMd5Hex(archive);
    if (Md5Equal(md5, component.md5)) {
      LOG("{} already download md5 {}", WideToUtf8(PathLeaf(archive)), md5);
      // A run killed between the downloader's move of the finished file and
      // its removal of the resume index left the index: the archive is
      // whole, so it goes.
      DeleteOwnFile(Utf8ToWide(rill::IndexFilePathOf(WideToUtf8(archive))));
    } else {
      DeleteOwnFile(archive);
      all_present = false;
    }
  }
  return all_present;
}

bool Install::Download() {
  rill::Rill* rill = EnsureDownloader();
  if (rill->state() == rill::kRunIdle) {
    rill->options().thread_count = DownloadThreadCount(rill->options().thread_count);
  }
  for (const data::Component& component : components) {
    const std::wstring archive = ComponentArchivePath(component);
    download_start_time.store(MachineSteadyNanoseconds());
    ReportInstallerStage(1, true, component.type, 0);
    LOG("start download {}", component.name);
    g_config->set_current_component(component.name);
    if (FileExists(archive)) {
      OnProgress(100, component.size, component.type);
      downloaded_size_ += component.size;
      continue;
    }
    if (!DoDownload(archive, component)) return false;
    // The downloader's digest of the file it produced; a pass for a file the
    // fallback fetched.
    const std::string md5 = downloaded_md5_.empty() ? FileMd5Hex(archive) : downloaded_md5_;
    if (!Md5Equal(md5, component.md5)) {
      LOG("compare md5 fail, local md5 {}, expect md5 {}", md5, component.md5);
      g_config->RecordError(kInstMd5Mismatch, {FileExists(archive) ? 1 : 0, ArchiveSize(archive)},
                            {component.url, md5});
      return false;
    }
    downloaded_size_ += component.size;
    ReportInstallerStage(1, false, component.type, ElapsedMs(download_start_time.load()));
    LOG("download success {}", component.name);
  }
  const std::string total = std::to_string(total_size_.load());
  SendAppState("active", 100, total, total);
  g_config->set_current_component("");
  return true;
}

bool Install::WaitWhilePaused() {
  std::unique_lock<std::mutex> lock(control_mutex);
  control_cv.wait(lock, [this] { return control != 1; });
  return control != 2;
}

bool Install::WaitBeforeNextAttempt() {
  std::unique_lock<std::mutex> lock(control_mutex);
  control_cv.wait_until(lock, platform::ScaledDeadline(kAttemptPauseMs), [this] { return control == 2; });
  if (control == 2) return false;
  control_cv.wait(lock, [this] { return control != 1; });
  return control != 2;
}

bool Install::DoDownload(const std::wstring& archive, const data::Component& component) {
  downloaded_md5_.clear();
  if (!WaitWhilePaused()) {
    g_config->RecordError(kInstUserCancel);
    return false;
  }
  bool stall_restart = false;
  const rill::Result result = DownloadWithRetry(archive, component, &stall_restart);
  if (current_control() == 2 || (result == rill::Result::CANCELED && !stall_restart)) {
    g_config->RecordError(kInstUserCancel);
    return false;
  }
  if (result != rill::Result::SUCCESSED) {
    const auto code = static_cast<std::int32_t>(result);
    LOG("curl download error, code: {} url: {}", code, component.url);
    if (result == rill::Result::FETCH_FILE_INFO_FAILED) {
      // A HEAD request tells what the address answers now.
      const HttpResponse probe = CurlHead(component.url, 3000, 30000);
      g_config->RecordError(kInstDownloadFailed, {code},
                            {component.url, std::to_string(probe.error_code), std::to_string(probe.http_code)});
    } else {
      g_config->RecordError(kInstDownloadFailed, {code});
    }
    DeleteOwnFile(archive);
    // The downloader makes the archive's folder; when it gave up early, the
    // fallback may be the first to write there.
    EnsureDirectory(PathParent(archive));
    const std::uint64_t size = component.size;
    const std::int32_t type = component.type;
    HttpResponse response =
        HttpDownloadFile(component.url, archive, [this, size, type](double percent) { OnProgress(percent, size, type); });
    if (response.http_code > 399 || response.error_code != 0) {
      g_config->RecordError(kInstDownloadFailed, {code, response.error_code, response.http_code});
      LOG("winhttp download error, httpcode {}, errorcode {}", response.http_code, response.error_code);
      return false;
    }
    g_config->RecordError(kInstSuccess, {0});
  }
  return WaitForFileLanded({archive});
}

rill::Result Install::DownloadWithRetry(const std::wstring& archive, const data::Component& component,
                                        bool* stall_restart) {
  rill::Rill* rill = EnsureDownloader();
  std::atomic<double> stall_offset{0.0};
  const std::string target = WideToUtf8(archive);
  rill::Result last = rill::Result::SUCCESSED;
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    // The stall watch raises the flag before it stops the transfer, so the
    // attempt's end always finds it set.
    stall_restart_requested_.store(false);
    // A cancel that came before the downloader ran is honoured here; one that
    // comes while it starts stops it below (the cancel sets the control
    // before it looks at the downloader).
    if (current_control() == 2) {
      if (stall_restart != nullptr) *stall_restart = false;
      return rill::Result::CANCELED;
    }
    std::shared_future<rill::Result> done = rill->start(
        component.url, target, [](rill::Result) {},
        [this, &component, &stall_offset](std::int64_t total, std::int64_t downloaded) {
          OnDownloadProgress(total, downloaded, component, stall_offset);
        },
        [this, &stall_offset](std::int64_t speed) { SpeedBasedRetryStrategy(speed, stall_offset); });
    if (current_control() == 2) rill->stop();
    last = done.get();
    rill->wait();
    if (last == rill::Result::SUCCESSED) downloaded_md5_ = ToUpperAscii(rill->fileMd5());
    LOG("download {} times, result {}\n", attempt, static_cast<int>(last));
    const bool restarted = stall_restart_requested_.load();
    if (stall_restart != nullptr) *stall_restart = restarted;
    if (last == rill::Result::SUCCESSED || (last == rill::Result::CANCELED && !restarted)) return last;
    rill->stop();
    // A cancel during the pause between attempts ends the download at once.
    const bool go_on = WaitBeforeNextAttempt();
    if (!go_on) {
      if (stall_restart != nullptr) *stall_restart = false;
      return rill::Result::CANCELED;
    }
  }
  return last;
}

bool Install::SpeedBasedRetryStrategy(std::int64_t speed, std::atomic<double>& stall_offset) {
  rill::Rill* rill = downloader();
  // While the user has paused, no speed is expected: the watch does not count.
  if (current_control() == 1) {
    zero_speed_ticks_.store(0);
    last_speed_.store(speed);
    return false;
  }
  if (speed != 0 || last_speed_.load() != 0) {
    zero_speed_ticks_.store(0);
    last_speed_.store(speed);
    return false;
  }
  const int ticks = zero_speed_ticks_.fetch_add(1) + 1;
  if (ticks % 5 == 0) {
    double expected = stall_offset.load();
    while (!stall_offset.compare_exchange_weak(expected, expected + 1.0)) {
    }
  }
  if (ticks <= 30) {
    last_speed_.store(0);
    return false;
  }
  bool restarted = false;
  const int cycles = pause_resume_cycles_.fetch_add(1) + 1;
  if (cycles > 3) {
    LOG("restart rill");
    stall_restart_requested_.store(true);
    if (rill != nullptr) rill->stop();
    pause_resume_cycles_.store(0);
    restarted = true;
  } else {
    LOG("resume rill {} times", cycles);
    if (rill != nullptr) {
      rill->pause();
      platform::Sleep(1000);
      // A pause the user asked for meanwhile stays.
      if (current_control() != 1) rill->resume();
    }
  }
  zero_speed_ticks_.store(0);
  last_speed_.store(speed);
  return restarted;
}

void Install::OnDownloadProgress(std::int64_t total, std::int64_t downloaded, const data::Component& component,
                                 std::atomic<double>& stall_offset) {
  rill::Rill* rill = downloader();
  if (rill == nullptr) return;
  const std::int32_t run_state = rill->state();
  if (run_state == rill::kRunDownloading) {
    if (total <= 0) return;  // the size is not known yet
    const double raw = static_cast<double>(downloaded) * 100.0 / static_cast<double>(total);
    const double shown = raw + stall_offset.load();
    OnProgress(shown > 98 ? raw : shown, component.size, component.type);
  } else if (run_state == rill::kRunPaused && pause_report_pending_.exchange(false)) {
    SendAppState("paused");
  }
}

void Install::OnProgress(double percent, std::uint64_t size, std::int32_t type) {
  SetState(kStateDownloading);
  {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    const std::int64_t now = MachineSteadyNanoseconds();
    if (last_progress_report_ns_ < 0) last_progress_report_ns_ = now;
    if (now - last_progress_report_ns_ < kProgressIntervalNs) return;
    last_progress_report_ns_ = now;
  }
  const std::uint64_t total = total_size_.load();
  const double done_bytes = percent / 100.0 * static_cast<double>(size) + static_cast<double>(downloaded_size_.load());
  const double fraction = total == 0 ? 0.0 : done_bytes / static_cast<double>(total);
  SendAppState("active", static_cast<float>(fraction), std::to_string(static_cast<std::uint64_t>(done_bytes)),
               std::to_string(total));
  InstallNotifyInfo info = NoticeOf(kStateDownloading);
  info.component_type = type;
  info.percent = fraction * 100.0;
  NotifyFrontEnd(info);
}
