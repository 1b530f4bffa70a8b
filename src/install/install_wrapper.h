// The base of the front ends: an install observer that owns the install job
// and the thread that runs it, with the shared steps that end a run: a stop
// that runs once and waits a bounded time for the job, user pause, resume
// and stop from IPC, the links after an install, and the store's start.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "src/config/install_notify.h"
#include "src/install/install_impl.h"

class InstallWrapper : public IInstallNotify {
 public:
  InstallWrapper() = default;
  // Stops a run whose stop never ran (the install thread is then joined or
  // detached, never left joinable).
  ~InstallWrapper() override;

  // Acts only when there is a job and the record's app id and source
  // (absent: empty) are the configured ones: 0 resume, 1 pause, 2 stop.
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;

  // Runs the installation; returns when it has ended.
  virtual void Exec() = 0;
  // The finish step: runs JoinInstallTask once, whichever thread comes first;
  // later calls wait for that one to end.
  virtual void Stop();

  // The job start-up hands over (or none). The install thread shares its
  // ownership.
  void SetJob(std::shared_ptr<InstallImpl> new_job);
  std::shared_ptr<InstallImpl> GetJob();

  // The desktop and Start-menu links after a finished install, its last
  // step: links that cannot be saved are logged and kept owed for a later
  // run (OwedLinks), and the record of an unfinished install is removed when
  // this run's job wrote it and completed. A download-only run (install
  // action 1) on a machine without the product makes no link and sets no
  // link mark: nothing is installed for them to point at.
  void CreateInstallLinks();
  // Starts the store after a finished install and reports the launch.
  void LaunchStoreAfterInstall();

  bool is_done() const { return done.load(); }

 protected:
  // Starts the install thread running the job's Main; false when a stop came
  // first (no thread is started then) or there is no job.
  bool StartInstallThread();
  // Marks done, cancels the job and waits at most 3 seconds (machine clock)
  // for it to finish: joined when it did, else detached with the code 103
  // over 0 or 102.
  void JoinInstallTask();

  std::atomic<bool> done{false};

 private:
  // The links and the desktop-link mark of CreateInstallLinks.
  void MakeInstallLinks();

  std::mutex mutex_;  // job and install_thread
  std::shared_ptr<InstallImpl> job_;
  std::thread install_thread_;
  std::once_flag stop_once_;
};
