// The steps of a run after its start: the file information, the slice plan
// or the resume, the first slice starts, the transfer loop over libcurl's
// multi interface with its restarts, and the finish.
#include <algorithm>
#include <cstdint>

#include "downloader/entry_handler.h"
#include "downloader/output_verbose.h"
#include "downloader/progress_handler.h"
#include "downloader/slice_manager.h"
#include "downloader/speed_handler.h"
#include "platform/clock.h"
#include "platform/socket_select.h"

namespace rill {
namespace {

// Caches and the index are written this often while transfers run.
constexpr std::uint64_t kIndexIntervalMs = 10000;

// A speed share: -1 (no limit) stays -1.
std::int64_t SpeedShare(std::int32_t max_speed, std::int64_t parts) {
  // -1 (no limit) is never divided; 1000 over 3 parts gives 333, and 0 parts keep the whole limit.
  if (max_speed == -1) return -1;
  return parts > 0 ? max_speed / parts : max_speed;
}

void WriteMultiFailure(const VerboseCallback& verbose, CURLMcode code) {
  OutputVerbose(verbose, "curl_multi_fdset failed, code: %ld(%s).\n", static_cast<long>(code),
                curl_multi_strerror(code));
}

// CURLM_CALL_MULTI_PERFORM is treated like success, as libcurl only asks to be called again.
bool MultiFailed(CURLMcode code) { return code != CURLM_OK && code != CURLM_CALL_MULTI_PERFORM; }

}  // namespace

void EntryHandler::writeRunHeader() {
  const VerboseCallback& verbose = options_->verbose_callback;
  OutputVerbose(verbose, "URL: %s.\n", options_->url.c_str());
  OutputVerbose(verbose, "Thread number: %d.\n", options_->thread_count);
  OutputVerbose(verbose, "Disk Cache Size: %ld.\n", static_cast<long>(options_->disk_cache_bytes));
  OutputVerbose(verbose, "Target file path: %s.\n", options_->target_file_path.c_str());
  OutputVerbose(verbose, "Fetching file size...\n");
}

// Order matters: file info, a stop check, the zero-length case, the plan, the MD5 follower, then a
// byte check that may skip transfers.
Result EntryHandler::download() {
  const VerboseCallback& verbose = options_->verbose_callback;
  writeRunHeader();
  FileInfo info;
  if (!fetchFileInfo(info)) return Result::FETCH_FILE_INFO_FAILED;
  OutputVerbose(verbose, "File size: %lld.\n", static_cast<long long>(info.content_length));
  if (stopSignalled()) return Result::CANCELED;
  last_content_md5_ = info.content_md5;
  // A zero-length body is handled without slices or a temporary file.
  if (info.content_length == 0) return zeroLengthResult();
  OutputVerbose(verbose, "Content MD5: %s.\n", info.content_md5.c_str());
  OutputVerbose(verbose, "Redirect URL: %s.\n", info.redirect_url.c_str());

  if (Result plan = prepareSlices(info); plan != Result::SUCCESSED) return plan;
  // Started after the plan, since followWrittenBytes needs the slices and the temporary file.
  if (options_->md5_while_writing || slice_manager_->md5Checked()) slice_manager_->followWrittenBytes();
  // Counts bytes only; a resumed run with every byte stored goes straight to finish, which also
  // checks the hash.
  if (slice_manager_->checkCompletion(false) == Result::SUCCESSED) {
    OutputVerbose(verbose, "All of slices have been downloaded.\n");
    // A resumed file is checked like a fresh one.
    return slice_manager_->finish(true, nullptr);
  }
  return transfer();
}

Result EntryHandler::prepareSlices(const FileInfo& info) {
  slice_manager_ = std::make_shared<SliceManager>(options_, info.redirect_url, cache_pool_);
  // Any refusal of the index, be it missing, expired or mismatched, falls back to a fresh plan
  // with the server's size and MD5.
  if (slice_manager_->loadIndex(info.content_length, info.content_md5) != Result::SUCCESSED) {
    slice_manager_->setFileSize(info.content_length);
    slice_manager_->setContentMd5(info.content_md5);
    Result plan = slice_manager_->planSlices(info.accept_ranges);
    if (plan != Result::SUCCESSED) return plan;
  }
  has_plan_ = true;
  return Result::SUCCESSED;
}

Result EntryHandler::transfer() {
  const VerboseCallback& verbose = options_->verbose_callback;
  multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    OutputVerbose(verbose, "curl_multi_init failed.\n");
    return Result::INIT_CURL_MULTI_FAILED;
  }
  // startFirstSlices has already stopped the slices it started; only the multi handle is left to
  // clean up.
  if (Result started = startFirstSlices(); started != Result::SUCCESSED) {
    cleanupMulti();
    return started;
  }
  startMonitors();

