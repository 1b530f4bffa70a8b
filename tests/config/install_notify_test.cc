// The install observer's IPC hook: what each incoming message and the stop
// query do to the observer, directly and through the real channel from a
// peer process.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "ipc/ipc_context.h"
#include "src/config/global_config.h"
#include "src/config/install_notify.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

using json = nlohmann::json;

// Records every call the install handlers make, under one mutex, so the IPC thread and the test
// thread can share it. The notice, app-state and user-control methods call notify_all to wake the
// bounded waits below.
class RecordingObserver : public IInstallNotify {
 public:
  void NotifyInstallCtrl(const InstallNotifyInfo& info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.push_back(info);
    cv_.notify_all();
  }
  void NotifyAppInstallCtrl(const InstallerAppInstallState& state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    app_states_.push_back(state);
    cv_.notify_all();
  }
  void OnInstallerParams(const InstallerParams& params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    params_.push_back(params);
  }
  // These two record nothing, so the tests see notices and app states only through the Notify
  // methods.
  void OnInstallCtrl(const InstallNotifyInfo&) override {}
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override {
    std::lock_guard<std::mutex> lock(mutex_);
    controls_.push_back(ctrl);
    cv_.notify_all();
  }

  // Each accessor returns a copy taken under the lock, so the caller's vector does not change
  // while the IPC thread appends.
  std::vector<InstallNotifyInfo> notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }
  std::vector<InstallCtrl> controls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return controls_;
  }
  std::vector<InstallerAppInstallState> app_states() {
    std::lock_guard<std::mutex> lock(mutex_);
    return app_states_;
  }
  std::vector<InstallerParams> params() {
    std::lock_guard<std::mutex> lock(mutex_);
    return params_;
  }
  // Waits (bounded, real time) until `n` controls or app states arrived.
  bool WaitForControls(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for with a predicate rechecks the count after every wakeup and returns false if 30
    // seconds pass without it being reached.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return controls_.size() >= n; });
  }
  bool WaitForAppStates(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return app_states_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<InstallNotifyInfo> notices_;
  std::vector<InstallCtrl> controls_;
  std::vector<InstallerAppInstallState> app_states_;
  std::vector<InstallerParams> params_;
};

struct EnvironmentCase {
  const char* name;
  const char* data;
  std::optional<int> code;  // the event notified, none for no notice
  std::optional<std::string> message;
  // Says whether handling the result must change LastEnvironmentCheckTime.
  bool check_time_set = false;
};

class EnvironmentResultTest : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(EnvironmentResultTest, ResultBecomesItsEvent) {
  const EnvironmentCase c = GetParam();
  RecordingObserver observer;
  // The check's time is the process's: compare with what it was before.
  const std::int64_t check_time_before = LastEnvironmentCheckTime();
  // The handler returns true for every well-formed result, including those that produce no notice.
  EXPECT_TRUE(IInstallNotify::HandleCheckEnvironmentResult(observer, json::parse(c.data)));
  const auto notices = observer.notices();
  if (!c.code) {
    EXPECT_TRUE(notices.empty());
  } else {
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].code, *c.code);
    EXPECT_EQ(notices[0].message, c.message);
    // A notice made from an environment result carries only code and message; component_type,
    // percent and count stay empty.
    EXPECT_FALSE(notices[0].component_type || notices[0].percent || notices[0].count);
  }
  // Only result 1 changes the stored check time; the other cases expect it unchanged.
  EXPECT_EQ(LastEnvironmentCheckTime() != check_time_before, c.check_time_set);
}

