// Moves every reported event to the report service: one loop thread (300 ms
// rounds) owns the request lists and the request store; the workers upload
// and post their outcome back to the loop. A failed upload is repeated at
// once twice, then parked in the store, whose back-off decides when it is
// loaded again. An event reported once the loop has ended (a crash report
// during the program's last steps) is stored on its reporter's thread and
// sent by the next process.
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
  // Keeps an event reported after the loop's end in the store, not running.
  void StoreAfterLoop(const std::shared_ptr<LumvarRequest>& request);

  // The store once the loop has ended: its last records, the stopping
  // thread's settling of finished uploads and the events reported after it
  // take turns. While the loop runs, it alone uses the store. A thread that
  // faults while it holds the lock reports into a store it cannot enter:
  // the lock tells so instead of waiting for itself.
  class StoreLock {
   public:
    explicit StoreLock(TransportMgr& manager);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool owns() const { return owns_; }

   private:
    TransportMgr& manager_;
    bool owns_ = false;
  };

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
  // Set under incoming_mutex_ when the loop has taken `incoming_` for the
  // last time; from then on nobody would record what is appended there.
  bool loop_ended_ = false;
  std::mutex store_mutex_;
  std::atomic<std::thread::id> store_owner_{};
  std::vector<std::shared_ptr<LumvarRequest>> waiting_;
  std::vector<std::shared_ptr<LumvarRequest>> running_requests_;
  std::shared_ptr<RequestStorage> storage_;
  bool load_clock_set_ = false;
  std::uint64_t last_load_ms_ = 0;
  std::mutex start_stop_mutex_;
  LumvarWorkerPool pool_;
};
