// The front-end base and the silent front end with jobs that behave as a
// test needs: finish, fail, honour a cancel, or ignore it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/env/multi_inst.h"
#include "common/env/product_settings.h"
#include "common/env/registry_access.h"
#include "src/config/global_config.h"
#include "src/install/install_silent.h"
#include "tests/support/fresh_installer_run.h"
#include "tests/support/temp_machine.h"

namespace {

enum class Behaviour {
  kComplete,       // reports complete
  kFailWith3,      // records 3, reports error
  kHonourCancel,   // waits for the cancel, then reports cancelled with 102
  kIgnoreCancel,   // waits until the test releases it, reports nothing
  kFailThenHang,   // records 3 and then waits, reporting nothing
  kRecordThenComplete,  // records its install as unfinished, reports complete
};

class ScriptedJob : public InstallImpl {
 public:
  ScriptedJob(std::weak_ptr<IInstallNotify> notify, Behaviour behaviour)
      : InstallImpl(std::move(notify)), behaviour_(behaviour) {}

  InstErrorCode Main() override {
    started_.store(true);
    switch (behaviour_) {
      case Behaviour::kRecordThenComplete:
        EXPECT_TRUE(SetPreRegistry());
        [[fallthrough]];
      case Behaviour::kComplete:
        SetState(kStateComplete);
        NotifyFrontEnd(NoticeOf(kStateComplete));
        break;
      case Behaviour::kFailWith3:
        g_config->set_error_code(kInstSetupFailed);
        SetState(kStateError);
        NotifyFrontEnd(NoticeOf(kStateError));
        break;
      case Behaviour::kHonourCancel: {
        std::unique_lock<std::mutex> lock(control_mutex);
        control_cv.wait(lock, [this] { return control == 2; });
        lock.unlock();
        g_config->set_error_code(kInstUserCancel);
        SetState(kStateCancelled);
        NotifyFrontEnd(NoticeOf(kStateCancelled));
        break;
      }
      case Behaviour::kFailThenHang:
        g_config->set_error_code(kInstSetupFailed);
        [[fallthrough]];
      case Behaviour::kIgnoreCancel: {
        std::unique_lock<std::mutex> lock(release_mutex_);
        release_cv_.wait(lock, [this] { return released_; });
        // Reports after the front end may be gone: the weak reference drops it.
        NotifyFrontEnd(NoticeOf(kStateComplete));
        break;
      }
    }
    ended_.store(true);
    return static_cast<InstErrorCode>(g_config->error_code());
  }
  void Cancel() override {
    cancels_.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(control_mutex);
      control = 2;
    }
    control_cv.notify_all();
  }
  void Pause() override { pauses_.fetch_add(1); }
  void Resume() override { resumes_.fetch_add(1); }

  void Release() {
    {
      std::lock_guard<std::mutex> lock(release_mutex_);
      released_ = true;
    }
    release_cv_.notify_all();
  }
  bool started() const { return started_.load(); }
  bool ended() const { return ended_.load(); }
  int cancels() const { return cancels_.load(); }
  int pauses() const { return pauses_.load(); }
  int resumes() const { return resumes_.load(); }

 private:
  Behaviour behaviour_;
  std::atomic<bool> started_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int> cancels_{0};
  std::atomic<int> pauses_{0};
  std::atomic<int> resumes_{0};
  std::mutex release_mutex_;
  std::condition_variable release_cv_;
  bool released_ = false;
};

class InstallSilentTest : public testsupport::MachineTest {
 protected:
  InstallSilentTest() {
    testsupport::ForgetInstallerRunAnswers();
    MultiInst::Instance().Init(L"Veltris");
    g_config->set_error_code(0);
    g_config->install_action = 0;
    g_config->install_config.app_id = "com.game";
    g_config->sdk_product = "Tolvern";
    g_config->install_config.pullup_type = 0;  // no store start in these runs
    g_config->install_config.create_desktop_link = 0;
    g_config->install_config.create_start_menu_link = 0;
  }

  std::shared_ptr<ScriptedJob> Give(Behaviour behaviour) {
    auto job = std::make_shared<ScriptedJob>(front_end_, behaviour);
    front_end_->SetJob(job);
    return job;
  }

  // Runs Exec on a thread of its own; the future is ready when it returned.
  std::future<void> ExecAsync() {
    return std::async(std::launch::async, [fe = front_end_] { fe->Exec(); });
  }

