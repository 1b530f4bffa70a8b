// The store readiness check: the reply reader, the two probes against the
// store stand-in (tools/vstore), the loop's counting with scripted probes,
// and the check thread's stop and ownership rules.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/env/multi_inst.h"
#include "ipc/ipc_context.h"
#include "platform/process.h"
#include "src/config/global_config.h"
#include "src/store/store_client.h"
#include "src/store/store_readiness.h"
#include "tests/support/fresh_installer_run.h"
#include "tests/support/process_log.h"
#include "tests/support/stand_in.h"
#include "tests/support/store_stand_in.h"
#include "tests/support/temp_machine.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testsupport::WaitUntil;

class Window : public IInstallNotify {
 public:
  void NotifyInstallCtrl(const InstallNotifyInfo& info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_.push_back(info.code);
    EXPECT_FALSE(info.component_type || info.percent || info.count || info.message) << "only the code is set";
  }
  void NotifyAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnInstallCtrl(const InstallNotifyInfo&) override {}
  void OnAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}
  std::vector<int> codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> codes_;
};

TEST(StoreStateFromJsonTest, TheReplyIsReadStrictly) {
  StoreState s = StoreStateFromJson(json{{"state", true}});
  EXPECT_EQ(s.state, std::optional<bool>(true));
  EXPECT_FALSE(s.webview_loaded);
  s = StoreStateFromJson(json{{"state", false}, {"webview_loaded", true}, {"other", 1}});
  EXPECT_EQ(s.state, std::optional<bool>(false));
  EXPECT_EQ(s.webview_loaded, std::optional<bool>(true));
  const json bad[] = {json{{"webview_loaded", true}}, json{{"state", "yes"}},
                      json{{"state", true}, {"webview_loaded", 1}}, json(nullptr), json::array({true})};
  for (const json& reply : bad) EXPECT_THROW(StoreStateFromJson(reply), json::exception) << reply.dump();
}

// The probes against the store stand-in. The state query waits a second of
// machine time and the heartbeat counts for 3 seconds: real time here, so a
// loaded machine's store still answers within them.
class StoreProbeTest : public ::testing::Test {
 protected:
  // The probes' waits are measured on the machine clock, so a time scale of 1.0 makes that one
  // second and those 3 seconds real ones.
  StoreProbeTest() : machine_(RealTime()) {}
  static testsupport::MachineSetup RealTime() {
    testsupport::MachineSetup desc;
    desc.time_scale = 1.0;
    return desc;
  }
  void SetUp() override {
    testsupport::ForgetInstallerRunAnswers();
    MultiInst::Instance().Init(L"Veltris");
  }
  void TearDown() override {
    started_.EndAll();
  }
  void StartStandInStore() { ASSERT_TRUE(testsupport::StartStandInStore(machine_, started_)); }
  void Stage(const json& stand_in) {
    machine_.Update([&](json& j) { j["store_stand_in"] = stand_in; });
  }
  // Each probe's result and the one line it logged.
  struct Probe {
    bool result;
    std::vector<std::string> lines;
  };
  Probe Webview() { return Run(IsWebviewReady, "IsWebviewReady"); }
  Probe Working() { return Run(IsEnvironmentCheckWorking, "IsEnvironmentCheckWorking"); }
  // The log is opened just before the probe and finished just after it, so the probe's line is
  // filtered out by its own name and no other call's lines are included.
  Probe Run(bool (*probe)(), const char* name) {
    testsupport::ProcessLog log(machine_, "veltris_install");
    const bool result = probe();
    return Probe{result, testsupport::ProcessLog::Messages(log.Finish(), name)};
  }

  testsupport::TempMachine machine_;
  testsupport::StartedProcesses started_;
};

// The heartbeat, as the store's message 50005 with result 1 sets it.
void Heartbeat() {
  // The window is thrown away: what the check needs from the heartbeat is kept outside it, since
  // IsEnvironmentCheckWorking fails with "timestamp not match" until this has run.
  Window window;
  ASSERT_TRUE(IInstallNotify::HandleCheckEnvironmentResult(window, json{{"result", 1}}));
}

