// The downloader object: downloads one file at a time from an HTTP(S) URL to
// a target path, in byte-range slices over parallel transfers, resumable
// from its index file, with speed and progress callbacks and an optional
// digest check.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "downloader/cache_pool.h"
#include "downloader/entry_handler.h"
#include "downloader/options.h"
#include "downloader/result.h"

namespace rill {

// Checks a target path and makes it absolute ('/' becomes '\'); nothing when
// the file name is empty or holds a character Windows refuses in names.
std::optional<std::string> CheckTargetPath(const std::string& path);

class Rill {
 public:
  Rill();
  virtual ~Rill();
  Rill(const Rill&) = delete;
  Rill& operator=(const Rill&) = delete;

  std::shared_future<Result> start(const std::string& url, const std::string& target_file_path,
                                   ResultCallback result_callback, ProgressCallback progress_callback,
                                   SpeedCallback speed_callback);
  void stop();
  void pause();
  void resume();
  std::int32_t state() const;
  // Slice transfers of the current run that are running now; 0 when none.
  std::int32_t runningTransfers() const;
  void wait() const;
  // The MD5 (32 lower-case hexadecimal digits) of the file the last run
  // produced, when that run succeeded and made one: always with
  // md5_while_writing, else when its finish checked an MD5. Empty
  // otherwise, and while a run is under way.
  std::string fileMd5() const;

  // The settings; change them only while state() is idle.
  Options& options() { return options_; }
  const Options& options() const { return options_; }

 private:
  std::shared_future<Result> earlyResult(Result code, ResultCallback callback);
  std::shared_ptr<EntryHandler> handler() const;

  Options options_;
  mutable std::mutex handler_mu_;
  std::shared_ptr<EntryHandler> entry_handler_;
  std::mutex start_mu_;
  // The slices' caches of every run, mapped once (the first fill of fresh
  // memory is what costs) and kept while the object lives.
  std::shared_ptr<CachePool> cache_pool_;
  std::mutex early_mu_;
  std::vector<std::future<void>> early_tasks_;
};

}  // namespace rill
