/*
 * A Slice downloads one byte range of the target file, from begin_ to end_ (end_ -1 means up to
 * the end), through a curl easy handle attached to a shared multi handle. Body bytes arrive in
 * onBody and are checked once against the response. They are then buffered in a cache lent by the
 * manager's CachePool and written to the file at begin_ + stored_. stored_ counts bytes on disk
 * and cached_ counts bytes still in the cache, and lock_ guards both together with the cache. A
 * transfer goes start, then callbacks, then stop. stop either flushes the slice's progress or
 * drops it according to unfinished_slice_policy, and it always returns the cache.
 */
#include "downloader/slice.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "downloader/output_verbose.h"
#include "downloader/slice_manager.h"
#include "platform/net.h"

namespace rill {
namespace {

// Returning less than size*count makes curl abort the transfer, which is how onBody refuses a
// response or ends one at the slice's end.
size_t SliceWriteBodyCallback(char* data, size_t size, size_t count, void* user) {
  auto* slice = static_cast<Slice*>(user);
  if (slice == nullptr) return 0;
  return slice->onBody(data, size * count);
}

// The full length is always returned, so header lines never abort a transfer.
size_t SliceWriteHeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* slice = static_cast<Slice*>(user);
  if (slice != nullptr) slice->onHeaderLine(data, size * count);
  return size * count;
}

// "bytes 40-99/100" -> 40; -1 when the text is not of that form.
std::int64_t ContentRangeStart(std::string value) {
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
  // Example: "bytes 40-99/100\r\n" loses its line ending, and parsing starts after "bytes " at
  // index 6.
  size_t i = 0;
  while (i < value.size() && value[i] == ' ') ++i;
  if (value.compare(i, 6, "bytes ") != 0) return -1;
  i += 6;
  while (i < value.size() && value[i] == ' ') ++i;
  size_t digits = i;
  std::int64_t v = 0;
  while (i < value.size() && std::isdigit(static_cast<unsigned char>(value[i]))) {
    // This stops before v*10+9 could pass INT64_MAX, so very long digit runs give -1 instead of
    // overflowing.
    if (v > (INT64_MAX - 9) / 10) return -1;
    v = v * 10 + (value[i] - '0');
    ++i;
  }
  if (i == digits || i >= value.size() || value[i] != '-') return -1;
  return v;
}

// Bodies are received in blocks of the size curl's own tool uses: a quarter
// of the calls (and of the loop turns) the 16 KiB default takes.
constexpr long kReceiveBufferBytes = 100 * 1024;

}  // namespace

Slice::Slice(std::int32_t index, std::int64_t begin, std::int64_t end, std::int64_t stored,
             std::shared_ptr<SliceManager> manager)
    : index_(index), begin_(begin), end_(end), stored_(stored), manager_(std::move(manager)) {
  // A slice is already complete only with a known end and every byte stored. For example, begin 0,
  // end 99 and stored 100 (100 bytes) is complete.
  state_ = (end_ != -1 && end_ - begin_ + 1 == stored_.load()) ? kSliceComplete : kSlicePending;
}

Slice::~Slice() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  if (header_chunk_ != nullptr) curl_slist_free_all(header_chunk_);
  freeCache();
}

// Cached bytes count as received even though they are not yet flushed to disk.
bool Slice::bytesComplete() const {
  return end_ != -1 && stored_.load() + cached_.load() == end_ - begin_ + 1;
}

