// Moves every reported event to the report service. One loop thread owns the
// request lists and, while it runs, the request store: in each pass it
// settles the outcomes the upload workers posted, records new events, loads
// parked ones (at most every 5 s of the machine's clock, and only when there
// is room) and hands waiting requests to the workers, one per worker at a
// time. A failed upload is repeated at once twice, then parked in the store,
// whose back-off decides when it is loaded again.
//
// The manager runs once per process, through four states (`state_`):
// - stopped: made, not started. Reported events wait in `incoming_`.
// - running: `Start` has opened the store and started the workers and the
//   loop, which makes a pass every 300 ms.
// - draining: `Stop` has begun and woke the loop at once. The loop records
//   and dispatches what comes in and wakes for every posted outcome or new
//   event, until nothing waits or runs (drained) or the configured stop wait
//   has passed. Uploads use their short time-outs.
// - ended: the loop is over. Events still incoming were stored not running;
//   an event reported from now on is stored on its reporter's thread, and
//   the next process sends it. `Start` does nothing any more.
//
// The stop closes the store once it has settled the last outcomes, so that
// what this process wrote leaves the store's journal even when the process
// then ends without destructors; an event reported after that opens the
// store for its record and closes it again.
//
// `Stop` returns once the loop and the workers have ended and the outcomes
// posted meanwhile are settled, so a delivered event is never sent again.
// A manager that never started has nobody to drain it: its stop waits the
// whole stop wait. Nothing here throws; a `Stop` on the loop thread itself
// begins the drain and returns (the loop then ends by itself and is joined
// at process exit).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "report/worker_pool.h"

class LumvarRequest;
class RequestStorage;

class TransportMgr {
 public:
  enum class State { kStopped, kRunning, kDraining, kEnded };

  static TransportMgr& Instance();
  ~TransportMgr();
  TransportMgr(const TransportMgr&) = delete;
  TransportMgr& operator=(const TransportMgr&) = delete;

  void Start();
  void Stop();
  State state() const;
  // Running and not stopping: the uploads pick their time-outs by it.
  bool running() const { return state() == State::kRunning; }

  // From `LumvarClient::Report`, on any thread.
  void AddIncoming(std::shared_ptr<LumvarRequest> request);
  // From `LumvarRequest::Run`, on a worker: the outcome of one attempt.
  void PostSuccess(std::shared_ptr<LumvarRequest> request);
  void PostFailure(std::shared_ptr<LumvarRequest> request);

 private:
  struct Outcome {
    std::shared_ptr<LumvarRequest> request;
    bool delivered = false;
  };

  TransportMgr() = default;
  // The store, null when it cannot be opened; `*placed` false when the run
  // has no folder for it (one line says so), so that none is asked again.
  static std::shared_ptr<RequestStorage> OpenStore(bool* placed = nullptr);
  // Whether there is a store now: one that failed to open (its folder
  // swapped or unavailable) is opened again when an event needs it, never
  // given up for the process. The loop thread's while it runs; after the
  // loop, under `mu_`.
  bool EnsureStore();
  // Keeps a request that has no row (it came while there was no store) in
  // the store, not running, for a later load or the next process; without a
  // store, in `unstored_` until one opens.
  void KeepUnrecorded(const std::shared_ptr<LumvarRequest>& request);
  void Loop();
  // Moves `fresh` to `waiting_`, each recorded in the store (running mark 1).
  void Record(std::vector<std::shared_ptr<LumvarRequest>>& fresh);
  void LoadPendingRequests();
  void DispatchWaiting();
  void Dispatch(const std::shared_ptr<LumvarRequest>& request);
  // A failed attempt is repeated while `may_retry` (the loop still runs)
  // and its count is below 3.
  void Settle(const Outcome& outcome, bool may_retry);
  void OnRequestSucceeded(const std::shared_ptr<LumvarRequest>& request);
  void OnRequestFailed(const std::shared_ptr<LumvarRequest>& request, bool may_retry);
  void RemoveRunning(const std::shared_ptr<LumvarRequest>& request);
  // After the loop: joins it, stops the workers, settles their last outcomes.
  void FinishStop();
  void Post(std::shared_ptr<LumvarRequest> request, bool delivered);

  // Guards `state_`, `drain_deadline_`, `incoming_` and `posted_`, and, once
  // the loop has ended, the store. Held only for list moves while the loop
  // runs; held for store calls only after it (for the loop's last records,
  // the stop's settling and late events).
  mutable std::mutex mu_;
  // The one wake-up: the loop waits on it for a stop (running) or for an
  // outcome, an event or the end of the stop wait (draining); a stop of a
  // manager that never started waits on it for its whole wait.
  std::condition_variable wake_;
  State state_ = State::kStopped;
  std::chrono::steady_clock::time_point drain_deadline_;  // set when draining begins
  std::vector<std::shared_ptr<LumvarRequest>> incoming_;
  std::vector<Outcome> posted_;

  // Opened by Start outside `mu_` and set under it before the loop exists;
  // when that open failed, opened by EnsureStore. The loop thread uses it
  // alone while it runs; after the loop, under `mu_`.
  std::shared_ptr<RequestStorage> storage_;
  bool store_wanted_ = false;  // the configuration asks for a store; set with storage_ by Start
  bool store_closed_ = false;  // under `mu_`: the stop has closed the store (FinishStop)
  // Started by Start under `mu_`; joined by the stop.
  std::thread loop_thread_;

  // The loop thread's own (the stopping thread's once it has joined the loop).
  std::deque<std::shared_ptr<LumvarRequest>> waiting_;
  std::vector<std::shared_ptr<LumvarRequest>> running_requests_;
  std::optional<std::uint64_t> last_load_ms_;  // machine clock of the last load
  // Requests parked while there was no store: stored, not running, when one
  // opens (EnsureStore).
  std::vector<std::shared_ptr<LumvarRequest>> unstored_;

  LumvarWorkerPool pool_;
};
