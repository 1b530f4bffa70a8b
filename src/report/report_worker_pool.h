// The report queue's worker pool: one worker thread that hands queued
// reports over in the order they were queued. Destroying the pool wakes the
// worker, lets it run every task still queued, and joins it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace veltris_report {

class ReportWorkerPool {
 public:
  // Starts the one worker.
  ReportWorkerPool();
  ~ReportWorkerPool();
  ReportWorkerPool(const ReportWorkerPool&) = delete;
  ReportWorkerPool& operator=(const ReportWorkerPool&) = delete;

  // Appends a task and wakes the worker.
  void Enqueue(std::function<void()> task);

 private:
  void WorkerLoop();

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::atomic<bool> stop_{false};
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
};

}  // namespace veltris_report
