// The upload workers: 2 to 4 threads (the hardware threads, clamped) that
// take queued tasks in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class LumvarWorkerPool {
 public:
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
  void WorkerLoop();
  bool Take(std::function<void()>* task);

  std::vector<std::thread> threads_;
  bool stop_ = false;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> tasks_;
  std::mutex pool_mutex_;
  std::atomic<bool> started_{false};
};
