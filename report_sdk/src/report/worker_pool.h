// The upload workers: 2 to 4 threads (the hardware threads, clamped) that
// take queued tasks in order.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "base/work_queue.h"

class LumvarWorkerPool {
 public:
  LumvarWorkerPool();
  ~LumvarWorkerPool() { Stop(); }
  // The number of workers for a number of hardware threads: 2..4.
  static int WorkerCountFor(unsigned hardware_threads);
  static int WorkerCount();

  void Start();
  // Ends and joins the workers; queued tasks stay queued.
  void Stop();
  void Queue(std::function<void()> task);
  bool started() const { return started_.load(); }

 private:
  using Tasks = WorkQueue<std::function<void()>>;

  // A worker that finds the pool stopping after its take does not run the
  // task it took; at a stop the tasks still queued stay for the next start.
  Tasks tasks_;
  std::mutex pool_mutex_;
  std::atomic<bool> started_{false};
};
