// Settings of one downloader object. Every part of a run reads them through
// a pointer to the instance inside the owning Rill; the owner changes them
// only while no run is active.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "downloader/event.h"
#include "downloader/result.h"

namespace rill {

using ResultCallback = std::function<void(Result)>;
using ProgressCallback = std::function<void(std::int64_t total, std::int64_t downloaded)>;
using SpeedCallback = std::function<void(std::int64_t bytes_per_second)>;
using VerboseCallback = std::function<void(const std::string&)>;

// Run state of a download.
enum RunState : std::int32_t {
  kRunIdle = 0,
  kRunDownloading = 1,
  kRunPaused = 2,
};

// Digest chosen by hash_type.
enum HashType : std::int32_t {
  kHashMd5 = 0,
  kHashCrc32 = 1,
  kHashSha1 = 2,
  kHashSha256 = 3,
};

struct Options {
  bool verify_redirect_url = true;
  bool verify_content_md5 = false;
  bool fetch_info_by_head = true;
  std::int32_t thread_count = 1;
  std::int32_t disk_cache_bytes = 20971520;
  std::int32_t max_speed = -1;
  std::int32_t min_speed = -1;
  std::int32_t min_speed_duration = 0;
  std::int32_t tmp_file_expiry_seconds = -1;
  std::int32_t fetch_info_retries = 1;
  std::int32_t network_conn_timeout = 3000;
  std::int32_t slice_max_failures = 3;
  std::int32_t slice_policy = 0;
  std::int64_t slice_parameter = 0;
  std::int32_t hash_policy = 0;
  std::int32_t hash_type = 0;
  std::string expected_hash;
  ResultCallback result_callback;
  ProgressCallback progress_callback;
  SpeedCallback speed_callback;
  VerboseCallback verbose_callback;
  std::unique_ptr<Event> stop_event = std::make_unique<Event>(true);
  Event* user_stop_event = nullptr;
  std::string url;
  std::string target_file_path;
  std::map<std::string, std::string> request_headers;
  std::string proxy;
  std::int32_t unfinished_slice_policy = 0;
  // Hash the file while it is written, so that its MD5 is ready when the
  // last byte lands (Rill::fileMd5); no pass over the file at the end. An
  // MD5 check of the finish (expected_hash with MD5, or the Content-MD5)
  // uses the same digest whether this is set or not.
  bool md5_while_writing = false;

  // Whether a stop was asked through stop_event or the user stop event.
  bool stopSignalled() const {
    return (stop_event && stop_event->isSet()) || (user_stop_event != nullptr && user_stop_event->isSet());
  }
  bool userStopSet() const { return user_stop_event != nullptr && user_stop_event->isSet(); }
};

}  // namespace rill
