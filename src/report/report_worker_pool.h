// The report queue's worker pool: one worker thread that hands queued
// reports over in the order they were queued. Destroying the pool wakes the
// worker, lets it run every task still queued, and joins it.
#pragma once

#include <functional>

#include "base/work_queue.h"

namespace veltris_report {

class ReportWorkerPool {
 public:
  // Starts the one worker.
  ReportWorkerPool();
  ReportWorkerPool(const ReportWorkerPool&) = delete;
  ReportWorkerPool& operator=(const ReportWorkerPool&) = delete;

  // Appends a task and wakes the worker.
  void Enqueue(std::function<void()> task);

 private:
  // A stop does not discard queued tasks: the worker ends only once the
  // queue is empty.
  WorkQueue<std::function<void()>> tasks_;
};

}  // namespace veltris_report
