// WinMain of an installed product with a front end that stands in for the
// window (the road a partial installation takes): it prints which front end
// start-up asked for, runs the job start-up handed it to its end, printing
// each notice code ("notice <code>"), and the program prints
// "exit <code>".
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/module.h"
#include "src/app/entry.h"
#include "src/install/install_wrapper.h"

namespace {

class WindowStandIn : public InstallWrapper {
 public:
  void NotifyInstallCtrl(const InstallNotifyInfo& info) override {
    std::printf("notice %d\n", info.code);
    std::fflush(stdout);
    if (!IsFinishedState(info.code)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    cv_.notify_all();
  }
  void NotifyAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnInstallCtrl(const InstallNotifyInfo&) override {}
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}

  void Exec() override {
    if (StartInstallThread()) {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return finished_; });
    } else {
      std::printf("no job\n");
    }
    Stop();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
};

}  // namespace

int main() {
  SetFrontEndMaker([](bool silent) -> std::optional<FrontEnd> {
    std::printf("front end %s\n", silent ? "silent" : "window");
    std::fflush(stdout);
    auto front_end = std::make_shared<WindowStandIn>();
    FrontEnd handle;
    handle.observer = front_end;
    handle.set_job = [front_end](std::shared_ptr<InstallImpl> job) { front_end->SetJob(std::move(job)); };
    handle.exec = [front_end] { front_end->Exec(); };
    return handle;
  });
  const int code = WinMain(platform::GetModuleHandleW(nullptr));
  WaitEnvironmentReportThread(2000);
  std::printf("exit %d\n", code);
  std::fflush(stdout);
  return 0;
}