  // libcurl's timeout picks the select wait: -1 or 0 gives 100 ms, under 2000 is used as is, else
  // 1000; 300 stays 300, 5000 becomes 1000.
  long t = -1;
  curl_multi_timeout(multi_, &t);
  runTransferLoop(t <= 0 ? 100 : (t < 2000 ? t : 1000));

  OutputVerbose(verbose, "Downloading end.\n");
  // finish runs after every loop exit, a stop included, so the index is written; a failed finish
  // after a stop reports CANCELED.
  Result result = slice_manager_->finish(true, multi_);
  cleanupMulti();
  run_state_ = kRunIdle;
  if (result == Result::SUCCESSED) {
    OutputVerbose(verbose, "All success!\n");
    return Result::SUCCESSED;
  }
  if (stop_requested_.load() || options_->userStopSet()) return Result::CANCELED;
  return result;
}

Result EntryHandler::startFirstSlices() {
  const VerboseCallback& verbose = options_->verbose_callback;
  auto& slices = slice_manager_->slices();
  std::int64_t pending = 0;
  for (const auto& s : slices) {
    if (s->state() == kSlicePending && !s->bytesComplete()) ++pending;
  }
  // Splits the cache and speed over the slices that will start: 8 MiB with 4 threads and 2 pending
  // slices gives 4 MiB each.
  std::int64_t n = std::min<std::int64_t>(options_->thread_count, pending);
  // With no pending slice, a slice would get the whole cache.
  std::int64_t cache_share = n > 0 ? options_->disk_cache_bytes / n : options_->disk_cache_bytes;
  std::int64_t speed_share = SpeedShare(options_->max_speed, n);
  OutputVerbose(verbose, "Disk cache per slice: %lld.\n", static_cast<long long>(cache_share));
  OutputVerbose(verbose, "Max speed per slice: %lld.\n", static_cast<long long>(speed_share));

  int started = 0;
  while (started < options_->thread_count) {
    auto next = std::find_if(slices.begin(), slices.end(), [](const auto& s) { return s->state() == kSlicePending; });
    if (next == slices.end()) break;
    const std::shared_ptr<Slice>& slice = *next;
    // Marked before start so the next find_if moves past it.
    slice->setState(kSliceSelected);
    Result r = slice->start(multi_, cache_share, speed_share);
    if (r != Result::SUCCESSED) {
      OutputVerbose(verbose, "Slice<%d> start downloading failed: %s.\n", slice->index(), GetResultString(r));
      // Any start failure stops every slice and ends the run with that result.
      for (auto& s : slices) s->stop(multi_);
      return r;
    }
    OutputVerbose(verbose, "Slice<%d> start downloading.\n", slice->index());
    ++started;
  }
  if (started == 0) {
    OutputVerbose(verbose, "No available slice.\n");
    return Result::UNKNOWN_ERROR;
  }
  return Result::SUCCESSED;
}

void EntryHandler::startMonitors() {
  if (options_->progress_callback) progress_handler_ = std::make_shared<ProgressHandler>(options_, slice_manager_, this);
  if (options_->speed_callback) {
    // Starts from the current total so bytes resumed from disk are not counted as speed.
    speed_handler_ =
        std::make_shared<SpeedHandler>(slice_manager_->downloadedTotal(), options_, slice_manager_, this);
  }
}

