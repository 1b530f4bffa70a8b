#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/work_queue.h"

namespace {

using Queue = WorkQueue<int>;

// Collects what the workers serve; the first item can be held until the
// test lets it go, so that more items queue up behind it.
struct Served {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<int>> batches;
  std::promise<void> holding;
  std::shared_future<void> release;
  bool hold = false;

  Queue::Serve Serve() {
    return [this](Queue::Batch& batch, bool) {
      bool first = false;
      {
        std::lock_guard<std::mutex> lock(mu);
        first = batches.empty();
        batches.emplace_back(batch.begin(), batch.end());
      }
      cv.notify_all();
      if (first && hold) {
        holding.set_value();
        release.wait();
      }
    };
  }
  // Waits (real time, generous) until `n` items were served.
  bool WaitServed(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] {
      std::size_t count = 0;
      for (const auto& b : batches) count += b.size();
      return count >= n;
    });
  }
  std::vector<int> Flat() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<int> out;
    for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

TEST(WorkQueueTest, OneWorkerServesInPushOrderAndADrainingStopServesWhatIsLeftFirst) {
  for (bool batch : {false, true}) {
    Served served;
    std::promise<void> go;
    served.release = go.get_future().share();
    served.hold = true;
    Queue queue({.workers = 1, .batch = batch}, served.Serve());
    queue.Start();
    queue.Push(1);
    served.holding.get_future().wait();
    for (int i = 2; i <= 5; ++i) EXPECT_TRUE(queue.Push(i));
    std::thread stopper([&] { queue.Stop(); });
    while (!queue.stopping()) std::this_thread::yield();
    go.set_value();
    stopper.join();
    EXPECT_EQ(served.Flat(), (std::vector<int>{1, 2, 3, 4, 5})) << "batch " << batch;
    // One at a time, or everything queued behind the held item at once.
    EXPECT_EQ(served.batches.size(), batch ? 2u : 5u);
    EXPECT_FALSE(queue.Push(6)) << "a drained queue takes nothing more";
    queue.Start();  // until it starts again
    EXPECT_TRUE(queue.Push(7));
    queue.Stop();
    EXPECT_EQ(served.Flat().back(), 7);
  }
}

TEST(WorkQueueTest, AKeepingStopLeavesQueuedItemsForTheNextStart) {
  Served served;
  std::promise<void> go;
  served.release = go.get_future().share();
  served.hold = true;
  Queue queue({.workers = 2, .on_stop = Queue::OnStop::kKeep}, served.Serve());
  queue.Start();
  queue.Push(1);
  served.holding.get_future().wait();
  // The second worker may take one of these before the stop; the rest stay.
  queue.Push(2);
  queue.Push(3);
  std::thread stopper([&] { queue.Stop(); });
  while (!queue.stopping()) std::this_thread::yield();
  go.set_value();
  stopper.join();
  EXPECT_FALSE(queue.running());
  const std::size_t before = served.Flat().size();
  EXPECT_LE(before, 3u);
  EXPECT_TRUE(queue.Push(4));
  queue.Start();
  queue.Stop();
  queue.Start();  // restarts once more; the destructor stops it
  ASSERT_TRUE(served.WaitServed(4));
  std::vector<int> all = served.Flat();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
