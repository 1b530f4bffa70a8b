// Reports the file size and the bytes obtained so far to progress_callback
// every 500 ms of a run.
#pragma once

#include <memory>
#include <thread>

#include "downloader/options.h"

namespace rill {

class SliceManager;

class ProgressHandler {
 public:
  ProgressHandler(Options* options, std::shared_ptr<SliceManager> manager, const void* owner = nullptr);
  virtual ~ProgressHandler();
  ProgressHandler(const ProgressHandler&) = delete;
  ProgressHandler& operator=(const ProgressHandler&) = delete;

  std::thread::id threadId() const { return thread_.get_id(); }

 private:
  void run();

  std::thread thread_;
  Options* options_;
  std::shared_ptr<SliceManager> manager_;
  const void* owner_;
};

// The run a thread works for (its task or one of its monitors); null on
// other threads. Lets the downloader object tell calls made from a run's own
// callbacks.
const void* CurrentRunOwner();
void SetCurrentRunOwner(const void* owner);

}  // namespace rill
