// The install job of a first installation: marks a running installation,
// offers a self-update that hands the run to a newer installer, then runs
// the download stage and the install stage as the configured install action
// says (0 download and install, 1 download only, 2 install only).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/windows_path.h"
#include "common/data/client_update_info.h"
#include "common/stores/oem_table.h"
#include "downloader/rill.h"
#include "src/config/install_config.h"
#include "src/install/install_impl.h"

class Install : public InstallImpl {
 public:
  // Opens the OEM store; runs libcurl's process-wide set-up once per process.
  explicit Install(std::weak_ptr<IInstallNotify> notify);
  ~Install() override;

  InstErrorCode Main() override;
  void Cancel() override;
  void Pause() override;
  void Resume() override;

  // No value: this installer goes on. A value ends the run: 105 after a
  // hand-over, 101 when it failed and another installer took the instance
  // mutex meanwhile.
  std::optional<InstErrorCode> HandleSelfUpdate();
  void ReleaseResourceForSelfUpdate();
  void ReleaseDuiResource();
  InstErrorCode InstallStage();

  // The download stage (download_stage.cc).
  InstErrorCode DownloadStage();
  bool RequestCompInfo();
  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo();
  bool CheckComponentCache();
  bool Download();
  bool DoDownload(const std::wstring& archive, const data::Component& component);
  // The last result of up to 15 attempts. `stall_restart` tells whether the
  // last attempt was ended by the stall watch (its result is then CANCELED,
  // though no one cancelled).
  virtual rill::Result DownloadWithRetry(const std::wstring& archive, const data::Component& component,
                                         bool* stall_restart = nullptr);
  bool SpeedBasedRetryStrategy(std::int64_t speed, std::atomic<double>& stall_offset);
  void OnDownloadProgress(std::int64_t total, std::int64_t downloaded, const data::Component& component,
                          std::atomic<double>& stall_offset);
  void OnProgress(double percent, std::uint64_t size, std::int32_t type);
  void ReportRequestState();
  void ReportDownloadComplete();

  std::uint64_t total_size() const { return total_size_.load(); }
  const std::vector<data::Component>& component_list() const { return components; }

 private:
  // The downloader, made by the first download and kept for the job's life;
  // other threads reach it through the published pointer.
  rill::Rill* EnsureDownloader();
  rill::Rill* downloader() const { return downloader_ptr_.load(); }
  // Waits between two attempts: 2 seconds, cut short by a cancel; a user
  // pause holds the next attempt back. False when the run was cancelled.
  bool WaitBeforeNextAttempt();
  // Blocks while the user has paused; false when cancelled.
  bool WaitWhilePaused();

  // Read by the downloader's progress callbacks while the install thread
  // moves on.
  std::atomic<std::uint64_t> total_size_{0};
  std::atomic<std::uint64_t> downloaded_size_{0};
  bool comp_info_from_oem_cache_ = false;
  std::atomic<bool> pause_report_pending_{false};
  std::unique_ptr<oem::OemTable> oem_table_;
  std::unique_ptr<rill::Rill> downloader_;
  std::atomic<rill::Rill*> downloader_ptr_{nullptr};

  // The stall watch and the progress clock (one job per process).
  std::atomic<std::int64_t> last_speed_{0};
  std::atomic<int> zero_speed_ticks_{0};
  std::atomic<int> pause_resume_cycles_{0};
  std::atomic<bool> stall_restart_requested_{false};
  // The MD5 the downloader made of the archive its last successful attempt
  // produced (upper case); empty when none (install thread only).
  std::string downloaded_md5_;
  std::mutex progress_mutex_;
  std::int64_t last_progress_report_ns_ = -1;
};

// Keeps main components always; engine and engine companion when the engine
// type is 1; the alternate engine when the engine type is 2 or the client
// type is 4; nothing else. Keeps the order.
void FilterComponents(std::vector<data::Component>& components, std::int32_t client_type, std::int32_t engine_type);

// Whether an app id may name a file or folder: [A-Za-z0-9._-]+ and a plain
// Windows file name (IsPlainFileName: no trailing dot, no device name such as
// "con" or "aux.x") of at most kMaxAppIdLength bytes. The longest name made
// of it is the carousel folder "<channel id>_<app id>", whose channel id has
// up to 20 digits.
inline constexpr std::size_t kMaxAppIdLength = kMaxFileNameLength - 21;
bool IsPlainAppId(const std::string& app_id);
