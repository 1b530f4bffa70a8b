// GConfig: the installer's one configuration object. It is built before the
// program's entry runs (which registers the command-line options and parses
// the process command line) and reached through `g_config` from every thread.
// `Init` applies, lowest precedence first: the defaults, the block appended
// to the program's file (or a saved continue-install task), a from-source
// JSON, then single command-line options.
//
// The error record, the folders and the current component are written by the
// worker and UI threads while IPC, report and stop paths read them: they sit
// behind accessors, and readers get copies.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/system/drive_info.h"
#include "src/config/cmdline_parser.h"
#include "src/config/install_config.h"

// One image of the window's carousel.
struct CarouselImage {
  bool loaded = false;
  std::string url;
  std::wstring local_path;
};

// Bits of GConfig::ctrl_flags (the install configuration's "ctrl_code").
enum CtrlFlag : std::uint32_t {
  kCtrlRequestEnvTest = 1,
  kCtrlRelateEngine = 2,
  kCtrlShowProgress = 4,
  kCtrlUninstallOnClose = 8,
};

// A copy of the error record, as the reports read it.
struct ErrorRecord {
  std::int32_t error_code = 0;
  std::array<std::int32_t, 4> detail_codes{};
  std::array<std::string, 3> error_messages;
  std::string current_component;
};

struct DiskListUpdate;

class GConfig {
 public:
  static constexpr std::uint64_t kDefaultDiskSpaceRequired = 21474836480ULL;  // 20 GiB

  // The process-wide instance, built on first use from the process command
  // line.
  static GConfig& Instance();

  // Registers the 27 options and parses `args` (the first is the program).
  // Nothing is applied yet.
  explicit GConfig(const std::vector<std::wstring>& args);
  GConfig(const GConfig&) = delete;
  GConfig& operator=(const GConfig&) = delete;

  // Applies the configuration sources, builds the disk list and the default
  // folders, and writes the start-up registry values. Always true.
  bool Init();

  // Reads the block appended to the program's own file into install_json.
  void ReadInstallConfig();
  // Fills install_config from the block (or the saved task) and the
  // from-source JSON; false only when a saved task was asked for and none
  // usable was found.
  bool InitInstallConfig();
  void InitDefaultDirectory();
  // Rebuilds the disk list, asking for the app info first while no reply is
  // cached: ApplyDiskList(ComputeDiskList(...)) on the calling thread, which
  // waits for the request and the disk queries.
  void UpdateDiskInfoList();
  // Takes a rebuild worked out elsewhere (ComputeDiskList): the reply when
  // one was asked for, the requirement and the sorted list. On the thread
  // that owns the list (start-up, then the window's UI thread).
  void ApplyDiskList(DiskListUpdate update);
  void ParseCmd();
  void ParseRecommendId();

  std::string GetExperimentId() const;
  void SetExperimentId(std::string id);

  // Error record.
  std::int32_t error_code() const { return error_code_.load(); }
  void set_error_code(std::int32_t code) { error_code_.store(code); }
  std::int32_t detail_code(int index) const { return detail_codes_.at(index).load(); }
  void set_detail_code(int index, std::int32_t code) { detail_codes_.at(index).store(code); }
  std::string error_message(int index) const;
  void set_error_message(int index, std::string text);
  std::array<std::string, 3> error_messages() const;
  std::string current_component() const;
  void set_current_component(std::string name);
  ErrorRecord error_record() const;
  // Records a stage's error in one step: the code, then the detail codes and
  // the messages given, from the first slot on (at most 4 and 3). Slots not
  // given keep what they held.
  void RecordError(std::int32_t code, std::initializer_list<std::int32_t> details = {},
                   std::initializer_list<std::string> messages = {});

  // Folders.
  std::wstring install_dir() const;
  void set_install_dir(std::wstring dir);
  std::wstring data_dir() const;
  void set_data_dir(std::wstring dir);
  std::wstring download_dir() const;
  void set_download_dir(std::wstring dir);

  // Times of the install (100-ns ticks).
  std::int64_t start_time() const { return start_time_.load(); }
  void set_start_time(std::int64_t t) { start_time_.store(t); }
  std::int64_t elapsed_time() const { return elapsed_time_.load(); }
  void set_elapsed_time(std::int64_t t) { elapsed_time_.store(t); }