void EntryHandler::runTransferLoop(long select_ms) {
  int running = 0;
  // The first perform starts the added transfers before the loop waits on sockets.
  curl_multi_perform(multi_, &running);
  running_transfers_ = running;
  OutputVerbose(options_->verbose_callback, "Start downloading.\n");
  std::uint64_t last_index_tick = platform::GetTickCount64();
  for (;;) {
    // While paused, waits on stop_event in 50 ms steps until resume or stop; transfers are not
    // driven meanwhile.
    if (pause_requested_.load()) {
      options_->stop_event->wait(50);
      while (pause_requested_.load() && !stopSignalled()) options_->stop_event->wait(50);
    }
    if (stopSignalled()) break;
    std::uint64_t now = platform::GetTickCount64();
    // Every 10 s, caches are flushed before the index so its capacities match the bytes on disk.
    if (now - last_index_tick >= kIndexIntervalMs) {
      slice_manager_->flushCaches();
      slice_manager_->writeIndex();
      last_index_tick = now;
    }
    if (!pause_requested_.load() && !driveTransfers(select_ms, running)) break;
    // Ends when libcurl runs nothing and no pause holds; restartOneSlice raises running to 1 to
    // keep turning after a start.
    if (running <= 0 && !pause_requested_.load()) break;
  }
  running_transfers_ = 0;
}

bool EntryHandler::driveTransfers(long select_ms, int& running) {
  if (!waitForSockets(select_ms)) return false;
  CURLMcode mc = curl_multi_perform(multi_, &running);
  if (MultiFailed(mc)) {
    WriteMultiFailure(options_->verbose_callback, mc);
    return false;
  }
  // Only below thread_count are finished transfers collected, and at most one slice is started
  // each turn.
  if (running < options_->thread_count) {
    collectFinishedTransfers();
    restartOneSlice(running);
  }
  running_transfers_ = running;
  return true;
}

bool EntryHandler::waitForSockets(long select_ms) {
  fd_set read_set;
  fd_set write_set;
  fd_set except_set;
  FD_ZERO(&read_set);
  FD_ZERO(&write_set);
  FD_ZERO(&except_set);
  int max_fd = -1;
  CURLMcode mc = curl_multi_fdset(multi_, &read_set, &write_set, &except_set, &max_fd);
  if (MultiFailed(mc)) {
    WriteMultiFailure(options_->verbose_callback, mc);
    return false;
  }
  // With no socket yet, sleeps 100 ms rather than calling select with empty sets.
  if (max_fd == -1) {
    platform::Sleep(100);
  } else if (max_fd >= FD_SETSIZE) {
    curl_multi_wait(multi_, nullptr, 0, static_cast<int>(select_ms), nullptr);
  } else {
    timeval tv{};
    tv.tv_sec = select_ms / 1000;
    tv.tv_usec = (select_ms % 1000) * 1000;
    // A select error sleeps 50 ms so the loop does not spin.
    if (platform::select(max_fd + 1, &read_set, &write_set, &except_set, &tv) == SOCKET_ERROR) platform::Sleep(50);
  }
  return true;
}

void EntryHandler::restartOneSlice(int& running) {
  const VerboseCallback& verbose = options_->verbose_callback;
  bool restart = false;
  std::shared_ptr<Slice> pick = pickSliceToStart(restart);
  if (!pick) return;
  if (restart) OutputVerbose(verbose, "Re-download slice<%d>.\n", pick->index());
  pick->setState(kSliceSelected);
  // The cache is split over the running transfers plus this one: 8 MiB with 3 running gives 2 MiB.
  std::int64_t cache = options_->disk_cache_bytes / (running + 1);
  Result r = pick->start(multi_, cache, SpeedShare(options_->max_speed, running + 1));
  // With other transfers running, they keep the loop going; only with none does it perform at
  // once.
  if (running != 0) return;
  if (r == Result::SUCCESSED) {
    curl_multi_perform(multi_, &running);
    // A transfer that already ended is collected on the next turn.
    if (running == 0) running = 1;
    OutputVerbose(verbose, "Slice<%d> start downloading.\n", pick->index());
  } else {
    // A failed start with nothing running still sets running to 1 so runTransferLoop turns again.
    running = 1;
    OutputVerbose(verbose, "Slice<%d> start downloading failed: %s.\n", pick->index(), GetResultString(r));
  }
}

