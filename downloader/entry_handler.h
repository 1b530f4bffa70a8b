// One run of a download: the file information, the slice plan or the resume,
// the transfer loop over libcurl's multi interface, the monitors and the
// finish. Everything runs on the run's own task.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "downloader/options.h"
#include "downloader/result.h"

namespace rill {

class CachePool;
class Slice;
class SliceManager;
class SpeedHandler;
class ProgressHandler;

// Owns a libcurl easy handle.
class ScopedCurl {
 public:
  ScopedCurl() : curl_(curl_easy_init()) {}
  ~ScopedCurl() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }
  ScopedCurl(const ScopedCurl&) = delete;
  ScopedCurl& operator=(const ScopedCurl&) = delete;
  CURL* get() const { return curl_; }

 private:
  CURL* curl_;
};

// What the file-information request learnt.
struct FileInfo {
  bool accept_ranges = true;
  std::int64_t content_length = -1;
  std::string content_md5;
  std::string redirect_url;
  // Bookkeeping of the request (not part of the record's meaning).
  const class EntryHandler* handler = nullptr;
  std::uint64_t last_activity_tick = 0;
};

// Takes what one response header line (as received, line end included) of
// the file-information request says into `info`.
void ReadInfoHeaderLine(FileInfo* info, std::string_view header_line);

// Values a start hands to its run when they can only be written into the
// options once the previous run has ended.
struct PendingStart {
  std::string url;
  std::string target_file_path;
  ResultCallback result_callback;
  ProgressCallback progress_callback;
  SpeedCallback speed_callback;
};

class EntryHandler {
 public:
  EntryHandler();
  virtual ~EntryHandler();
  EntryHandler(const EntryHandler&) = delete;
  EntryHandler& operator=(const EntryHandler&) = delete;

  // Launches the run on a task of its own. With a predecessor, the run first
  // waits for it to end and then writes `pending` into the options.
  std::shared_future<Result> start(Options* options, std::shared_ptr<EntryHandler> predecessor = nullptr,
                                   std::optional<PendingStart> pending = std::nullopt);
  // The pool the run's slices borrow their caches from; call before start.
  void setCachePool(std::shared_ptr<CachePool> pool) { cache_pool_ = std::move(pool); }

  // Marks the run as starting (flags clear, state downloading) before its
  // task exists, so that a stop issued right after the start is kept.
  void prepare(Options* options);

  void requestStop();
  bool pause();
  bool resume();
  std::int32_t runState() const { return run_state_.load(); }
  // Slice transfers running now (0 outside the transfer loop).
  std::int32_t runningTransfers() const { return running_transfers_.load(); }
  bool stopRequested() const { return stop_requested_.load(); }
  // Whether the calling thread is this run's task or one of its monitors.
  bool isOwnThread() const;
  // Waits until the run's task has ended (returns at once on its own threads).
  void wait() const;
  std::shared_future<Result> future() const { return future_; }
  // The MD5 of the file a successful run produced, when the run made one
  // (md5_while_writing, or an MD5 check); empty otherwise.
  std::string fileMd5() const;

  Result taskMain();
  Result download();
  bool queryFileInfo(const std::string& url, FileInfo& info);
  void collectFinishedTransfers();

 private:
  bool stopSignalled() const;
  Result zeroLengthResult();

  // Steps of a run (transfer_loop.cc, file_info_request.cc).
  void writeRunHeader();
  bool fetchFileInfo(FileInfo& info);
  Result prepareSlices(const FileInfo& info);
  Result transfer();
  Result startFirstSlices();
  void startMonitors();
  void runTransferLoop(long select_ms);
  // One turn of the loop; false when the loop must end.
  bool driveTransfers(long select_ms, int& running);
  // Waits for libcurl's sockets; false when their sets cannot be had.
  bool waitForSockets(long select_ms);
  void restartOneSlice(int& running);
  // The slice the restart rules choose, if any; `restart` tells whether it
  // ran before in this run.
  std::shared_ptr<Slice> pickSliceToStart(bool& restart);
  void cleanupMulti();

  std::shared_future<Result> future_;
  Options* options_ = nullptr;
  std::shared_ptr<SliceManager> slice_manager_;
  std::shared_ptr<CachePool> cache_pool_;
  std::shared_ptr<ProgressHandler> progress_handler_;
  std::shared_ptr<SpeedHandler> speed_handler_;
  CURLM* multi_ = nullptr;
  std::shared_ptr<ScopedCurl> info_curl_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> pause_requested_{false};
  std::atomic<std::int32_t> run_state_{kRunIdle};
  std::atomic<std::int32_t> running_transfers_{0};

  std::atomic<bool> has_plan_{false};
  std::thread thread_;
  std::promise<Result> promise_;
  std::shared_ptr<EntryHandler> predecessor_;
  std::optional<PendingStart> pending_;
  std::string last_content_md5_;
  mutable std::mutex md5_mu_;
  std::string file_md5_;  // guarded by md5_mu_
};

}  // namespace rill