long Slice::responseCode() const {
  long code = 0;
  if (curl_ != nullptr) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// start resets the flags of the previous transfer so the response is judged afresh. A failed
// network preparation is only reported. The order is fixed: options, then range, then joining the
// multi handle.
Result Slice::start(CURLM* multi, std::int64_t cache_share, std::int64_t speed_share) {
  if (!manager_ || manager_->options() == nullptr) return Result::UNKNOWN_ERROR;
  Options* options = manager_->options();
  const VerboseCallback& verbose = options->verbose_callback;
  state_ = kSliceTransferring;
  ended_full_ = false;
  response_checked_ = false;
  response_accepted_ = false;
  content_range_start_ = -1;

  // The old loan is returned before borrowing, so a restarted slice never holds two caches.
  freeCache();
  borrowCache(cache_share);

  curl_ = curl_easy_init();
  if (curl_ == nullptr) {
    OutputVerbose(verbose, "curl_easy_init failed.\n");
    freeCache();
    return Result::INIT_CURL_FAILED;
  }
  CURLcode rc = platform::PrepareCurl(curl_);
  if (rc != CURLE_OK) OutputVerbose(verbose, "Prepare network settings failed, return: %ld.\n", static_cast<long>(rc));

  // Failures inside setTransferOptions are only reported and do not stop the transfer.
  setTransferOptions(*options, speed_share);
  if (Result r = setRange(verbose); r != Result::SUCCESSED) return r;

  CURLMcode mc = curl_multi_add_handle(multi, curl_);
  if (mc != CURLM_OK) {
    OutputVerbose(verbose, "curl_multi_add_handle failed: %ld(%s).\n", static_cast<long>(mc), curl_multi_strerror(mc));
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
    freeCache();
    return Result::ADD_CURL_HANDLE_FAILED;
  }
  return Result::SUCCESSED;
}

void Slice::setTransferOptions(const Options& options, std::int64_t speed_share) {
  const VerboseCallback& verbose = options.verbose_callback;
  // The redirect URL kept by the manager takes precedence over options.url whenever it is
  // non-empty.
  const std::string& redirect_url = manager_->redirectUrl();
  const std::string& url = options.url;
#define RILL_SET(opt, value, text)                                         \
  do {                                                                     \
    CURLcode c_ = curl_easy_setopt(curl_, opt, value);                     \
    if (c_ != CURLE_OK) OutputVerbose(verbose, text, static_cast<long>(c_)); \
  } while (0)
  RILL_SET(CURLOPT_VERBOSE, 0L, "curl_easy_setopt(curl_, CURLOPT_VERBOSE, 0L) failed, return: %ld.\n");
  RILL_SET(CURLOPT_URL, (redirect_url.length() > 0 ? redirect_url.c_str() : url.c_str()),
           "curl_easy_setopt(curl_, CURLOPT_URL, (redirect_url.length() > 0 ? redirect_url.c_str() : url.c_str())) "
           "failed, return: %ld.\n");
  if (!options.proxy.empty()) {
    RILL_SET(CURLOPT_PROXY, options.proxy.c_str(),
             "curl_easy_setopt(curl_, CURLOPT_PROXY, slice_manager_->options()->proxy.c_str()) failed, return: %ld.\n");
  }
  RILL_SET(CURLOPT_NOSIGNAL, 1L, "curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L) failed, return: %ld.\n");
  RILL_SET(CURLOPT_FOLLOWLOCATION, 1L, "curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L) failed, return: %ld.\n");
  // A min_speed of -1 turns off curl's low-speed abort with 0 and 0. Otherwise the transfer aborts
  // after staying below min_speed bytes per second for min_speed_duration seconds.
  if (options.min_speed == -1) {
    RILL_SET(CURLOPT_LOW_SPEED_LIMIT, 0L, "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 0L) failed, return: %ld.\n");
    RILL_SET(CURLOPT_LOW_SPEED_TIME, 0L, "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, 0L) failed, return: %ld.\n");
  } else {
    RILL_SET(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.min_speed),
             "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, slice_manager_->options()->min_speed) failed, return: "
             "%ld.\n");
    RILL_SET(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.min_speed_duration),
             "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, slice_manager_->options()->min_speed_duration) failed, "
             "return: %ld.\n");
  }
  RILL_SET(CURLOPT_BUFFERSIZE, kReceiveBufferBytes,
           "curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, kReceiveBufferBytes) failed, return: %ld.\n");
  RILL_SET(CURLOPT_NOPROGRESS, 1L, "curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 1L) failed, return: %ld.\n");
  // speed_share is this slice's part of the speed limit; 0 or less leaves the transfer
  // unthrottled.
  if (speed_share > 0) {
    RILL_SET(CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(speed_share),
             "curl_easy_setopt(curl_, CURLOPT_MAX_RECV_SPEED_LARGE, (curl_off_t)max_speed) failed, return: %ld.\n");
  }
  RILL_SET(CURLOPT_FORBID_REUSE, 0L, "curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 0L) failed, return: %ld.\n");
  RILL_SET(CURLOPT_WRITEFUNCTION, &SliceWriteBodyCallback,
           "curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, __SliceWriteBodyCallback) failed, return: %ld.\n");
  RILL_SET(CURLOPT_WRITEDATA, static_cast<void*>(this),
           "curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this) failed, return: %ld.\n");
  RILL_SET(CURLOPT_HEADERFUNCTION, &SliceWriteHeaderCallback,
           "curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, __SliceWriteHeaderCallback) failed, return: %ld.\n");
  RILL_SET(CURLOPT_HEADERDATA, static_cast<void*>(this),
           "curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this) failed, return: %ld.\n");
  // The previous header list is freed first, so a restarted slice does not send the same headers
  // twice.
  if (header_chunk_ != nullptr) {
    curl_slist_free_all(header_chunk_);
    header_chunk_ = nullptr;
  }
  if (!options.request_headers.empty()) {
    for (const auto& [name, value] : options.request_headers) {
      std::string line = name + ": " + value;
      header_chunk_ = curl_slist_append(header_chunk_, line.c_str());
    }
    RILL_SET(CURLOPT_HTTPHEADER, header_chunk_,
             "curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, header_chunk_) failed, return: %ld.\n");
  }
