// A queue served by worker threads: producers append items under one mutex
// and wake one worker through one condition variable; a worker takes the
// front item (or, in batch mode, everything queued, oldest first) and serves
// it outside the lock. With one worker the items are served in the order
// they were pushed.
//
// Stop sets the stop flag under the mutex, wakes every worker and joins them
// (a worker that stops its own queue is not joined: it ends by itself once
// its item is served). What happens to the items still queued is the
// queue's `on_stop`:
// - kDrain: the workers serve every queued item before they end, and the
//   queue takes nothing more until it is started again (Push returns false);
// - kKeep: the workers end at once, the items stay queued for the next Start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

template <typename Item>
class WorkQueue {
 public:
  using Batch = std::deque<Item>;
  enum class OnStop { kDrain, kKeep };
  struct Options {
    int workers = 1;
    // A worker takes everything queued at once.
    bool batch = false;
    OnStop on_stop = OnStop::kDrain;
    // An idle worker also wakes this often (zero: only when woken).
    std::chrono::milliseconds idle_wake{0};
  };

  // `serve` runs on a worker with what it took (one item, or a batch) and
  // whether the stop had begun when it took it.
  using Serve = std::function<void(Batch& taken, bool stopping)>;
  WorkQueue(Options options, Serve serve)
      : options_(options), serve_(std::move(serve)) {}
  ~WorkQueue() { Stop(); }
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Starts the workers unless they run.
  void Start() {
    std::lock_guard<std::mutex> control(control_mu_);
    if (!threads_.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = false;
      closed_ = false;
    }
    for (int i = 0; i < options_.workers; ++i) threads_.emplace_back([this] { Work(); });
  }

  // Appends an item and wakes one worker; false (the item is dropped) while a
  // kDrain queue is stopped.
  bool Push(Item item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Ends the workers as `on_stop` says and joins them; nothing while none run.
  void Stop() {
    std::lock_guard<std::mutex> control(control_mu_);
    if (threads_.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      if (options_.on_stop == OnStop::kDrain) closed_ = true;
    }
    cv_.notify_all();
    for (auto& thread : threads_) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
    threads_.clear();
  }

  // Whether workers run (started and not stopped).
  bool running() {
    std::lock_guard<std::mutex> control(control_mu_);
    return !threads_.empty();
  }

  // Whether a stop is under way or done.
  bool stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }

 private:
  void Work() {
    for (;;) {
      Batch taken;
      bool stopping = false;
      {
        std::unique_lock<std::mutex> lock(mu_);
        while (items_.empty() && !stop_) {
          if (options_.idle_wake.count() > 0) {
            cv_.wait_for(lock, options_.idle_wake);
          } else {
            cv_.wait(lock);
          }
        }
        if (stop_ && (options_.on_stop == OnStop::kKeep || items_.empty())) return;
        stopping = stop_;
        if (options_.batch) {
          taken.swap(items_);
        } else {
          taken.push_back(std::move(items_.front()));
          items_.pop_front();
        }
      }
      serve_(taken, stopping);
    }
  }

  const Options options_;
  const Serve serve_;
  std::mutex control_mu_;  // serialises Start and Stop; guards threads_
  std::vector<std::thread> threads_;
  std::mutex mu_;  // guards the items and the flags
  std::condition_variable cv_;
  Batch items_;
  bool stop_ = false;
  bool closed_ = false;
};