TEST_F(StoreProbeTest, TheProbesReadTheStoresAnswer) {
  using Lines = std::vector<std::string>;
  Probe p = Webview();
  EXPECT_FALSE(p.result);
  EXPECT_EQ(p.lines, Lines{"process not exist"});
  p = Working();
  EXPECT_FALSE(p.result);
  EXPECT_EQ(p.lines, Lines{"process not exist"});

  StartStandInStore();
  Stage({{"state", true}, {"webview_loaded", nullptr}});
  p = Webview();
  EXPECT_FALSE(p.result);
  EXPECT_EQ(p.lines, Lines{"query store state failed. value invalid"});
  p = Working();
  EXPECT_FALSE(p.result) << "no heartbeat has come yet";
  EXPECT_EQ(p.lines, Lines{"query store state failed. timestamp not match"});

  Heartbeat();
  p = Working();
  // A null webview_loaded does not fail this probe, so it judges state and the heartbeat only, and
  // a success logs nothing.
  EXPECT_TRUE(p.result);
  EXPECT_TRUE(p.lines.empty());

  Stage({{"state", true}, {"webview_loaded", true}});
  EXPECT_TRUE(Webview().result);

  // A "reply" entry is sent as the raw answer. With state missing, the web-view probe reports the
  // JSON as failed, while the working probe reports the value as invalid.
  Stage({{"reply", {{"webview_loaded", true}}}});
  p = Webview();
  EXPECT_FALSE(p.result);
  EXPECT_EQ(p.lines, Lines{"query store json failed"});
  // A fresh heartbeat is given before each poll because the one before may already be older than
  // the 3 seconds it counts for. Then the failure comes from the reply alone.
  Heartbeat();
  p = Working();
  EXPECT_FALSE(p.result);
  EXPECT_EQ(p.lines, Lines{"query store state failed. value invalid"});

  Stage({{"reply", {{"state", "yes"}, {"webview_loaded", true}}}});
  Heartbeat();
  p = Working();
  EXPECT_FALSE(p.result);
  EXPECT_EQ(p.lines, Lines{"query store state failed. value invalid"});

  Stage({{"state", false}, {"webview_loaded", true}});
  // A loaded web view is not enough: with state false the web-view probe fails as well.
  EXPECT_FALSE(Webview().result);
}

TEST_F(StoreProbeTest, AStoreThatDoesNotAnswerFailsBothProbes) {
  Stage({{"answer_queries", false}});
  StartStandInStore();
  Probe p = Webview();
  EXPECT_FALSE(p.result);
  EXPECT_EQ(p.lines, std::vector<std::string>{"query store state failed. not get value"});
  Heartbeat();
  p = Working();
  EXPECT_FALSE(p.result);
  EXPECT_EQ(p.lines, std::vector<std::string>{"query store state failed. not get value"});
}

// Scripted probes: each call takes the next answer; past the script a probe
// sets the stop flag (when given) and answers true.
struct ScriptedProbes {
  // Guards the scripts and the counters, because the check thread calls Next while the test thread
  // reads webview_calls.
  std::mutex mutex;
  std::deque<bool> webview;
  std::deque<bool> working;
  int webview_calls = 0;
  int working_calls = 0;
  // Shared with the loop. Setting it when a script runs out ends the loop instead of letting it
  // poll on.
  std::shared_ptr<StoreCheckStopFlag> stop_when_done;

  StoreProbes Make() {
    StoreProbes probes;
    // The lambdas hold this, so the struct must outlive every call made through the returned
    // probes.
    probes.webview_ready = [this] { return Next(webview, webview_calls); };
    probes.check_working = [this] { return Next(working, working_calls); };
    return probes;
  }
  bool Next(std::deque<bool>& script, int& calls) {
    std::lock_guard<std::mutex> lock(mutex);
    // Counted before the script is checked, so the call that runs past the script and sets the
    // flag is counted too.
    ++calls;
    if (script.empty()) {
      if (stop_when_done) stop_when_done->Set();
      return true;
    }
    const bool answer = script.front();
    script.pop_front();
    return answer;
  }
};

std::deque<bool> Repeat(bool value, int n) { return std::deque<bool>(static_cast<std::size_t>(n), value); }

struct LoopCase {
  const char* name;
  bool store_was_running;
  std::deque<bool> webview;
  std::deque<bool> working;
  int webview_calls;
  int working_calls;
  bool gives_up;
};

// Lets gtest print a case by its name.
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class CheckLoopTest : public testsupport::MachineTest, public ::testing::WithParamInterface<LoopCase> {};

