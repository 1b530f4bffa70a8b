// The life of a run: its task, the requests that reach it from other threads
// (stop, pause, resume, wait) and what the run leaves when it ends.
#include "downloader/entry_handler.h"

#include <thread>

#include "downloader/file_utils.h"
#include "downloader/output_verbose.h"
#include "downloader/progress_handler.h"
#include "downloader/slice_manager.h"
#include "downloader/speed_handler.h"

namespace rill {
namespace {

// Digests of the empty message.
const char* EmptyDigest(int hash_type) {
  // Hash types without an entry give nullptr, which zeroLengthResult turns into
  // CALCULATE_HASH_FAILED.
  switch (hash_type) {
    case kHashMd5:
      return "d41d8cd98f00b204e9800998ecf8427e";
    case kHashCrc32:
      return "00000000";
    case kHashSha1:
      return "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    case kHashSha256:
      return "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    default:
      return nullptr;
  }
}

}  // namespace

EntryHandler::EntryHandler() = default;

EntryHandler::~EntryHandler() {
  if (thread_.joinable()) {
    // When the destructor runs on the run's own thread, joining would throw, so that thread is
    // detached instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  speed_handler_.reset();
  progress_handler_.reset();
  // The slice manager is cleared before it is released, as taskMain also does.
  if (slice_manager_) slice_manager_->clear();
  slice_manager_.reset();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  info_curl_.reset();
  predecessor_.reset();
}

void EntryHandler::prepare(Options* options) {
  options_ = options;
  stop_requested_ = false;
  pause_requested_ = false;
  run_state_ = kRunDownloading;
}

std::shared_future<Result> EntryHandler::start(Options* options, std::shared_ptr<EntryHandler> predecessor,
                                               std::optional<PendingStart> pending) {
  options_ = options;
  predecessor_ = std::move(predecessor);
  pending_ = std::move(pending);
  // The future is shared before the thread starts, so wait finds it valid at once, and the thread
  // marks itself as run owner for isOwnThread.
  future_ = promise_.get_future().share();
  thread_ = std::thread([this] {
    SetCurrentRunOwner(this);
    Result r = taskMain();
    // set_value comes after taskMain has already called the result callback.
    promise_.set_value(r);
  });
  return future_;
}

void EntryHandler::requestStop() {
  stop_requested_ = true;
  // Setting the stop event wakes whatever waits on it.
  if (options_ != nullptr) options_->stop_event->set();
  run_state_ = kRunIdle;
}

bool EntryHandler::pause() {
  if (!has_plan_.load()) return false;
  std::int32_t expected = kRunDownloading;
  // Only a downloading run that has a plan pauses; a second pause finds kRunPaused and returns
  // false.
  if (!run_state_.compare_exchange_strong(expected, kRunPaused)) return false;
  pause_requested_ = true;
  return true;
}

bool EntryHandler::resume() {
  if (!has_plan_.load()) return false;
  std::int32_t expected = kRunPaused;
  if (!run_state_.compare_exchange_strong(expected, kRunDownloading)) return false;
  pause_requested_ = false;
  return true;
}

std::string EntryHandler::fileMd5() const {
  std::lock_guard<std::mutex> lock(md5_mu_);
  return file_md5_;
}

bool EntryHandler::isOwnThread() const { return CurrentRunOwner() == this; }

void EntryHandler::wait() const {
  // On the run's own thread the future is set only after the callback returns, so waiting there
  // would never end.
  if (isOwnThread()) return;
  if (future_.valid()) future_.wait();
}

bool EntryHandler::stopSignalled() const {
  return stop_requested_.load() || (options_ != nullptr && options_->stopSignalled());
}

Result EntryHandler::taskMain() {
  if (predecessor_) {
    // Started from a callback of the previous run: let that run end before
    // its options change.
    predecessor_->wait();
    predecessor_.reset();
    if (pending_) {
      options_->url = pending_->url;
      options_->target_file_path = pending_->target_file_path;
      options_->result_callback = std::move(pending_->result_callback);
      options_->progress_callback = std::move(pending_->progress_callback);
      options_->speed_callback = std::move(pending_->speed_callback);
      pending_.reset();
    }
    // The event is cleared for the new run only when no stop came during the wait, so a
    // requestStop issued meanwhile is not lost.
    if (!stop_requested_.load()) options_->stop_event->unset();
  }
  Result result = download();
  run_state_ = kRunIdle;
  has_plan_ = false;
  pause_requested_ = false;
  options_->stop_event->set();
  speed_handler_.reset();
  progress_handler_.reset();
  if (slice_manager_) {
    if (result == Result::SUCCESSED) {
      std::lock_guard<std::mutex> lock(md5_mu_);
      // The made MD5 is read before clear empties the slice manager.
      file_md5_ = slice_manager_->madeMd5();
    }
    slice_manager_->clear();
    slice_manager_.reset();
  }
  // Any failure while a stop was asked, by this handler or by the user, is reported as CANCELED.
  if (result != Result::SUCCESSED && (stop_requested_.load() || options_->userStopSet())) result = Result::CANCELED;
  if (options_->result_callback) options_->result_callback(result);
  return result;
}

Result EntryHandler::zeroLengthResult() {
  const VerboseCallback& verbose = options_->verbose_callback;
  // A hash is checked only when hash_policy is 0 and there is an expected hash, or a Content-MD5
  // with verify_content_md5 set; the expected hash wins. Example: with no expected hash and a
  // Content-MD5 present, that value is compared with the MD5 of empty input.
  bool want_hash = options_->hash_policy == 0 &&
                   (!options_->expected_hash.empty() || (!last_content_md5_.empty() && options_->verify_content_md5));
  if (want_hash) {
    const bool by_expected = !options_->expected_hash.empty();
    const char* digest = EmptyDigest(by_expected ? options_->hash_type : kHashMd5);
    OutputVerbose(verbose, by_expected ? "Start calculate temp file hash.\n" : "Start calculate temp file md5.\n");
    if (digest == nullptr) {
      OutputVerbose(verbose, "Calculate temp file hash failed.\n");
      return Result::CALCULATE_HASH_FAILED;
    }
    OutputVerbose(verbose, by_expected ? "Temp file hash: %s.\n" : "Temp file md5: %s.\n", digest);
    if (!EqualsAsciiNoCase(digest, by_expected ? options_->expected_hash : last_content_md5_)) {
      OutputVerbose(verbose, "Hash check not pass.\n");
      return Result::HASH_VERIFY_NOT_PASS;
    }
    OutputVerbose(verbose, "Hash check passed.\n");
  }
  // The empty target file is created only after any check has passed.
  return CreateFixedSizeFile(options_->target_file_path, 0) ? Result::SUCCESSED : Result::CREATE_TARGET_FILE_FAILED;
}

}  // namespace rill
