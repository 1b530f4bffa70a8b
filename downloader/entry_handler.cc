#include "downloader/entry_handler.h"

#include <sys/select.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "downloader/file_utils.h"
#include "downloader/output_verbose.h"
#include "downloader/progress_handler.h"
#include "downloader/slice_manager.h"
#include "downloader/speed_handler.h"
#include "platform/clock.h"
#include "platform/net.h"

#include <chrono>

namespace rill {
namespace {

// The file-information request gives up when nothing arrives for this long,
// and follows at most this many redirects. The stall is real time: it guards
// network I/O, whose pace the machine's time scale does not change.
constexpr std::uint64_t kInfoStallMs = 15000;

std::uint64_t RealMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}
constexpr long kInfoMaxRedirects = 10;

std::string Trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Decimal digits only, no sign, no overflow; -1 otherwise.
std::int64_t ParseLength(const std::string& v) {
  if (v.empty() || v.size() > 18) return -1;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

size_t WriteBodyCallback(char*, size_t size, size_t count, void* user) {
  if (auto* info = static_cast<FileInfo*>(user)) info->last_activity_tick = RealMs();
  return size * count;
}

size_t WriteHeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* info = static_cast<FileInfo*>(user);
  if (info == nullptr) return static_cast<size_t>(-1);
  size_t length = size * count;
  info->last_activity_tick = RealMs();
  if (length <= 1) return length;
  std::string line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    // Each response of a redirect chain starts afresh.
    info->accept_ranges = true;
    info->content_length = -1;
    info->content_md5.clear();
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return length;
  std::string name = Trim(line.substr(0, colon));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string value = Trim(line.substr(colon + 1));
  if (name == "content-length") {
    info->content_length = ParseLength(value);
  } else if (name == "content-md5") {
    info->content_md5 = value;
  } else if (name == "accept-ranges") {
    if (EqualsAsciiNoCase(value, "none")) info->accept_ranges = false;
  }
  return length;
}

int InfoProgressCallback(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* info = static_cast<FileInfo*>(user);
  if (info == nullptr || info->handler == nullptr) return 0;
  if (info->handler->stopRequested()) return 1;
  (void)dlnow;
  if (RealMs() - info->last_activity_tick > kInfoStallMs) return 1;
  return 0;
}

// Digests of the empty message.
const char* EmptyDigest(int hash_type) {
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
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  speed_handler_.reset();
  progress_handler_.reset();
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
  future_ = promise_.get_future().share();
  thread_ = std::thread([this] {
    SetCurrentRunOwner(this);
    Result r = taskMain();
    promise_.set_value(r);
  });
  return future_;
}

void EntryHandler::requestStop() {
  stop_requested_ = true;
  if (options_ != nullptr) options_->stop_event->set();
  run_state_ = kRunIdle;
}

bool EntryHandler::pause() {
  if (!has_plan_.load()) return false;
  std::int32_t expected = kRunDownloading;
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

bool EntryHandler::isOwnThread() const { return CurrentRunOwner() == this; }

void EntryHandler::wait() const {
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
    slice_manager_->clear();
    slice_manager_.reset();
  }
  if (result != Result::SUCCESSED && (stop_requested_.load() || options_->userStopSet())) result = Result::CANCELED;
  if (options_->result_callback) options_->result_callback(result);
  return result;
}

Result EntryHandler::zeroLengthResult() {
  const VerboseCallback& verbose = options_->verbose_callback;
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
  return CreateFixedSizeFile(options_->target_file_path, 0) ? Result::SUCCESSED : Result::CREATE_TARGET_FILE_FAILED;
}

Result EntryHandler::download() {
  const VerboseCallback& verbose = options_->verbose_callback;
  OutputVerbose(verbose, "URL: %s.\n", options_->url.c_str());
  OutputVerbose(verbose, "Thread number: %d.\n", options_->thread_count);
  OutputVerbose(verbose, "Disk Cache Size: %ld.\n", static_cast<long>(options_->disk_cache_bytes));
  OutputVerbose(verbose, "Target file path: %s.\n", options_->target_file_path.c_str());
  OutputVerbose(verbose, "Fetching file size...\n");

  FileInfo info;
  bool fetched = false;
  int attempts = 1 + std::max(0, options_->fetch_info_retries);
  for (int i = 0; i < attempts; ++i) {
    info = FileInfo{};
    if (queryFileInfo(options_->url, info)) {
      fetched = true;
      break;
    }
    if (stopSignalled()) break;
    if (i + 1 < attempts) OutputVerbose(verbose, "Fetching file size failed, retry...\n");
  }
  if (!fetched) {
    OutputVerbose(verbose, "Fetch file size failed.\n");
    return Result::FETCH_FILE_INFO_FAILED;
  }
  OutputVerbose(verbose, "File size: %lld.\n", static_cast<long long>(info.content_length));
  if (stopSignalled()) return Result::CANCELED;
  last_content_md5_ = info.content_md5;
  if (info.content_length == 0) return zeroLengthResult();
  OutputVerbose(verbose, "Content MD5: %s.\n", info.content_md5.c_str());
  OutputVerbose(verbose, "Redirect URL: %s.\n", info.redirect_url.c_str());

  slice_manager_ = std::make_shared<SliceManager>(options_, info.redirect_url);
  if (slice_manager_->loadIndex(info.content_length, info.content_md5) != Result::SUCCESSED) {
    slice_manager_->setFileSize(info.content_length);
    slice_manager_->setContentMd5(info.content_md5);
    Result plan = slice_manager_->planSlices(info.accept_ranges);
    if (plan != Result::SUCCESSED) return plan;
  }
  has_plan_ = true;

  if (slice_manager_->checkCompletion(false) == Result::SUCCESSED) {
    OutputVerbose(verbose, "All of slices have been downloaded.\n");
    // A resumed file is checked like a fresh one.
    return slice_manager_->finish(true, nullptr);
  }

  multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    OutputVerbose(verbose, "curl_multi_init failed.\n");
    return Result::INIT_CURL_MULTI_FAILED;
  }
  auto cleanup_multi = [this] {
    if (multi_ != nullptr) {
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
  };
  auto& slices = slice_manager_->slices();

  std::int64_t pending = 0;
  for (const auto& s : slices) {
    if (s->state() == kSlicePending && !s->bytesComplete()) ++pending;
  }
  std::int64_t n = std::min<std::int64_t>(options_->thread_count, pending);
  std::int64_t cache_share = n > 0 ? options_->disk_cache_bytes / n : options_->disk_cache_bytes;
  std::int64_t speed_share = options_->max_speed == -1 ? -1 : (n > 0 ? options_->max_speed / n : options_->max_speed);
  OutputVerbose(verbose, "Disk cache per slice: %lld.\n", static_cast<long long>(cache_share));
  OutputVerbose(verbose, "Max speed per slice: %lld.\n", static_cast<long long>(speed_share));

  int started = 0;
  while (started < options_->thread_count) {
    std::shared_ptr<Slice> next;
    for (const auto& s : slices) {
      if (s->state() == kSlicePending) {
        next = s;
        break;
      }
    }
    if (!next) break;
    next->setState(kSliceSelected);
    Result r = next->start(multi_, cache_share, speed_share);
    if (r != Result::SUCCESSED) {
      OutputVerbose(verbose, "Slice<%d> start downloading failed: %s.\n", next->index(), GetResultString(r));
      for (auto& s : slices) s->stop(multi_);
      cleanup_multi();
      return r;
    }
    OutputVerbose(verbose, "Slice<%d> start downloading.\n", next->index());
    ++started;
  }
  if (started == 0) {
    OutputVerbose(verbose, "No available slice.\n");
    cleanup_multi();
    return Result::UNKNOWN_ERROR;
  }

  if (options_->progress_callback) progress_handler_ = std::make_shared<ProgressHandler>(options_, slice_manager_, this);
  if (options_->speed_callback) {
    speed_handler_ =
        std::make_shared<SpeedHandler>(slice_manager_->downloadedTotal(), options_, slice_manager_, this);
  }

  long t = -1;
  curl_multi_timeout(multi_, &t);
  long select_ms = t <= 0 ? 100 : (t < 2000 ? t : 1000);

  int running = 0;
  curl_multi_perform(multi_, &running);
  OutputVerbose(verbose, "Start downloading.\n");
  std::uint64_t last_index_tick = platform::GetTickCount64();

  for (;;) {
    if (pause_requested_.load()) {
      options_->stop_event->wait(50);
      while (pause_requested_.load() && !stopSignalled()) options_->stop_event->wait(50);
    }
    if (stopSignalled()) break;
    std::uint64_t now = platform::GetTickCount64();
    if (now - last_index_tick >= 10000) {
      slice_manager_->flushCaches();
      slice_manager_->writeIndex();
      last_index_tick = now;
    }
    if (!pause_requested_.load()) {
      fd_set read_set;
      fd_set write_set;
      fd_set except_set;
      FD_ZERO(&read_set);
      FD_ZERO(&write_set);
      FD_ZERO(&except_set);
      int max_fd = -1;
      CURLMcode mc = curl_multi_fdset(multi_, &read_set, &write_set, &except_set, &max_fd);
      if (mc != CURLM_OK && mc != CURLM_CALL_MULTI_PERFORM) {
        OutputVerbose(verbose, "curl_multi_fdset failed, code: %ld(%s).\n", static_cast<long>(mc),
                      curl_multi_strerror(mc));
        break;
      }
      if (max_fd == -1) {
        platform::Sleep(100);
      } else if (max_fd >= FD_SETSIZE) {
        curl_multi_wait(multi_, nullptr, 0, static_cast<int>(select_ms), nullptr);
      } else {
        timeval tv{};
        tv.tv_sec = select_ms / 1000;
        tv.tv_usec = (select_ms % 1000) * 1000;
        if (::select(max_fd + 1, &read_set, &write_set, &except_set, &tv) < 0) platform::Sleep(50);
      }
      mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK && mc != CURLM_CALL_MULTI_PERFORM) {
        OutputVerbose(verbose, "curl_multi_fdset failed, code: %ld(%s).\n", static_cast<long>(mc),
                      curl_multi_strerror(mc));
        break;
      }
      if (running < options_->thread_count) {
        collectFinishedTransfers();
        std::shared_ptr<Slice> pick;
        bool restart = false;
        for (const auto& s : slices) {
          if (s->state() == kSlicePending) {
            pick = s;
            break;
          }
        }
        if (!pick) {
          for (const auto& s : slices) {
            if (s->state() == kSliceFailed) {
              if (s->failureCount() < options_->slice_max_failures) {
                pick = s;
                restart = true;
              }
              break;
            }
          }
        }
        bool any_failed = std::any_of(slices.begin(), slices.end(), [](const auto& s) { return s->state() == kSliceFailed; });
        if (!pick && !any_failed) {
          bool transferring =
              std::any_of(slices.begin(), slices.end(), [](const auto& s) { return s->state() == kSliceTransferring; });
          if (!transferring) {
            for (const auto& s : slices) {
              if (s->state() == kSliceEndedUnknown) {
                if (slice_manager_->fileSize() < 0 || slice_manager_->checkCompletion(false) == Result::SUCCESSED) {
                  s->setState(kSliceComplete);
                } else {
                  pick = s;
                  restart = true;
                }
                break;
              }
            }
          }
        }
        if (pick) {
          if (restart) OutputVerbose(verbose, "Re-download slice<%d>.\n", pick->index());
          pick->setState(kSliceSelected);
          std::int64_t cache = options_->disk_cache_bytes / (running + 1);
          std::int64_t speed = options_->max_speed == -1 ? -1 : options_->max_speed / (running + 1);
          Result r = pick->start(multi_, cache, speed);
          if (running == 0) {
            if (r == Result::SUCCESSED) {
              curl_multi_perform(multi_, &running);
              // A transfer that already ended is collected on the next turn.
              if (running == 0) running = 1;
              OutputVerbose(verbose, "Slice<%d> start downloading.\n", pick->index());
            } else {
              running = 1;
              OutputVerbose(verbose, "Slice<%d> start downloading failed: %s.\n", pick->index(), GetResultString(r));
            }
          }
        }
      }
    }
    if (running <= 0 && !pause_requested_.load()) break;
  }

