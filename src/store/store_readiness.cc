/*
 * Polls the store over IPC to learn whether its web view has loaded and whether its environment
 * check keeps beating, and runs that polling on a thread that a StoreReadinessCheck owns. Both
 * probes first require the store's process, then send one state query that waits at most 1 s.
 * CheckEnvironmentLoop runs the web-view phase and then the polling phase. It sleeps on the shared
 * StoreCheckStopFlag, so Stop can cut a sleep short. Start can succeed once per owner, and never
 * after Stop.
 */
#include "src/store/store_readiness.h"

#include <exception>

#include "base/logger.h"
#include "ipc/client_type.h"
#include "ipc/ipc_sender.h"
#include "platform/clock.h"

namespace {

// With the 2 s interval, the web-view phase lasts at most about 15 × 2 = 30 s plus the queries'
// own time.
constexpr int kWebviewTries = 15;
constexpr DWORD kPassIntervalMs = 2000;
constexpr int kMaxFailures = 15;
constexpr std::int64_t kHeartbeatStaleNs = 3000000000;
constexpr std::uint64_t kStateQueryTimeoutMs = 1000;

// The state query to the store's elevated endpoint; nothing when the store
// did not answer in time.
std::optional<nlohmann::json> QueryState() {
  return ipc::IpcQuerier::Query(ipc::ClientType::kAppStore, ipc::QueryId::kStoreState, nlohmann::json(nullptr),
                                kStateQueryTimeoutMs, true)
      .get();
}

}  // namespace

// at() and get<bool>() throw when "state" is missing or not boolean, and a present but non-boolean
// "webview_loaded" throws too, so callers must catch.
StoreState StoreStateFromJson(const nlohmann::json& reply) {
  StoreState state;
  state.state = reply.at("state").get<bool>();
  if (reply.contains("webview_loaded")) state.webview_loaded = reply.at("webview_loaded").get<bool>();
  return state;
}

bool IsWebviewReady() {
  if (!IsStoreRunning()) {
    LOG("process not exist");
    return false;
  }
  const std::optional<nlohmann::json> reply = QueryState();
  if (!reply) {
    LOG("query store state failed. not get value");
    return false;
  }
  try {
    const StoreState state = StoreStateFromJson(*reply);
    // A reply without "webview_loaded" counts as not loaded.
    if (state.state.value_or(false) && state.webview_loaded.value_or(false)) return true;
    LOG("query store state failed. value invalid");
    return false;
  } catch (const std::exception&) {
    LOG("query store json failed");
    return false;
  }
}

bool IsEnvironmentCheckWorking() {
  if (!IsStoreRunning()) {
    LOG("process not exist");
    return false;
  }
  const std::optional<nlohmann::json> reply = QueryState();
  if (!reply) {
    LOG("query store state failed. not get value");
    return false;
  }
  const nlohmann::json& r = *reply;
  // The reply is checked by hand rather than through StoreStateFromJson, so a malformed reply is
  // logged as invalid instead of throwing.
  if (r.is_object() && r.contains("state") && r.at("state").is_boolean() && r.at("state").get<bool>()) {
    // Example: last heartbeat at 10.0 s, now 13.5 s: 3.5e9 ns > 3e9, so the check counts as
    // stalled even though the store answered true.
    if (MachineSteadyNanoseconds() - LastEnvironmentCheckTime() > kHeartbeatStaleNs) {
      LOG("query store state failed. timestamp not match");
      return false;
    }
    return true;
  }
  LOG("query store state failed. value invalid");
  return false;
}

void StoreCheckStopFlag::Set() {
  {
    // Setting the bit under the mutex means a waiter cannot test the predicate, miss the bit and
    // then sleep through the notify.
    std::lock_guard<std::mutex> lock(mutex_);
    word_.fetch_or(kStop);
  }
  cv_.notify_all();
}

bool StoreCheckStopFlag::SleepUnlessSet(DWORD ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_until(lock, platform::ScaledDeadline(ms), [this] { return IsSet(); });
}

void CheckEnvironmentLoop(bool store_was_running, std::weak_ptr<IInstallNotify> notify,
                          std::shared_ptr<StoreCheckStopFlag> stop, const StoreProbes& probes) {
  if (!store_was_running) {
    for (int pass = 0; pass < kWebviewTries; ++pass) {
      if (stop->IsSet()) break;
      if (probes.webview_ready()) {
        LOG("app store process exist");
        break;
      }
      LOG("check webview failed");
      stop->SleepUnlessSet(kPassIntervalMs);
    }
  }
  int failures = 0;
  while (!stop->IsSet()) {
    if (probes.check_working()) {
      LOG("check env working success");
      failures = 0;
    } else {
      LOG("check env working failed");
      ++failures;
    }
    // A success resets the count, so only failures in a row count; the 16th consecutive failure
    // ends the loop, about 30 s after the last success plus query time.
    if (failures > kMaxFailures) {
      LOG("check env working failed to many times. notify time out");
      if (std::shared_ptr<IInstallNotify> window = notify.lock()) {
        window->NotifyInstallCtrl(NoticeOf(kEventStoreCheckGaveUp));
      }
      break;
    }
    stop->SleepUnlessSet(kPassIntervalMs);
  }
  stop.reset();
}

StoreReadinessCheck::~StoreReadinessCheck() { Stop(); }

bool StoreReadinessCheck::Start(bool store_was_running, std::weak_ptr<IInstallNotify> notify,
                                const StoreProbes& probes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stop sets used_ too, so a stopped check can never be started.
  if (used_) return false;
  used_ = true;
  // The thread holds its own copies of the flag and the probes, so neither depends on the caller's
  // objects once Start returns.
  thread_ = std::thread([store_was_running, notify = std::move(notify), stop = stop_, probes]() mutable {
    CheckEnvironmentLoop(store_was_running, std::move(notify), std::move(stop), probes);
  });
  return true;
}

void StoreReadinessCheck::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    used_ = true;
    stop_->Set();
    thread = std::move(thread_);
  }
  // The thread is not joinable when it was never started or was already stopped; a second Stop
  // only sets the flag again.
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    // The owner is being dropped by the check thread itself (it held the
    // last reference to the window): the thread ends right after, on its
    // own, and touches nothing of the owner.
    thread.detach();
    return;
  }
  thread.join();
}