// The loop runs on the test thread. It returns either after giving up or once a probe past its
// script sets the stop flag. The counts show how far it went. For example, in
// ASuccessResetsTheCount, 15 failures, 1 success and 15 failures are 31 calls, and the 32nd sets
// the flag with no event.
TEST_P(CheckLoopTest, TheLoopCountsFailuresInARow) {
  const LoopCase& c = GetParam();
  auto window = std::make_shared<Window>();
  auto stop = std::make_shared<StoreCheckStopFlag>();
  ScriptedProbes probes;
  probes.webview = c.webview;
  probes.working = c.working;
  probes.stop_when_done = stop;
  CheckEnvironmentLoop(c.store_was_running, window, stop, probes.Make());
  EXPECT_EQ(probes.webview_calls, c.webview_calls);
  EXPECT_EQ(probes.working_calls, c.working_calls);
  // Giving up sends exactly one kEventStoreCheckGaveUp. Every other way out sends nothing.
  EXPECT_EQ(window->codes(), c.gives_up ? std::vector<int>{kEventStoreCheckGaveUp} : std::vector<int>{});
}

std::deque<bool> Concat(std::deque<bool> a, const std::deque<bool>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckLoopTest,
    ::testing::Values(
        // The web view never comes: 15 tries, then the 16th failed poll gives up.
        LoopCase{"NeverReady", false, Repeat(false, 15), Repeat(false, 16), 15, 16, true},
        LoopCase{"ReadyOnTheThirdTry", false, {false, false, true}, Repeat(false, 16), 3, 16, true},
        LoopCase{"StoreAlreadyRan", true, {}, Repeat(false, 16), 0, 16, true},
        // One success in between resets the count.
        LoopCase{"ASuccessResetsTheCount", true, {},
                 Concat(Concat(Repeat(false, 15), {true}), Repeat(false, 15)), 0, 32, false},
        LoopCase{"FifteenFailuresAreNotEnough", true, {}, Repeat(false, 15), 0, 16, false}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return info.param.name; });

TEST(CheckLoopStopTest, AFlagSetBeforeTheStartEndsTheLoopWithoutAQuery) {
  testsupport::TempMachine machine;
  auto window = std::make_shared<Window>();
  StoreReadinessCheck check;
  check.stop_flag()->Set();
  ScriptedProbes probes;
  // The check's own flag is passed in, already set. The loop returns before any probe call and
  // with no event.
  CheckEnvironmentLoop(false, window, check.stop_flag(), probes.Make());
  EXPECT_EQ(probes.webview_calls + probes.working_calls, 0);
  EXPECT_TRUE(window->codes().empty());
}

TEST(CheckLoopStopTest, StoppingTheCheckEndsItsThread) {
  testsupport::TempMachine machine;
  auto window = std::make_shared<Window>();
  ScriptedProbes probes;
  probes.webview = Repeat(false, 15);
  // The loop is stopped while it is still polling, so the test expects no give-up event.
  probes.working = Repeat(false, 1000);
  StoreReadinessCheck check;
  ASSERT_TRUE(check.Start(false, window, probes.Make()));
  EXPECT_FALSE(check.Start(false, window, probes.Make())) << "one thread per check";
  // Waits until the thread is inside the loop, so the stop ends a running thread and not one that
  // has not started yet.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(probes.mutex);
    return probes.webview_calls > 0;
  }));
  check.Stop();
  // Only the check's own reference to the flag is left, so the thread has let go of its copy by
  // the time Stop returns.
  EXPECT_EQ(check.stop_flag().use_count(), 1) << "the thread has ended";
  EXPECT_TRUE(window->codes().empty());
  // A stopped check cannot be started again: each check runs its thread at most once.
  EXPECT_FALSE(check.Start(false, window, probes.Make())) << "no restart";
}

// A window that owns its check and is dropped last by the check thread
// itself, right after it has handed the window event 11.
class OwningWindow : public Window {
 public:
  void NotifyInstallCtrl(const InstallNotifyInfo& info) override {
    Window::NotifyInstallCtrl(info);
    notified->set_value();
    // Keeps the check thread inside the notification until the test releases it. This gives the
    // test time to drop its own reference first.
    released.wait();
  }
  StoreReadinessCheck check;
  // The promise lives in a shared_ptr, and the test takes its future before the check starts.
  std::shared_ptr<std::promise<void>> notified = std::make_shared<std::promise<void>>();
  std::shared_future<void> released;
};

