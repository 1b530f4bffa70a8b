// The base of the install jobs: the job state and the user-control state
// with their locks, the hand-over promise of a self-updated child installer,
// the component list, the weak reference to the front end, the stage times,
// and the building blocks of the install stage (notices, registry steps, the
// 7-Zip engine library, the per-component install and the failure exit).
//
// The front end owns the job and runs Main on its install thread; the
// install thread shares that ownership, so a thread detached after a stop
// time-out never runs on a freed job. Cancel, Pause and Resume come from the
// UI thread or IPC threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/own_roots.h"
#include "base/path_walk.h"
#include "common/data/client_update_info.h"
#include "common/system/held_file.h"
#include "platform/win_types.h"
#include "src/config/install_codes.h"
#include "src/config/install_notify.h"

class InstallImpl {
 public:
  explicit InstallImpl(std::weak_ptr<IInstallNotify> notify);
  virtual ~InstallImpl();
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  // Runs the job; the code is also kept in GConfig.
  virtual InstErrorCode Main() = 0;
  // User stop: control := cancelled, waiters woken, a running download stops.
  virtual void Cancel() = 0;
  // The self-updated child installer is ready: fulfils child_ready once.
  virtual void NotifyChildInstallerReady();
  virtual void Pause() = 0;
  virtual void Resume() = 0;

