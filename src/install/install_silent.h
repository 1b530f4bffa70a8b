// The front end without a window: runs the job at once and waits until the
// job reports an end (complete, error, cancelled, or a hand-over), or until
// a stop has run.
#pragma once

#include <condition_variable>
#include <mutex>

#include "src/install/install_wrapper.h"

class InstallSilent : public InstallWrapper {
 public:
  // Registers the installer's IPC handlers for this front end.
  InstallSilent();
  ~InstallSilent() override;

  void NotifyInstallCtrl(const InstallNotifyInfo& info) override;
  void NotifyAppInstallCtrl(const InstallerAppInstallState& state) override;
  void OnInstallCtrl(const InstallNotifyInfo& info) override;
  void OnAppInstallCtrl(const InstallerAppInstallState& state) override;

  void Exec() override;
  // The base stop, then wakes Exec: a job that never reports an end code
  // after a stop must not leave Exec waiting.
  void Stop() override;

 private:
  void SignalDone();

  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};