#undef RILL_SET
}

Result Slice::setRange(const VerboseCallback& verbose) {
  // Resuming starts after the bytes already on disk. Example: begin 1000, stored 250 and end 1999
  // give the range "1250-1999".
  request_offset_ = begin_ + stored_.load();
  // An open-ended slice has no end to name, so it resumes by offset instead of a range string.
  if (end_ == -1) {
    CURLcode c = curl_easy_setopt(curl_, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(request_offset_));
    OutputVerbose(verbose, "Slice<%d>, Range: %lld-INFINITE.\n", index_, static_cast<long long>(request_offset_));
    if (c != CURLE_OK) {
      OutputVerbose(verbose, "CURLOPT_RESUME_FROM_LARGE failed: %ld(%s).\n", static_cast<long>(c), curl_easy_strerror(c));
      curl_easy_cleanup(curl_);
      curl_ = nullptr;
      freeCache();
      return Result::SET_CURL_OPTION_FAILED;
    }
  } else {
    char range[64];
    std::snprintf(range, sizeof(range), "%lld-%lld", static_cast<long long>(request_offset_),
                  static_cast<long long>(end_));
    CURLcode c = curl_easy_setopt(curl_, CURLOPT_RANGE, range);
    OutputVerbose(verbose, "Slice<%d>, Range: %s.\n", index_, range);
    if (c != CURLE_OK) {
      OutputVerbose(verbose, "CURLOPT_RANGE failed: %ld(%s).\n", static_cast<long>(c), curl_easy_strerror(c));
      curl_easy_cleanup(curl_);
      curl_ = nullptr;
      freeCache();
      state_ = kSliceFailed;
      return Result::SET_CURL_OPTION_FAILED;
    }
  }
  return Result::SUCCESSED;
}

