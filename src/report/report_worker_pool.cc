#include "src/report/report_worker_pool.h"

#include <utility>

namespace veltris_report {

ReportWorkerPool::ReportWorkerPool() { workers_.emplace_back([this] { WorkerLoop(); }); }

ReportWorkerPool::~ReportWorkerPool() {
  {
    // Taking the mutex orders the flag against a worker about to wait.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.exchange(true);
  }
  work_cv_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void ReportWorkerPool::Enqueue(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  work_cv_.notify_one();
}

void ReportWorkerPool::WorkerLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_cv_.wait(lock, [this] { return !tasks_.empty() || stop_.load(); });
      // A stop does not discard queued tasks: the worker ends only once the
      // queue is empty.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace veltris_report
