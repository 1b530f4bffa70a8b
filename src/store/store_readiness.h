// Whether the store has come up and keeps running its environment check,
// watched on a thread of its own after the installer window has sent the
// device-check link: first the store's web view, then every 2 seconds the
// check itself; after more than 15 failed polls in a row the window gets
// event 11.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/win_types.h"
#include "src/config/install_notify.h"
#include "src/store/store_client.h"

// The store's reply to the state query: "state" is required and boolean,
// "webview_loaded" optional and boolean. Raises the JSON library's error
// otherwise; the returned record always has `state`.
StoreState StoreStateFromJson(const nlohmann::json& reply);

// The store runs and answers that its check runs with the web view loaded.
bool IsWebviewReady();
// The store runs, answers "state" true, and its last heartbeat (message
// 50005 with result 1) is at most 3 seconds old.
bool IsEnvironmentCheckWorking();

// The flag word the window shares with the check thread; bit 1 asks the
// loop to stop. Its sleeps end early when the flag is set, so a window that
// stops the check waits at most for one running query.
class StoreCheckStopFlag {
 public:
  static constexpr std::uint32_t kStop = 1;

  void Set();
  bool IsSet() const { return (word_.load() & kStop) != 0; }
  // Sleeps `ms` machine milliseconds unless the flag is or becomes set; true
  // when it is set.
  bool SleepUnlessSet(DWORD ms);

 private:
  std::atomic<std::uint32_t> word_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
};

// The two probes the loop asks; tests may hand their own.
struct StoreProbes {
  std::function<bool()> webview_ready = IsWebviewReady;
  std::function<bool()> check_working = IsEnvironmentCheckWorking;
};

// The check: the web-view phase (skipped when the store already ran when
// the check began), then the polling phase, until the flag is set or event
// 11 went to `notify` (dropped when the window is gone).
void CheckEnvironmentLoop(bool store_was_running, std::weak_ptr<IInstallNotify> notify,
                          std::shared_ptr<StoreCheckStopFlag> stop, const StoreProbes& probes = StoreProbes());

// The check thread, owned by the window: it owns the stop flag and shares
// it with the thread, which releases its reference when the loop returns.
// Stopping (or destroying) sets the flag and joins, so the thread never
// outlives its owner.
class StoreReadinessCheck {
 public:
  StoreReadinessCheck() = default;
  ~StoreReadinessCheck();
  StoreReadinessCheck(const StoreReadinessCheck&) = delete;
  StoreReadinessCheck& operator=(const StoreReadinessCheck&) = delete;

  // Starts the one thread of this check; false (nothing started) when it was
  // started or stopped before.
  bool Start(bool store_was_running, std::weak_ptr<IInstallNotify> notify, const StoreProbes& probes = StoreProbes());
  // Sets the stop flag and waits for the thread. Called on the check thread
  // itself (the window dropped there last), it leaves the thread to end on
  // its own.
  void Stop();

  const std::shared_ptr<StoreCheckStopFlag>& stop_flag() const { return stop_; }

 private:
  std::mutex mutex_;
  std::shared_ptr<StoreCheckStopFlag> stop_ = std::make_shared<StoreCheckStopFlag>();
  std::thread thread_;
  bool used_ = false;
};