// The easy handle leaves the multi handle before it is cleaned up. With policy 0, a transferring
// or failed slice loses its progress; with policy 1, only a failed one does; any other policy
// keeps it. Kept progress is flushed, dropped progress is reported through noteDropped, and the
// cache is returned in every case.
Result Slice::stop(CURLM* multi) {
  const VerboseCallback* verbose = nullptr;
  Options* options = manager_ ? manager_->options() : nullptr;
  // An empty static callback gives OutputVerbose something to refer to when there are no options.
  static const VerboseCallback kNone;
  verbose = options != nullptr ? &options->verbose_callback : &kNone;
  if (curl_ != nullptr) {
    if (multi != nullptr) {
      CURLMcode mc = curl_multi_remove_handle(multi, curl_);
      if (mc != CURLM_OK && mc != CURLM_CALL_MULTI_PERFORM) {
        OutputVerbose(*verbose, "curl_multi_remove_handle failed: %ld(%s).\n", static_cast<long>(mc),
                      curl_multi_strerror(mc));
      }
    }
    if (header_chunk_ != nullptr) {
      curl_slist_free_all(header_chunk_);
      header_chunk_ = nullptr;
    }
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
  }
  Result result = Result::SUCCESSED;
  std::int32_t policy = options != nullptr ? options->unfinished_slice_policy : 0;
  std::int32_t st = state_.load();
  bool drop = (policy == 0 && (st == kSliceTransferring || st == kSliceFailed)) || (policy == 1 && st == kSliceFailed);
  if (drop) {
    std::lock_guard<std::mutex> lock(lock_);
    if (stored_.load() > 0 && manager_) manager_->noteDropped(begin_);
    stored_ = 0;
    cached_ = 0;
  } else if (!flush()) {
    result = Result::FLUSH_TMP_FILE_FAILED;
  }
  freeCache();
  return result;
}

std::int64_t Slice::writeToFile(const char* data, std::int64_t length) {
  auto file = manager_ ? manager_->targetFile() : nullptr;
  if (!file) return 0;
  // Bytes are written at begin_ + stored_, so a slice's file bytes always follow each other
  // without gaps.
  return file->write(begin_ + stored_.load(), data, length);
}

// The caller must hold lock_. stored_ grows only by what actually reached the file, while cached_
// is cleared even on a short write, which then returns false.
bool Slice::flushLocked() {
  std::int64_t cached = cached_.load();
  if (cached <= 0) {
    cached_ = 0;
    return true;
  }
  std::int64_t written = writeToFile(cache_, cached);
  stored_ += written;
  cached_ = 0;
  if (written > 0) manager_->noteWritten();
  if (written != cached) {
    const Options* options = manager_ ? manager_->options() : nullptr;
    if (options != nullptr) {
      OutputVerbose(options->verbose_callback, "Slice[%d] flush to disk failed: %lld/%lld.\n", index_,
                    static_cast<long long>(written), static_cast<long long>(cached));
    }
    return false;
  }
  return true;
}

bool Slice::flush() {
  // Without a cache, every write has already gone to disk, so there is nothing to flush.
  if (cache_ == nullptr) return true;
  std::lock_guard<std::mutex> lock(lock_);
  return flushLocked();
}

void Slice::borrowCache(std::int64_t share) {
  // A cache larger than what the range still lacks never fills: the rest of
  // the share stays in the pool for the other slices.
  std::int64_t wanted = share;
  // Example: a share of 4 MiB for a 1,000,000-byte range with 200,000 stored asks for 800,000
  // bytes. An open-ended slice asks for the whole share.
  if (end_ != -1) wanted = std::min(wanted, end_ - begin_ + 1 - stored_.load());
  CachePool* pool = manager_ ? manager_->cachePool() : nullptr;
  // Without a pool the loan is empty, so cache_ stays null and write sends every block straight to
  // the file.
  CachePool::Loan loan = pool != nullptr ? pool->borrow(wanted) : CachePool::Loan{};
  std::lock_guard<std::mutex> lock(lock_);
  cache_ = loan.data;
  cache_size_ = loan.size;
  cached_ = 0;
}

void Slice::freeCache() {
  std::lock_guard<std::mutex> lock(lock_);
  if (cache_ != nullptr) {
    CachePool* pool = manager_ ? manager_->cachePool() : nullptr;
    if (pool != nullptr) pool->giveBack(CachePool::Loan{cache_, cache_size_});
  }
  cache_ = nullptr;
  cache_size_ = 0;
  cached_ = 0;
}