// Order: the first pending slice, else the first failed one under slice_max_failures, else, with
// nothing transferring, the first ended-unknown one.
std::shared_ptr<Slice> EntryHandler::pickSliceToStart(bool& restart) {
  const auto& slices = slice_manager_->slices();
  auto in_state = [&](std::int32_t state) {
    return std::find_if(slices.begin(), slices.end(), [state](const auto& s) { return s->state() == state; });
  };
  restart = false;
  if (auto pending = in_state(kSlicePending); pending != slices.end()) return *pending;
  if (auto failed = in_state(kSliceFailed); failed != slices.end()) {
    // Only the first failed slice is considered, and none while it has used
    // up its attempts.
    if ((*failed)->failureCount() >= options_->slice_max_failures) return nullptr;
    restart = true;
    return *failed;
  }
  if (in_state(kSliceTransferring) != slices.end()) return nullptr;
  auto ended = in_state(kSliceEndedUnknown);
  if (ended == slices.end()) return nullptr;
  // An ended open-ended slice is accepted when the size is unknown or the byte totals match;
  // otherwise it is downloaded again.
  if (slice_manager_->fileSize() < 0 || slice_manager_->checkCompletion(false) == Result::SUCCESSED) {
    (*ended)->setState(kSliceComplete);
    return nullptr;
  }
  restart = true;
  return *ended;
}

void EntryHandler::collectFinishedTransfers() {
  const VerboseCallback& verbose = options_->verbose_callback;
  int left = 0;
  CURLMsg* msg = nullptr;
  while ((msg = curl_multi_info_read(multi_, &left)) != nullptr) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    std::shared_ptr<Slice> slice;
    // Finds the slice by its easy handle; a handle no slice owns is skipped.
    for (const auto& s : slice_manager_->slices()) {
      if (s->curlHandle() == easy) {
        slice = s;
        break;
      }
    }
    if (!slice) continue;
    // A slice that ended its own transfer because its range was full.
    if (code == CURLE_WRITE_ERROR && slice->endedFull() && slice->bytesComplete()) code = CURLE_OK;
    long status = slice->responseCode();
    // A curl error, a status other than 200 or 206, or a bounded slice missing bytes marks the
    // slice failed and counts a failure.
    if (code != CURLE_OK) {
      OutputVerbose(verbose, "Slice<%d> download failed %ld(%s).\n", slice->index(), static_cast<long>(code),
                    curl_easy_strerror(code));
      slice->setState(kSliceFailed);
      slice->incrementFailureCount();
    } else if (status != 200 && status != 206) {
      OutputVerbose(verbose, "Slice<%d> HTTP response code error, code: %ld.\n", slice->index(), status);
      slice->setState(kSliceFailed);
      slice->incrementFailureCount();
    } else if (slice->end() != -1) {
      if (slice->bytesComplete()) {
        slice->setState(kSliceComplete);
      } else {
        slice->setState(kSliceFailed);
        slice->incrementFailureCount();
      }
    } else {
      // An open-ended slice has no length to compare; pickSliceToStart decides later.
      slice->setState(kSliceEndedUnknown);
    }
    // Stopped only after its state is set, ending its part in the multi handle.
    slice->stop(multi_);
  }
}

void EntryHandler::cleanupMulti() {
  // Clears the pointer so a second call does nothing.
  if (multi_ != nullptr) {
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
}

}  // namespace rill
