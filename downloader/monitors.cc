/*
 * Two monitor threads watch a run's SliceManager. SpeedHandler reports the bytes gained in each
 * second, and ProgressHandler reports the file size and the downloaded total every 500 ms. Each
 * thread tags itself with the run's owner through a thread-local, so CurrentRunOwner can recognise
 * calls made from these callbacks. Both loops end only when stop_event or the user stop event is
 * set. Each destructor joins its thread, so destruction blocks until a stop is signalled.
 */
#include "downloader/progress_handler.h"
#include "downloader/slice_manager.h"
#include "downloader/speed_handler.h"

namespace rill {
namespace {

thread_local const void* tls_run_owner = nullptr;

}  // namespace

const void* CurrentRunOwner() { return tls_run_owner; }
void SetCurrentRunOwner(const void* owner) { tls_run_owner = owner; }

SpeedHandler::SpeedHandler(std::int64_t start_count, Options* options, std::shared_ptr<SliceManager> manager,
                           const void* owner)
    : start_count_(start_count), last_total_(start_count), options_(options), manager_(std::move(manager)),
      owner_(owner) {
  // No thread starts without both options and a manager, because run dereferences both.
  if (options_ != nullptr && manager_) thread_ = std::thread([this] { run(); });
}

SpeedHandler::~SpeedHandler() {
  if (thread_.joinable()) thread_.join();
  manager_.reset();
}

void SpeedHandler::run() {
  SetCurrentRunOwner(owner_);
  last_total_ = start_count_;
  for (;;) {
    if (options_->stop_event->wait(1000)) break;
    if (options_->userStopSet()) break;
    std::int64_t total = manager_->downloadedTotal();
    // Readings are about one second apart, so the difference is a rate: a reading of 5,000,000
    // followed by 6,200,000 reports 1,200,000. A falling total reports nothing and keeps the old
    // mark.
    if (total >= last_total_) {
      std::int64_t speed = total - last_total_;
      last_total_ = total;
      if (options_->speed_callback) options_->speed_callback(speed);
    }
  }
}

ProgressHandler::ProgressHandler(Options* options, std::shared_ptr<SliceManager> manager, const void* owner)
    : options_(options), manager_(std::move(manager)), owner_(owner) {
  if (options_ != nullptr && manager_) thread_ = std::thread([this] { run(); });
}

ProgressHandler::~ProgressHandler() {
  if (thread_.joinable()) thread_.join();
  manager_.reset();
}

void ProgressHandler::run() {
  SetCurrentRunOwner(owner_);
  for (;;) {
    if (options_->stop_event->wait(500)) break;
    if (options_->userStopSet()) break;
    if (options_->progress_callback && manager_) {
      options_->progress_callback(manager_->fileSize(), manager_->downloadedTotal());
    }
  }
}

}  // namespace rill