  static void WaitUntil(const std::function<bool()>& predicate) {
    for (int i = 0; i < 30000 && !predicate(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(predicate());
  }

  std::shared_ptr<InstallSilent> front_end_ = std::make_shared<InstallSilent>();
};

InstallCtrl Control(int code, const char* app_id, const char* source) {
  InstallCtrl c;
  c.code = code;
  if (app_id != nullptr) c.app_id = app_id;
  if (source != nullptr) c.source = source;
  return c;
}

TEST_F(InstallSilentTest, ACompletedJobEndsExecWithSuccess) {
  auto job = Give(Behaviour::kComplete);
  front_end_->Exec();
  EXPECT_TRUE(job->ended());
  EXPECT_EQ(g_config->error_code(), 0);
  EXPECT_EQ(job->cancels(), 1) << "the finish step cancels once";
}

TEST_F(InstallSilentTest, AFailedJobKeepsItsCode) {
  auto job = Give(Behaviour::kFailWith3);
  front_end_->Exec();
  EXPECT_EQ(g_config->error_code(), kInstSetupFailed);
}

TEST_F(InstallSilentTest, AStopFromIpcCancelsTheJob) {
  auto job = Give(Behaviour::kHonourCancel);
  auto exec = ExecAsync();
  WaitUntil([&] { return job->started(); });
  front_end_->OnUserInstallCtrl(Control(2, "com.game", "Tolvern"));
  exec.wait();
  EXPECT_TRUE(job->ended());
  EXPECT_EQ(g_config->error_code(), kInstUserCancel);
}

// A job that never reports an end after the stop: Exec does not wait for
// ever, and the run ends with the stop time-out code.
TEST_F(InstallSilentTest, AJobThatIgnoresTheStopEndsWith103) {
  auto job = Give(Behaviour::kIgnoreCancel);
  auto exec = ExecAsync();
  WaitUntil([&] { return job->started(); });
  front_end_->OnUserInstallCtrl(Control(2, "com.game", "Tolvern"));
  exec.wait();
  EXPECT_EQ(g_config->error_code(), kInstStopTimeout);
  EXPECT_FALSE(job->ended());
  // The detached install thread shares the job: it still runs on a live job
  // after the front end is gone.
  front_end_.reset();
  job->Release();
  WaitUntil([&] { return job->ended(); });
}

TEST_F(InstallSilentTest, AnEarlierFailureCodeSurvivesTheStopTimeOut) {
  auto job = Give(Behaviour::kFailThenHang);
  auto exec = ExecAsync();
  WaitUntil([&] { return job->started(); });
  front_end_->OnUserInstallCtrl(Control(2, "com.game", "Tolvern"));
  exec.wait();
  EXPECT_EQ(g_config->error_code(), kInstSetupFailed);
  job->Release();
  WaitUntil([&] { return job->ended(); });
}

TEST_F(InstallSilentTest, ControlForAnotherAppOrSourceIsIgnored) {
  auto job = Give(Behaviour::kHonourCancel);
  auto exec = ExecAsync();
  WaitUntil([&] { return job->started(); });
  front_end_->OnUserInstallCtrl(Control(2, "com.game", "Other"));
  front_end_->OnUserInstallCtrl(Control(2, "com.other", "Tolvern"));
  front_end_->OnUserInstallCtrl(Control(1, "com.game", nullptr));
  EXPECT_EQ(job->cancels(), 0);
  EXPECT_EQ(job->pauses(), 0);
  front_end_->OnUserInstallCtrl(Control(1, "com.game", "Tolvern"));
  front_end_->OnUserInstallCtrl(Control(0, "com.game", "Tolvern"));
  front_end_->OnUserInstallCtrl(Control(7, "com.game", "Tolvern"));
  EXPECT_EQ(job->pauses(), 1);
  EXPECT_EQ(job->resumes(), 1);
  EXPECT_EQ(job->cancels(), 0);
  front_end_->OnUserInstallCtrl(Control(2, "com.game", "Tolvern"));
  exec.wait();
}

TEST_F(InstallSilentTest, TwoStopsFromTwoThreadsJoinOnce) {
  auto job = Give(Behaviour::kHonourCancel);
  auto exec = ExecAsync();
  WaitUntil([&] { return job->started(); });
  std::thread a([this] { front_end_->OnUserInstallCtrl(Control(2, "com.game", "Tolvern")); });
  std::thread b([this] { front_end_->OnUserInstallCtrl(Control(2, "com.game", "Tolvern")); });
  a.join();
  b.join();
  exec.wait();
  EXPECT_EQ(job->cancels(), 1);
}

TEST_F(InstallSilentTest, AStopBeforeTheThreadStartsRunsNoJob) {
  auto job = Give(Behaviour::kComplete);
  front_end_->Stop();
  front_end_->Exec();
  EXPECT_FALSE(job->started());
}

// The links end the record of an unfinished install only in the run whose
// job wrote it: a job that completes without installing (an install action
// outside 0 to 2 runs no stage) leaves an earlier run's record in place.
TEST_F(InstallSilentTest, OnlyTheJobThatRecordedAnUnfinishedInstallEndsTheRecord) {
  g_config->set_install_dir(L"C:\\Program Files\\Morvane\\Veltris");
  g_config->set_data_dir(L"C:\\VeltrisData");
  const struct {
    const char* name;
    Behaviour behaviour;
    bool record_stays;
  } cases[] = {{"installs nothing", Behaviour::kComplete, true},
               {"records, then completes", Behaviour::kRecordThenComplete, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(MarkInstallUnfinished());  // an earlier run's
    auto front_end = std::make_shared<InstallSilent>();
    auto job = std::make_shared<ScriptedJob>(front_end, c.behaviour);
    front_end->SetJob(job);
    front_end->Exec();
    EXPECT_EQ(g_config->error_code(), kInstSuccess);
    EXPECT_EQ(IsInstallUnfinished(), c.record_stays);
  }
}

}  // namespace