  InstallConfig install_config;
  std::uint32_t ctrl_flags = 0;
  std::int32_t continue_task_count = 0;
  std::int32_t from_code = 0;
  cmdline::parser parser;
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;
  bool use_outer_resource = false;
  std::uint64_t parent_installer_window = 0;
  std::optional<std::int32_t> window_top;
  std::optional<std::int32_t> window_left;
  std::vector<DriveInfo> disks;
  std::wstring default_disk_root;
  std::uint64_t disk_space_required = kDefaultDiskSpaceRequired;
  bool authorize_option = false;
  std::vector<CarouselImage> carousel_images;
  bool desktop_link_chosen = false;
  std::string sdk_product;
  std::int32_t install_ui = 0;
  std::int32_t engine_type = 0;
  std::int32_t install_action = 0;
  std::string install_json;
  std::string install_json_copy;
  std::string rid;
  std::int32_t disk_strategy = -1;
  std::string window_config;
  bool app_from_caller = false;
  std::string app_info_json;
  // The installed product is laid out afresh by this run's install job (its
  // folders users could change): the front ends run the job as for a
  // product not installed.
  bool lay_out_afresh = false;

 private:
  // Error texts, current component, folders, kept places; a RecordError whole.
  mutable std::mutex text_mutex_;
  std::atomic<std::int32_t> error_code_{0};
  std::array<std::atomic<std::int32_t>, 4> detail_codes_{};
  std::array<std::string, 3> error_messages_;
  std::string current_component_;
  std::wstring download_dir_;
  std::wstring install_dir_;
  std::wstring data_dir_;
  std::string experiment_id_;
  mutable std::mutex mutex_;  // experiment_id_
  std::atomic<std::int64_t> elapsed_time_{0};
  std::atomic<std::int64_t> start_time_{0};
};

// The process-wide configuration, set before the program's entry runs.
extern GConfig* g_config;

// Installed-state predicates over g_config; the first four are worked out
// once per process, at start-up, before any job runs. A product whose last
// install has not finished (IsInstallUnfinished) is not installed.
bool IsInstalled();
bool IsFullyInstalled();
bool IsPartiallyInstalled();
// The application's files are in place, but the install that laid them down
// did not finish: a run that installs again may find its files, links and
// uninstall entry.
bool WasLastInstallUnfinished();
// Forgets the answers of the first four, as a new process would start: the
// next ask looks again. For a process that plays many runs one after another
// on machines of their own (the tests); a run never calls it.
void ForgetInstalledState();
bool IsSilentMode();
// The run goes without a window (the front end WinMain chooses): silent mode
// on a product that is not half-installed. No one can stop such a run.
bool IsSilentRun();
bool HasTargetApp();
bool IsFromPczqxSdk();

// The file whose presence marks a full install; empty when there is no
// version folder of ours.
std::wstring GetStoreUiDllPath();

// What a rebuild of the disk list found.
struct DiskListUpdate {
  // The reply text when the app info was asked for (empty when none came);
  // not set when a cached reply made the request needless.
  std::optional<std::string> app_info_json;
  std::uint64_t disk_space_required = GConfig::kDefaultDiskSpaceRequired;
  std::vector<DriveInfo> disks;  // sorted (SortDiskInfoList)
};

// The steps of GConfig::UpdateDiskInfoList without GConfig, for any thread:
// with `app_info_json` empty it asks for the app info of `app_id` and takes
// the requirement from the reply, else it keeps `disk_space_required`; then
// it lists and sorts the fixed drives. Waits for the request (and its
// WinHTTP fallback) and the disk queries.
DiskListUpdate ComputeDiskList(const std::string& app_info_json, std::uint64_t disk_space_required,
                               const std::string& app_id);

// The space requirement of an app-info reply (20 GiB when it says none).
std::uint64_t ParseDiskSpaceRequired(const std::string& app_info);
// The disk list as one log text.
std::string FormatDiskInfoList(const std::vector<DriveInfo>& disks);
// Orders disks: enough space, SSD, not USB, more free bytes first.
void SortDiskInfoList(std::vector<DriveInfo>& disks);