INSTANTIATE_TEST_SUITE_P(
    Results, EnvironmentResultTest,
    ::testing::Values(EnvironmentCase{"Running", R"({"result":1})", std::nullopt, std::nullopt, true},
                      EnvironmentCase{"Cancelled", R"({"result":2})", 10, std::nullopt},
                      EnvironmentCase{"Succeeded", R"({"result":3,"msg":"ok"})", 9, std::nullopt},
                      EnvironmentCase{"Failed", R"({"result":4})", 12, std::nullopt},
                      EnvironmentCase{"FailedWithText", R"({"result":4,"msg":"no vt"})", 12, std::string("no vt")},
                      EnvironmentCase{"Zero", R"({"result":0})", std::nullopt, std::nullopt},
                      EnvironmentCase{"Five", R"({"result":5})", std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<EnvironmentCase>& info) { return std::string(info.param.name); });

TEST(InstallNotifyHandlersTest, MalformedDataReachesNoObserver) {
  RecordingObserver observer;
  // Each input lacks a required key, has a wrong type or is not an object; every handler returns
  // false and no observer method runs.
  EXPECT_FALSE(IInstallNotify::HandleCheckEnvironmentResult(observer, json::parse(R"({"msg":"x"})")));
  EXPECT_FALSE(IInstallNotify::HandleInstallCtrl(observer, json::parse(R"({"app_id":"com.game"})")));
  EXPECT_FALSE(IInstallNotify::HandleInstallCtrl(observer, json::parse(R"({"code":0,"app_id":5})")));
  EXPECT_FALSE(IInstallNotify::HandleAppInstallState(
      observer, json::parse(R"({"app_id":"a","state":"s","progress":50,"completed_size":"1","total_size":"2",)"
                            R"("download_speed":"3","is_installing_engine":false})")));
  EXPECT_FALSE(IInstallNotify::HandleInstallerParams(observer, json::parse(R"({"app_id":"a"})")));
  EXPECT_FALSE(IInstallNotify::HandleInstallCtrl(observer, json("not an object")));
  EXPECT_TRUE(observer.notices().empty());
  EXPECT_TRUE(observer.controls().empty());
  EXPECT_TRUE(observer.app_states().empty());
  EXPECT_TRUE(observer.params().empty());
}

TEST(InstallNotifyHandlersTest, ParamsAndControlReachTheirOperations) {
  RecordingObserver observer;
  EXPECT_TRUE(IInstallNotify::HandleInstallerParams(
      observer, json::parse(R"({"app_id":"com.game","pseudo_protocol":"veltris://x"})")));
  EXPECT_TRUE(IInstallNotify::HandleInstallCtrl(observer, json::parse(R"({"code":1})")));
  ASSERT_EQ(observer.params().size(), 1u);
  // show is absent, so the optional stays empty rather than holding false.
  EXPECT_EQ(observer.params()[0].pseudo_protocol, "veltris://x");
  EXPECT_FALSE(observer.params()[0].show);
  ASSERT_EQ(observer.controls().size(), 1u);
  EXPECT_EQ(observer.controls()[0].code, 1);
  EXPECT_FALSE(observer.controls()[0].app_id);
  EXPECT_TRUE(observer.notices().empty()) << "50004 notifies nothing";
}

TEST(InstallNotifyHandlersTest, StopQueryStopsOnlyItsOwnChannel) {
  testsupport::TempMachine machine;
  // AnswerStopDownload compares the query with g_config's channel and takes the app id and source
  // from g_config, so these are set first.
  g_config->install_config.channel_id = 2001;
  g_config->install_config.app_id = "com.game";
  g_config->sdk_product = "Tolvern";
  RecordingObserver observer;
  // A different channel, no channel, a string channel and null each get a null answer and produce
  // no control.
  for (const char* other : {R"({"channel_id":2000})", R"({})", R"({"channel_id":"2001"})", "null"}) {
    EXPECT_TRUE(IInstallNotify::AnswerStopDownload(observer, json::parse(other)).is_null()) << other;
  }
  EXPECT_TRUE(observer.controls().empty());
  // The matching channel also gets a null answer but produces a code 2 control carrying g_config's
  // app id and sdk_product as its source.
  EXPECT_TRUE(IInstallNotify::AnswerStopDownload(observer, json::parse(R"({"channel_id":2001})")).is_null());
  const auto controls = observer.controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].code, 2);
  EXPECT_EQ(controls[0].app_id, "com.game");
  EXPECT_EQ(controls[0].source, "Tolvern");
}

// A download-only installer's endpoint with the handlers registered; a peer
// process sends user control and the stop query over the real channel.
TEST(InstallNotifyIpcTest, PeerMessagesAndTheStopQueryReachTheObserver) {
  testsupport::TempMachine machine;
  g_config->install_action = 1;
  // The channel set here must match the channel_id the peer's stop query sends later.
  g_config->install_config.channel_id = 2002;
  g_config->install_config.app_id = "com.game";
  g_config->sdk_product = "";
  RecordingObserver observer;
  // InitIpc registers the handlers before IpcContext::Init opens the channel, and the teardown at
  // the end runs in the reverse order.
  observer.InitIpc();
  ipc::IpcContext::Get().Init(ipc::ClientType::kInstallerDownloader);

  // Each run starts the vipc tool with the given arguments, collects its output lines until its
  // output ends, then waits for it to exit.
  auto run = [](const std::vector<std::string>& args) {
    testsupport::SpawnedPeer peer(testsupport::BuiltProgram("tools/vipc"), args);
    std::vector<std::string> lines;
    while (auto line = peer.ReadLine()) lines.push_back(*line);
    peer.Wait();
    return lines;
  };
  auto sent = run({"send", "--to", "10011", "--msg", "50002", "--data", R"({"code":0,"app_id":"com.game"})"});
  ASSERT_FALSE(sent.empty());
  // The tool's last line reports the send; the control itself arrives asynchronously, hence the
  // wait that follows.
  EXPECT_EQ(sent.back(), "ok");
  ASSERT_TRUE(observer.WaitForControls(1));
  EXPECT_EQ(observer.controls()[0].code, 0);

  run({"send", "--to", "10011", "--msg", "50001", "--data",
       R"({"app_id":"a","state":"app_downloading","progress":"5","completed_size":"1","total_size":"20",)"
       R"("download_speed":"3","is_installing_engine":false})"});
  ASSERT_TRUE(observer.WaitForAppStates(1));
  EXPECT_EQ(observer.app_states()[0].state, "app_downloading");
  // The message had no app_type, so the reader's default of 0 reaches the observer.
  EXPECT_EQ(observer.app_states()[0].app_type, 0);

  auto answer = run({"query", "--to", "10011", "--query", "50001", "--data", R"({"channel_id":2002})", "--timeout",
                     "500000"});
  ASSERT_FALSE(answer.empty());
  // The stop query is answered with a JSON null, and the code 2 control it triggers is the second
  // one recorded.
  EXPECT_EQ(answer.back(), "null");
  ASSERT_TRUE(observer.WaitForControls(2));
  EXPECT_EQ(observer.controls()[1].code, 2);
  EXPECT_EQ(observer.controls()[1].app_id, "com.game");

  observer.DetachIpc();
  ipc::IpcContext::Get().Uninit(false);
}

}  // namespace