  // Waits up to `ms` machine milliseconds until the job is in a finished
  // state (8, 100, 101); true when it is. Waiters re-check after every
  // broadcast of state_cv.
  bool WaitFinished(DWORD ms);
  std::int32_t current_state() const { return state.load(); }
  // The number of components of the run's list; none before the list came.
  std::optional<std::size_t> ComponentCount() const {
    const std::int64_t n = component_count.load();
    if (n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
  }
  std::int32_t current_control();
  // Whether this job recorded its install as unfinished (SetPreRegistry) and
  // has completed: only such a run may end the record. A run that installed
  // nothing (download only) leaves it to the install that will finish.
  bool CompletedRecordedInstall() const {
    return recorded_unfinished_.load() && state.load() == kStateComplete;
  }
  // Whether the job ended because a folder of its install could not be
  // made ready (PrepareInstallRoots); the error record then holds that
  // folder and the user's link in its way, if one is.
  bool InstallFolderFailed() const { return install_folder_failed_.load(); }
  // The folder on the way to the install or data folder that users could
  // rename, remove or take over and that is not the installer's to change,
  // when the job ended for it (PrepareInstallRoots); else empty.
  std::wstring OpenWayFolder() const {
    std::lock_guard<std::mutex> lock(open_way_mutex_);
    return open_way_folder_;
  }
  // Whether PrepareInstallRoots moved one of the product's roots aside whole
  // (a user's folder or link at its name): nothing of what it held is where
  // it was.
  bool MovedOwnFolderAside() const { return moved_own_folder_.load(); }

  // State: 0 at construction; entering 8, 100 or 101 happens under
  // state_mutex and is broadcast on state_cv.
  std::atomic<std::int32_t> state{0};
  std::mutex state_mutex;
  std::condition_variable state_cv;

 protected:
  // Notices to the front end, with app states and report events.
  void NotifyStart();
  void NotifyComplete();
  void NotifyError();
  void NotifyCancel();
  void NotifyInstallStart();
  void NotifyInstalling(std::size_t index, std::int32_t type);
  void NotifyInstallEnd();
  // Hands `info` to the front end when it still exists.
  void NotifyFrontEnd(const InstallNotifyInfo& info);

  // The orderly failure exit of a stage: rolls the product keys back (unless
  // the product is partially installed or its last install did not finish;
  // nothing of this process writes under them after that), records the
  // elapsed time and sends the cancel notice for 102, else the error notice.
  // A failure that recorded no code gets `fallback`, so a failed stage never
  // returns 0. First the folders the run made and left empty go
  // (RemoveFoldersMadeEmpty), and what a job moved aside of the installer's
  // entries goes back to its place (MoveBackOpenMovedAside,
  // src/install/moved_aside.h): the product is as it was.
  InstErrorCode BadExit(const std::string& reason, InstErrorCode fallback = kInstResponseInvalid);

  // Makes ready the folders that will hold what the job installs
  // (HoldOwnRoot, base/own_roots.h): the install folder and the data
  // folder, each on its own, made admin-only and owned by Administrators
  // when missing, used as they are when only administrators can change them
  // or when they are of an administrators' account (kept in place, whatever
  // their rights), else (a user's folder or link at the name) moved aside
  // whole (the move recorded in HKLM first with the identity of what was
  // moved, for RemoveMovedAside) and made afresh. In each, what the
  // installer lays down there (common/env/installer_entries.h) and only that
  // is made ready: an entry that is not only administrators' to change is
  // moved aside and made afresh admin-only, recorded likewise
  // (src/install/moved_aside.h), and held. Held with every folder above them
  // that users can write for as long as the returned holds live; so is
  // every place an administrator's link in a root (or, in a root kept in
  // place, in one of the installer's entries) leads to, which must be only
  // administrators' to change too, along the whole way the link states to
  // it (HoldLinkTargets); a link inside a component's folder is left to that
  // folder's clearing before its unpack, which removes it as a link. Every
  // folder on the way from the drive's root to the roots is left one users
  // can neither rename, remove nor take over (base/closed_way.h): a missing
  // one is made as Windows makes "Program Files"; the maker's folder
  // ("<drive>:\Program Files\Morvane" of the default folders) and the roots,
  // when an administrator's, are closed in place, what lies in them keeping
  // its rights, and a user's maker's folder is moved aside and made afresh;
  // any other folder users could change refuses the job (OpenWayFolder names
  // it). A process that
  // is not elevated makes the roots as ordinary folders and holds them.
  // Nothing when a step failed: the code for the job (5, or 2 for a
  // download-only run) is recorded with the error, the root and the path of
  // the link that stands in the way (a user's link above the roots, or the
  // administrator's link whose target or way is not only administrators' to
  // change), and the log names the folder (install, data, or one above them)
  // and says where that link lies: at the folder, on the way to it, or
  // inside it (or inside the place it leads to).
  std::optional<std::vector<PathHold>> PrepareInstallRoots(const std::wstring& install_dir,
                                                            const std::wstring& data_dir);
  // Notes the first folder on the way to `dir` that does not exist yet: one
  // this run makes. PrepareInstallRoots notes those of the install, data and
  // download folders.
  void NoteFolderToMake(const std::wstring& dir);
  // Lets the install roots go (root_holds_) and removes the folders the run
  // noted, with the folders in them, where they are empty
  // (RemoveEmptyFolders, base/path_walk.h). BadExit calls it.
  void RemoveFoldersMadeEmpty();
  // For a job that ended with the product whole: removes what the installer
  // moved aside (this run's and earlier runs', as the HKLM record names it;
  // RemoveRecordedMovedAside, src/install/moved_aside.h): only what is the
  // entry that was moved (its identity), never one found by its name alone;
  // one of the installer's entries whole, of a root moved aside whole only
  // the installer's names in it; what lies where users could change it only
  // as the person could remove it. What cannot be removed stays in the
  // record, logged, for the next run. Does nothing in a process that is not
  // elevated.
  void RemoveMovedAside();
  // The holds PrepareInstallRoots returned, kept by a job for its run.
  std::vector<PathHold> root_holds_;
  // A job's run over its install roots: puts the holds PrepareInstallRoots
  // returned in root_holds_ and lets them go when the run ends, however it
  // ends (BadExit may have let them go already).
  class HeldInstallRoots {
   public:
    HeldInstallRoots(std::vector<PathHold>& kept, std::vector<PathHold> holds) : kept_(kept) {
      kept_ = std::move(holds);
    }
    ~HeldInstallRoots() { kept_.clear(); }
    HeldInstallRoots(const HeldInstallRoots&) = delete;
    HeldInstallRoots& operator=(const HeldInstallRoots&) = delete;

   private:
    std::vector<PathHold>& kept_;
  };

  // Records the unfinished install (IsInstallUnfinished), then the install
  // root, the data folder and the brand code; code 4 on a failure.
  bool SetPreRegistry();
  virtual bool SetPostRegistry();
  // The uninstall entry (RegisterUninstallEntry); false when it was not
  // written whole.
  bool WriteUninstallEntry();
  void WriteAutoStartSwitch();
  // Writes the engine library out of the program's resources to
  // unzip_tool_path; otherwise (no temporary folder of the installer's own
  // among them) records kInstReleaseUnzipToolFailed and is false.
  bool ReleaseUnzipTool();
  // Right before each load: the engine library at its path is the file
  // ReleaseUnzipTool wrote (no link on its way, the resource's bytes);
  // otherwise records kInstReleaseUnzipToolFailed and is false. The bytes
  // checked are those of a sealed copy made through a handle that holds the
  // file; with `held` the caller gets both, loads the copy and keeps the
  // file held until the load returned.
  bool CheckUnzipTool(HeldFileCopy* held = nullptr);
  bool InstallComps();
  bool UnzipComponent(const data::Component& component, const std::wstring& folder);
  bool CheckIntegrity(const data::Component& component, const std::wstring& folder);
  bool ExecuteSetup(const data::Component& component, const std::wstring& folder);
  bool WaitForFileLanded(const std::vector<std::wstring>& paths);

  // Sets the state, broadcasting state_cv for the finished states.
  void SetState(std::int32_t value);

  std::int32_t control = 0;  // 0 running, 1 paused, 2 cancelled
  std::mutex control_mutex;
  std::condition_variable control_cv;
  std::promise<std::int32_t> child_ready;
  std::once_flag child_ready_once;
  std::vector<data::Component> components;
  std::atomic<std::int64_t> component_count{-1};  // components.size() once set
  std::weak_ptr<IInstallNotify> notify;
  std::atomic<std::int64_t> install_start_time{0};
  std::atomic<std::int64_t> component_start_time{0};
  std::atomic<std::int64_t> request_start_time{0};
  std::atomic<std::int64_t> download_start_time{0};
  // The engine library's path in the installer's own temporary folder;
  // empty when the run has none, `unzip_tool_missing` then says why.
  std::wstring unzip_tool_path;
  std::string unzip_tool_missing;

 private:
  // Whether the engine library has a path; otherwise records
  // kInstReleaseUnzipToolFailed with the cause, in a line naming it.
  bool UnzipToolHasAPlace();

  std::atomic<bool> recorded_unfinished_{false};  // set by SetPreRegistry
  std::atomic<bool> install_folder_failed_{false};  // set by PrepareInstallRoots
  mutable std::mutex open_way_mutex_;               // guards open_way_folder_
  std::wstring open_way_folder_;                     // set by PrepareInstallRoots
  std::atomic<bool> moved_own_folder_{false};       // set by PrepareInstallRoots
  std::vector<std::wstring> folders_to_make_;      // NoteFolderToMake, on the job's thread
};

// The folder of the component folders: data_dir\Component (also the default
// download folder). Component folder: data_dir\Component\<name>; archive:
// download_dir\<name>.7z.
std::wstring ComponentRootPath();
std::wstring ComponentFolderPath(const data::Component& component);
std::wstring ComponentArchivePath(const data::Component& component);

// Compares two MD5 texts ignoring letter case.
bool Md5Equal(const std::string& a, const std::string& b);

// Milliseconds between two machine-clock nanosecond times, as the reports
// carry them.
std::int32_t ElapsedMs(std::int64_t since_ns);
