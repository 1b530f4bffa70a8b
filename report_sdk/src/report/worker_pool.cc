#include "report/worker_pool.h"

#include "platform/sockets.h"

int LumvarWorkerPool::WorkerCountFor(unsigned hardware_threads) {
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
  {
    std::lock_guard<std::mutex> q(queue_mutex_);
    stop_ = false;
  }
  for (int i = 0; i < WorkerCount(); ++i) threads_.emplace_back([this] { WorkerLoop(); });
}

void LumvarWorkerPool::Stop() {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  if (!started_.load()) return;
  started_.store(false);
  {
    std::lock_guard<std::mutex> q(queue_mutex_);
    stop_ = true;
  }
  queue_cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

void LumvarWorkerPool::Queue(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> q(queue_mutex_);
    tasks_.push_back(std::move(task));
  }
  queue_cv_.notify_one();
}

bool LumvarWorkerPool::Take(std::function<void()>* task) {
  std::unique_lock<std::mutex> q(queue_mutex_);
  queue_cv_.wait(q, [this] { return !tasks_.empty() || stop_; });
  if (stop_) return false;
  *task = std::move(tasks_.front());
  tasks_.pop_front();
  return true;
}

void LumvarWorkerPool::WorkerLoop() {
  // Each worker holds Winsock started for its whole life.
  platform::WSADATA data;
  const bool winsock = platform::WSAStartup(platform::MAKEWORD(2, 1), &data) == 0;
  for (;;) {
    std::function<void()> task;
    bool took = Take(&task);
    if (!started_.load()) break;
    if (took && task) task();
  }
  if (winsock) platform::WSACleanup();
}
