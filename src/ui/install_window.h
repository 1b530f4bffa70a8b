// The installer's main window: the start page with its agreement and custom
// install card, the installing card with its progress and carousel, the
// completion, and the window messages through which the job, the IPC
// handlers and a self-updated child installer reach the UI thread.
//
// Records from other threads wait in a queue the window owns; the posted
// message carries only the record's ticket, and a message whose ticket
// matches nothing queued is ignored, so a message posted by any process of
// the machine can do no more than wake the window.
//
// The UI thread waits on no network, no other process and no disk query of
// the free-space refresh: the app-info request and the disk list are worked
// out on a thread of their own (one at a time) and their result comes back
// through the queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/system/drive_info.h"
#include "src/config/global_config.h"
#include "src/store/store_readiness.h"
#include "src/ui/install_ui.h"
#include "src/ui/window_queue.h"

// The carousel pictures as the background download hands them over.
struct CarouselState {
  std::mutex mutex;
  std::vector<CarouselImage> images;
};

// A thread the window starts and joins: its stop request wakes its waits.
class WindowThread {
 public:
  WindowThread() = default;
  ~WindowThread() { StopAndJoin(); }
  WindowThread(const WindowThread&) = delete;
  WindowThread& operator=(const WindowThread&) = delete;

  // Runs `body` with a wait function: it waits up to `ms` machine
  // milliseconds and returns false once a stop was requested.
  void Start(std::function<void(const std::function<bool(DWORD)>&)> body);
  void StopAndJoin();
  bool running() const { return thread_.joinable(); }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

class InstallWindow : public InstallUI, public std::enable_shared_from_this<InstallWindow> {
 public:
  // The window's own notice: the store watcher found the store gone.
  static constexpr std::int32_t kWindowStoreGone = 1001;
  static constexpr UINT kCarouselTimer = 1;
  static constexpr UINT kCarouselIntervalMs = 5000;
  static constexpr UINT kFreeSpaceTimer = 2;
  static constexpr UINT kFreeSpaceIntervalMs = 3000;
  // The one-second wait before a handed-over window stops.
  static constexpr UINT kHandOverTimer = 3;
  static constexpr UINT kHandOverDelayMs = 1000;

  InstallWindow();
  ~InstallWindow() override;

  // IInstallNotify: any thread. Queues a copy and posts its ticket; false
  // when the window cannot be reached (the copy is dropped then).
  void NotifyInstallCtrl(const InstallNotifyInfo& info) override;
  void NotifyAppInstallCtrl(const InstallerAppInstallState& state) override;
  // UI thread.
  void OnInstallCtrl(const InstallNotifyInfo& info) override;
  void OnAppInstallCtrl(const InstallerAppInstallState& state) override;

  void Exec() override;

  // The card transitions (the only way cards change).
  void SwitchCard(const std::string& from, const std::string& to, bool flag);
  const std::string& current_card() const { return current_card_; }
  void ShowStartUI();
  void UpdateLogoCard(const std::string& card);
  void StartInstall();
  void OnClickButtonBrowse();
  // The facts of a directory's drive from the disk list; a drive not in it
  // is measured directly (by the refresh thread for the chosen path).
  DriveInfo GetDirectoryDiskInfo(const std::wstring& directory);
  // Timer 2 and a browse: starts a refresh off the UI thread unless one runs
  // (then one more follows it); its result comes back through the queue.
  void RefreshFreeSpace();
  // Free-space refreshes started and not yet back (tests look at this).
  bool FreeSpaceRefreshRunning() const { return refresh_running_; }
  void ShowFirstCarouselImage();
  void ShowCarouselPage(int index);
  void ResolveLogoImage();
  std::wstring ResolveButtonImage(const std::wstring& app_image, const std::wstring& default_image);
  void ApplyInstallButtonState(bool enabled);
  void InstallComplete();
  void FinishAndClose();
  // True when the result was discarded.
  bool HandleCheckEnvironmentResult(int code);
  void OnCheckEnvironmentFailed(const InstallNotifyInfo& info);
  void FetchAppDetail();

  // Records waiting for the UI thread (tests look at this).
  std::size_t QueuedRecords();

 protected:
  const wchar_t* GetWindowClassName() const override { return L"veltris_install"; }
  std::wstring GetSkinFile() override { return L"veltri_install_ui.xml"; }
  void InitWindow() override;
  void SetMainButtonEnabled(bool enabled) override;
  void UpdateInstallButton(bool enabled) override;
  LRESULT OnWindowMessage(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) override;
  void OnNotify(platform::kit::TNotifyUI& msg) override;
  void OnAuthorizeClicked() override;
  void EndCurrentCardExposure() override;
  void OnFinalMessage(HWND hwnd) override;