  OutputVerbose(verbose, "Downloading end.\n");
  Result result = slice_manager_->finish(true, multi_);
  cleanup_multi();
  run_state_ = kRunIdle;
  if (result == Result::SUCCESSED) {
    OutputVerbose(verbose, "All success!\n");
    return Result::SUCCESSED;
  }
  if (stop_requested_.load() || options_->userStopSet()) return Result::CANCELED;
  return result;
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
      slice->setState(kSliceEndedUnknown);
    }
    slice->stop(multi_);
  }
}

bool EntryHandler::queryFileInfo(const std::string& url, FileInfo& info) {
  if (options_ == nullptr) return false;
  const VerboseCallback& verbose = options_->verbose_callback;
  if (!info_curl_) info_curl_ = std::make_shared<ScopedCurl>();
  CURL* curl = info_curl_->get();
  if (curl == nullptr) return false;
  curl_easy_reset(curl);
  info.handler = this;
  info.last_activity_tick = RealMs();
  CURLcode prep = platform::PrepareCurl(curl);
  if (prep != CURLE_OK) OutputVerbose(verbose, "Prepare network settings failed, return: %ld.\n", static_cast<long>(prep));
#define RILL_SET(opt, value, text)                                          \
  do {                                                                      \
    CURLcode c_ = curl_easy_setopt(curl, opt, value);                       \
    if (c_ != CURLE_OK) OutputVerbose(verbose, text, static_cast<long>(c_)); \
  } while (0)
  RILL_SET(CURLOPT_VERBOSE, 0L, "curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L) failed, return: %ld.\n");
  RILL_SET(CURLOPT_NOSIGNAL, 1L, "curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) failed, return: %ld.\n");
  RILL_SET(CURLOPT_URL, url.c_str(), "curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) failed, return: %ld.\n");
  if (options_->fetch_info_by_head) {
    RILL_SET(CURLOPT_NOBODY, 1L, "curl_easy_setopt(curl, CURLOPT_NOBODY, 1L) failed, return: %ld.\n");
  } else {
    RILL_SET(CURLOPT_NOBODY, 0L, "curl_easy_setopt(curl, CURLOPT_NOBODY, 0L) failed, return: %ld.\n");
  }
  RILL_SET(CURLOPT_FOLLOWLOCATION, 1L, "curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) failed, return: %ld.\n");
  RILL_SET(CURLOPT_MAXREDIRS, kInfoMaxRedirects,
           "curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kInfoMaxRedirects) failed, return: %ld.\n");
  RILL_SET(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_->network_conn_timeout),
           "curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_->network_conn_timeout) failed, return: %ld.\n");
  RILL_SET(CURLOPT_WRITEFUNCTION, &WriteBodyCallback,
           "curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, __WriteBodyCallback) failed, return: %ld.\n");
  RILL_SET(CURLOPT_WRITEDATA, static_cast<void*>(&info),
           "curl_easy_setopt(curl, CURLOPT_WRITEDATA, (void*)&fileInfo) failed, return: %ld.\n");
  RILL_SET(CURLOPT_HEADERFUNCTION, &WriteHeaderCallback,
           "curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, __WriteHeaderCallback) failed, return: %ld.\n");
  RILL_SET(CURLOPT_HEADERDATA, static_cast<void*>(&info),
           "curl_easy_setopt(curl, CURLOPT_HEADERDATA, (void*)&fileInfo) failed, return: %ld.\n");
  RILL_SET(CURLOPT_NOPROGRESS, 0L, "curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) failed, return: %ld.\n");
  RILL_SET(CURLOPT_XFERINFOFUNCTION, &InfoProgressCallback,
           "curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, __InfoProgressCallback) failed, return: %ld.\n");
  RILL_SET(CURLOPT_XFERINFODATA, static_cast<void*>(&info),
           "curl_easy_setopt(curl, CURLOPT_XFERINFODATA, (void*)&fileInfo) failed, return: %ld.\n");
  if (!options_->proxy.empty()) {
    RILL_SET(CURLOPT_PROXY, options_->proxy.c_str(),
             "curl_easy_setopt(curl, CURLOPT_PROXY, options_->proxy.c_str()) failed, return: %ld.\n");
  }
  curl_slist* header_chunk = nullptr;
  if (!options_->request_headers.empty()) {
    for (const auto& [name, value] : options_->request_headers) {
      std::string line = name + ": " + value;
      header_chunk = curl_slist_append(header_chunk, line.c_str());
    }
    RILL_SET(CURLOPT_HTTPHEADER, header_chunk,
             "curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerChunk) failed, return: %ld.\n");
  }
#undef RILL_SET
  CURLcode rc = curl_easy_perform(curl);
  if (header_chunk != nullptr) {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(header_chunk);
  }
  if (rc != CURLE_OK) {
    OutputVerbose(verbose, "curl_easy_perform failed, CURLcode: %ld(%s).\n", static_cast<long>(rc),
                  curl_easy_strerror(rc));
    return false;
  }
  char* effective = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    info.redirect_url = effective;
  }
  long code = 0;
  rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK) {
    OutputVerbose(verbose, "Get CURLINFO_RESPONSE_CODE failed, CURLcode: %ld(%s).\n", static_cast<long>(rc),
                  curl_easy_strerror(rc));
    return false;
  }
  if (code == 200 || code == 350) return true;
  OutputVerbose(verbose, "HTTP response code error, code: %ld.\n", code);
  return false;
}

}  // namespace rill