TEST(CheckLoopStopTest, AWindowDroppedByTheCheckThreadEndsCleanly) {
  testsupport::TempMachine machine;
  auto window = std::make_shared<OwningWindow>();
  std::future<void> notified = window->notified->get_future();
  std::promise<void> released;
  window->released = released.get_future().share();
  ScriptedProbes probes;
  probes.working = Repeat(false, 16);
  // With store_was_running true, the scripted 16 failed polls lead straight to the give-up event.
  ASSERT_TRUE(window->check.Start(true, window, probes.Make()));
  notified.wait();
  std::weak_ptr<OwningWindow> gone = window;
  window.reset();  // the check thread now holds the last reference
  // Once released, the thread returns from the callback and drops the last reference. That
  // destroys the window, including the check whose thread this is. The window expiring shows that
  // this finished.
  released.set_value();
  ASSERT_TRUE(WaitUntil([&] { return gone.expired(); }));
  EXPECT_EQ(probes.working_calls, 16);
}

TEST(CheckLoopStopTest, AWindowThatIsGoneGetsNoEvent) {
  testsupport::TempMachine machine;
  auto window = std::make_shared<Window>();
  std::weak_ptr<IInstallNotify> weak = window;
  window.reset();
  auto stop = std::make_shared<StoreCheckStopFlag>();
  ScriptedProbes probes;
  probes.working = Repeat(false, 16);
  // Only a weak reference reaches the loop. With the window gone it still makes all 16 polls and
  // gives up, with no one left to notify.
  CheckEnvironmentLoop(true, weak, stop, probes.Make());
  EXPECT_EQ(probes.working_calls, 16);
}

// The whole check with the real probes: a store that is missing, and one
// whose check never runs, both end in event 11 after 15 web-view tries and
// 16 failed polls, on the machine's clock.
class CheckLoopStoreTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    testsupport::ForgetInstallerRunAnswers();
    MultiInst::Instance().Init(L"Veltris");
  }
  void TearDown() override {
    started_.EndAll();
  }
  testsupport::StartedProcesses started_;
};

TEST_F(CheckLoopStoreTest, AMissingStoreGivesUpWithEvent11) {
  auto window = std::make_shared<Window>();
  StoreReadinessCheck check;
  testsupport::ProcessLog log(machine_, "veltris_install");
  // Without probes, Start uses the real ones, which find no store process.
  ASSERT_TRUE(check.Start(false, window));
  ASSERT_TRUE(WaitUntil([&] { return !window->codes().empty(); }));
  // Stopped before the log is finished, so the thread has ended and no later line can be missed.
  check.Stop();
  const std::string text = log.Finish();
  EXPECT_EQ(window->codes(), std::vector<int>{kEventStoreCheckGaveUp});
  const auto lines = testsupport::ProcessLog::Messages(text, "CheckEnvironmentLoop");
  // Each failed web-view try and each failed poll logs one line, and giving up logs one more line.
  // The probes' own lines, 15 and 16, are checked after this.
  std::vector<std::string> expected(15, "check webview failed");
  expected.insert(expected.end(), 16, "check env working failed");
  expected.push_back("check env working failed to many times. notify time out");
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(testsupport::ProcessLog::Messages(text, "IsWebviewReady").size(), 15u);
  EXPECT_EQ(testsupport::ProcessLog::Messages(text, "IsEnvironmentCheckWorking").size(), 16u);
}

TEST_F(CheckLoopStoreTest, AStoreWhoseCheckDoesNotRunGivesUpWithEvent11) {
  // With state false, the web-view probe fails even though the web view is loaded, as in the probe
  // test.
  machine_.Update([](json& j) { j["store_stand_in"] = {{"state", false}, {"webview_loaded", true}}; });
  ASSERT_TRUE(testsupport::StartStandInStore(machine_, started_));

  auto window = std::make_shared<Window>();
  auto stop = std::make_shared<StoreCheckStopFlag>();
  // Runs on the test thread with the real probes and returns only after giving up.
  CheckEnvironmentLoop(false, window, stop);
  EXPECT_EQ(window->codes(), std::vector<int>{kEventStoreCheckGaveUp});
  // The store was asked (answers that come late count as failures too).
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream in(machine_.root() / "store_journal.jsonl");
    for (std::string l; std::getline(in, l);) {
      if (l.find("\"query\"") != std::string::npos) return true;
    }
    return false;
  }));
}

}  // namespace