 private:
  void OnStartMenuOptionClicked();
  void OnDesktopLinkOptionClicked();
  void OnAutoStartOptionClicked();
  void UpdateSpaceLabels();
  void SetDiskLabel(const DriveInfo& info);
  // The free space of the chosen path shown against the requirement.
  void ShowFreeSpace(std::uint64_t free_bytes);
  void OnFreeSpaceRefreshed(FreeSpaceRefresh refresh);
  void ShowInstallFailure();
  void StartStoreWatcher();
  void StartCarouselDownload();
  // The store's readiness check thread (replaces an earlier one); its stop
  // and join, true when one ran.
  void StartEnvironmentCheck(bool store_running);
  bool StopEnvironmentCheck();

  template <typename T>
  T* F(const wchar_t* name) {
    return Find<T>(name);
  }

  // Controls found at InitWindow.
  platform::kit::CVerticalLayoutUI* display_card_ = nullptr;
  platform::kit::CButtonUI* mini_btn_ = nullptr;
  platform::kit::CVerticalLayoutUI* main_display_card_ = nullptr;
  platform::kit::CHorizontalLayoutUI* main_logo_card_ = nullptr;
  platform::kit::CVerticalLayoutUI* app_logo_card_ = nullptr;
  platform::kit::CLabelUI* app_label_ = nullptr;
  platform::kit::CLabelUI* app_install_name_label_ = nullptr;
  platform::kit::CLabelUI* app_install_tips_label_ = nullptr;
  platform::kit::CVerticalLayoutUI* installing_display_card_ = nullptr;
  platform::kit::CButtonUI* carousel_btns_[4] = {nullptr, nullptr, nullptr, nullptr};
  platform::kit::CButtonUI* expand_btn_ = nullptr;
  platform::kit::CButtonUI* expand_label_ = nullptr;
  platform::kit::CVerticalLayoutUI* custom_install_card_ = nullptr;
  platform::kit::CLabelUI* browse_label_ = nullptr;
  platform::kit::CHorizontalLayoutUI* browse_layout_ = nullptr;
  platform::kit::CEditUI* install_path_edit_ = nullptr;
  platform::kit::CButtonUI* browse_btn_ = nullptr;
  platform::kit::COptionUI* start_menu_option_ = nullptr;
  platform::kit::COptionUI* desktop_link_option_ = nullptr;
  platform::kit::COptionUI* auto_start_option_ = nullptr;
  platform::kit::CHorizontalLayoutUI* options_panel_ = nullptr;
  platform::kit::CVerticalLayoutUI* install_complete_card_ = nullptr;
  platform::kit::CButtonUI* complete_btn_ = nullptr;
  platform::kit::CLabelUI* installing_brand_hint_ = nullptr;
  platform::kit::CLabelUI* need_space_label_ = nullptr;
  platform::kit::CLabelUI* left_space_label_ = nullptr;
  platform::kit::CHorizontalLayoutUI* space_info_layout_ = nullptr;
  platform::kit::CLabelUI* disk_label_ = nullptr;
  std::wstring feedback_label_text_;

  const bool legacy_completion_ = true;
  bool space_enough_ = true;
  std::wstring app_icon_path_;
  std::wstring chosen_path_;
  bool button_images_set_ = false;
  int carousel_page_ = 0;
  std::shared_ptr<CarouselState> carousel_;

  bool env_result_handled_ = false;
  // The store's readiness check, started by the completion.
  std::unique_ptr<StoreReadinessCheck> env_check_thread_;
  // Checks asked to stop whose threads are joined when the window goes.
  std::vector<std::unique_ptr<StoreReadinessCheck>> ending_env_checks_;
  WindowThread store_watcher_;

  // The chosen path's facts from the last refresh, for a drive the disk
  // list lacks.
  std::optional<FreeSpaceRefresh> last_refresh_;
  bool refresh_running_ = false;
  bool refresh_again_ = false;
  // The refresh's worker: at most one at a time, joined before the next one
  // starts (it has posted its result by then) and when the window goes, so
  // that no request outlives the program's globals.
  std::thread refresh_thread_;
  bool disk_label_pending_ = false;
  // A self-updated child installer took over; the window stops on its timer.
  bool hand_over_pending_ = false;

  std::shared_ptr<WindowRecordQueue> queue_;
};

// The facts of `directory`'s drive: the first entry of `disks` whose root
// starts with its first character, else measured from the directory itself
// (free space query and drive tests; zero sizes when the query fails). Any
// thread; the measure waits for the disk.
DriveInfo DirectoryDiskInfo(const std::vector<DriveInfo>& disks, const std::wstring& directory,
                            std::uint64_t required);

// "%.2f %s" of the size in B, KB, MB, GB or TB (powers of 1024).
std::wstring FormatByteSize(std::uint64_t bytes);
// "剩余{}" when `free_bytes` is below `required`, else "可用空间{}".
std::wstring FormatFreeSpaceText(std::uint64_t free_bytes, std::uint64_t required);
// data directory: the parent of the install path (trailing separators
// ignored, never above the root) joined with "VeltrisData".
std::wstring DataDirFor(const std::wstring& install_path);
// A decimal fraction of a progress record, strictly: digits with at most one
// point, 0 to 1; none otherwise.
std::optional<double> ParseProgressFraction(const std::string& text);
// The component names by type; an empty text for a type out of range.
std::wstring ComponentName(std::optional<std::int32_t> type);
