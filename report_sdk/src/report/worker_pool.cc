/*
 * Runs upload tasks on a WorkQueue whose worker count is fixed once per process. Start and Stop
 * flip started_ under pool_mutex_, so repeated calls do nothing.
 */
#include "report/worker_pool.h"

#include <thread>
#include <utility>

LumvarWorkerPool::LumvarWorkerPool()
    : tasks_({.workers = WorkerCount(), .on_stop = Tasks::OnStop::kKeep}, [this](Tasks::Batch& taken, bool) {
        for (auto& task : taken) {
          // started_ is checked before each task, so once Stop clears it the rest of a taken batch
          // does not run.
          if (started_.load() && task) task();
        }
      }) {}

int LumvarWorkerPool::WorkerCountFor(unsigned hardware_threads) {
  // A hardware count of 0 (unknown) or 1 also gives 2; 8 gives 4.
  if (hardware_threads <= 2) return 2;
  if (hardware_threads == 3) return 3;
  return 4;
}

int LumvarWorkerPool::WorkerCount() {
  static const int count = WorkerCountFor(std::thread::hardware_concurrency());
  return count;
}

void LumvarWorkerPool::Start() {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  if (started_.load()) return;
  started_.store(true);
  tasks_.Start();
}

void LumvarWorkerPool::Stop() {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  if (!started_.load()) return;
  started_.store(false);
  tasks_.Stop();
}

void LumvarWorkerPool::Queue(std::function<void()> task) { tasks_.Push(std::move(task)); }
