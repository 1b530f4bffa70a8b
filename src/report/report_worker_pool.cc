/*
 * Wraps a one-worker WorkQueue whose callback runs each taken batch of tasks in order; stopping
 * drains queued tasks first.
 */
#include "src/report/report_worker_pool.h"

#include <utility>

namespace veltris_report {

ReportWorkerPool::ReportWorkerPool()
    : tasks_({.workers = 1, .on_stop = WorkQueue<std::function<void()>>::OnStop::kDrain}, [](auto& taken, bool) {
        for (auto& task : taken) task();
      }) {
  tasks_.Start();
}

void ReportWorkerPool::Enqueue(std::function<void()> task) { tasks_.Push(std::move(task)); }

}  // namespace veltris_report