// A block that fits in the free space is copied into the cache. Otherwise the cache is flushed and
// the block is copied to its start if it fits, or else written directly. Example: with 90 of 100
// KiB filled, a 20 KiB block flushes 90 KiB and is then cached alone.
bool Slice::write(const char* data, std::int64_t length) {
  std::lock_guard<std::mutex> lock(lock_);
  if (data == nullptr || length == 0) return true;
  if (!manager_ || !manager_->targetFile()) return false;
  if (cache_ == nullptr) {
    std::int64_t written = writeToFile(data, length);
    stored_ += written;
    if (written > 0) manager_->noteWritten();
    return written == length;
  }
  if (cache_size_ - cached_.load() >= length) {
    std::memcpy(cache_ + cached_.load(), data, static_cast<size_t>(length));
    cached_ += length;
    return true;
  }
  if (!flushLocked()) return false;
  if (cache_size_ >= length) {
    std::memcpy(cache_, data, static_cast<size_t>(length));
    cached_ = length;
    return true;
  }
  std::int64_t written = writeToFile(data, length);
  stored_ += written;
  if (written > 0) manager_->noteWritten();
  if (written < length) {
    OutputVerbose(manager_->options()->verbose_callback, "Warning: only write a part of buffer to file: %lld/%lld.\n",
                  static_cast<long long>(written), static_cast<long long>(length));
    return false;
  }
  return true;
}

void Slice::onHeaderLine(const char* data, size_t length) {
  std::string line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response of a redirect chain: forget what the previous one said.
    content_range_start_ = -1;
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return;
  std::string name = line.substr(0, colon);
  // Header names are compared in lower case because HTTP treats them without regard to case.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "content-range") content_range_start_ = ContentRangeStart(line.substr(colon + 1));
}

// A 206 response is accepted only if the server's range starts exactly where this slice asked. For
// example, a request at 1250 accepts "bytes 1250-1999/5000" but refuses "bytes 0-1999/5000". A 200
// response is accepted only by a slice beginning at 0, and any other code is refused.
bool Slice::acceptResponse() {
  long code = responseCode();
  if (code == 206) return content_range_start_ == request_offset_;
  if (code == 200 && begin_ == 0) {
    // The server sent the whole file from its first byte: it belongs to this
    // slice from offset 0, whatever the slice had asked for.
    if (request_offset_ != 0) {
      // The stored bytes are dropped so that the full body is written again from offset 0.
      std::lock_guard<std::mutex> lock(lock_);
      if (stored_.load() > 0 && manager_) manager_->noteDropped(begin_);
      stored_ = 0;
      cached_ = 0;
      request_offset_ = 0;
    }
    return true;
  }
  return false;
}

size_t Slice::onBody(const char* data, size_t length) {
  // The response is judged on the first body block, when its headers and status code have already
  // arrived.
  if (!response_checked_) {
    response_checked_ = true;
    response_accepted_ = acceptResponse();
    if (!response_accepted_ && manager_ && manager_->options() != nullptr) {
      OutputVerbose(manager_->options()->verbose_callback, "Slice<%d> response refused, code: %ld.\n", index_,
                    responseCode());
    }
  }
  if (!response_accepted_) return 0;
  size_t take = length;
  bool overflow = false;
  if (end_ != -1) {
    // Example: a 1000-byte range holding 900 bytes receives 300 more. Only 100 are taken, and the
    // transfer then ends.
    std::int64_t remaining = end_ - begin_ + 1 - (stored_.load() + cached_.load());
    if (remaining < static_cast<std::int64_t>(length)) {
      take = remaining > 0 ? static_cast<size_t>(remaining) : 0;
      overflow = true;
    }
  }
  // A failed write returns 0, which makes curl abort the transfer.
  if (take > 0 && !write(data, static_cast<std::int64_t>(take))) return 0;
  if (overflow) {
    // Bytes beyond the slice's end never reach the file; the transfer ends.
    ended_full_ = bytesComplete();
    return 0;
  }
  return length;
}

}  // namespace rill
