// One byte range of the file with its own libcurl transfer and write cache.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "downloader/options.h"
#include "downloader/result.h"

namespace rill {

class SliceManager;

enum SliceState : std::int32_t {
  kSlicePending = 0,
  kSliceSelected = 1,
  kSliceTransferring = 2,
  kSliceFailed = 3,
  kSliceComplete = 4,
  kSliceEndedUnknown = 5,
};

class Slice {
 public:
  Slice(std::int32_t index, std::int64_t begin, std::int64_t end, std::int64_t stored,
        std::shared_ptr<SliceManager> manager);
  virtual ~Slice();
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  Result start(CURLM* multi, std::int64_t cache_share, std::int64_t speed_share);
  Result stop(CURLM* multi);
  bool flush();
  void freeCache();
  bool write(const char* data, std::int64_t length);

  std::int32_t index() const { return index_; }
  std::int64_t begin() const { return begin_; }
  std::int64_t end() const { return end_; }
  std::int64_t storedBytes() const { return stored_.load(); }
  std::int64_t cachedBytes() const { return cached_.load(); }
  std::int32_t state() const { return state_.load(); }
  void setState(std::int32_t s) { state_.store(s); }
  std::int32_t failureCount() const { return failures_; }
  void incrementFailureCount() { ++failures_; }
  CURL* curlHandle() const { return curl_; }
  // Whether stored plus cached bytes fill the whole range (never for an
  // open-ended slice).
  bool bytesComplete() const;
  // Set when the slice itself ended its transfer because every byte of its
  // range had arrived and the server kept sending.
  bool endedFull() const { return ended_full_; }
  // HTTP status of the last response of the current transfer, 0 when none.
  long responseCode() const;

  // Called by the transfer's header callback.
  void onHeaderLine(const char* data, size_t length);
  // Called by the transfer's write callback; the number of bytes accepted.
  size_t onBody(const char* data, size_t length);

 private:
  // Options of a new transfer; each refusal is written with its line.
  void setTransferOptions(const Options& options, std::int64_t speed_share);
  // Where the transfer begins; on a refusal the easy handle and the cache
  // are gone.
  Result setRange(const VerboseCallback& verbose);
  // Takes the cache for a transfer from the download's pool.
  void borrowCache(std::int64_t share);
  bool acceptResponse();
  std::int64_t writeToFile(const char* data, std::int64_t length);
  bool flushLocked();

  std::int32_t index_;
  std::int64_t begin_;
  std::int64_t end_;
  std::atomic<std::int64_t> stored_;
  CURL* curl_ = nullptr;
  curl_slist* header_chunk_ = nullptr;
  std::int64_t cache_size_ = 0;
  std::atomic<std::int64_t> cached_{0};
  char* cache_ = nullptr;  // lent by the slice manager's cache pool
  std::atomic<std::int32_t> state_{kSlicePending};
  std::int32_t failures_ = 0;
  std::shared_ptr<SliceManager> manager_;
  std::mutex lock_;

  // Checks of the current response.
  std::int64_t request_offset_ = 0;
  std::int64_t content_range_start_ = -1;
  bool response_checked_ = false;
  bool response_accepted_ = false;
  bool ended_full_ = false;
};

}  // namespace rill
