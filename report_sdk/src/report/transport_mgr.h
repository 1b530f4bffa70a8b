// Moves every reported event to the report service: one loop thread (300 ms
// rounds) owns the request lists and the request store; the workers upload
// and post their outcome back to the loop. A failed upload is repeated at
// once twice, then parked in the store, whose back-off decides when it is
// loaded again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "report/worker_pool.h"

class LumvarRequest;
class RequestStorage;

class TransportMgr {
 public:
  static TransportMgr& Instance();
  ~TransportMgr();

  void Start();
  void Stop();
  bool running() const { return running_.load(); }
  bool stopped() const { return stopped_.load(); }

  void AddIncoming(std::shared_ptr<LumvarRequest> request);
  void PostSuccess(std::shared_ptr<LumvarRequest> request);
  void PostFailure(std::shared_ptr<LumvarRequest> request);
  void Dispatch(std::shared_ptr<LumvarRequest> request);

 private:
  TransportMgr() = default;
  void Loop();
  void InitDB();
  void RecordNewRequests(int running_mark);
  void LoadPendingRequests();
  void OnRequestSucceeded(const std::shared_ptr<LumvarRequest>& request);
  void OnRequestFailed(const std::shared_ptr<LumvarRequest>& request);
  void RemoveRunning(const std::shared_ptr<LumvarRequest>& request);
  void StopSteps();

  std::atomic<bool> db_ready_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> exit_loop_{false};
  // The drained event: manual reset, never reset once set.
  std::mutex drained_mutex_;
  std::condition_variable drained_cv_;
  bool drained_ = false;

  std::thread loop_thread_;
  std::mutex callback_mutex_;
  std::mutex incoming_mutex_;
  std::vector<std::function<void()>> posted_callbacks_;
  std::vector<std::shared_ptr<LumvarRequest>> incoming_;
  std::vector<std::shared_ptr<LumvarRequest>> waiting_;
  std::vector<std::shared_ptr<LumvarRequest>> running_requests_;
  std::shared_ptr<RequestStorage> storage_;
  bool load_clock_set_ = false;
  std::uint64_t last_load_ms_ = 0;
  std::mutex start_stop_mutex_;
  LumvarWorkerPool pool_;
};
