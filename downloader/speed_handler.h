// Reports the bytes received in each second of a run to speed_callback.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "downloader/options.h"

namespace rill {

class SliceManager;

class SpeedHandler {
 public:
  // Starts the monitor's task when both the options and the manager are
  // given. `owner` marks the task as belonging to that run.
  SpeedHandler(std::int64_t start_count, Options* options, std::shared_ptr<SliceManager> manager,
               const void* owner = nullptr);
  virtual ~SpeedHandler();
  SpeedHandler(const SpeedHandler&) = delete;
  SpeedHandler& operator=(const SpeedHandler&) = delete;

  std::thread::id threadId() const { return thread_.get_id(); }

 private:
  void run();

  std::thread thread_;
  std::int64_t start_count_;
  std::int64_t last_total_;
  Options* options_;
  std::shared_ptr<SliceManager> manager_;
  const void* owner_;
};

}  // namespace rill
