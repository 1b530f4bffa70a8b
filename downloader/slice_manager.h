// What one run knows about the file on disk: the slices, the pre-sized
// temporary file (target + ".rill") and the index file (target +
// ".rillindex") that lets a later run resume.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "downloader/cache_pool.h"
#include "downloader/options.h"
#include "downloader/result.h"
#include "downloader/slice.h"
#include "downloader/target_file.h"
#include "downloader/written_md5.h"

namespace rill {

// The 29-byte header of an index file.
inline constexpr char kIndexHeader[] = "RILL:SLICE-FILE-DOWNLOAD(2.0)";
inline constexpr size_t kIndexHeaderSize = 29;

// Index file path of a target path.
std::string IndexFilePathOf(const std::string& target_file_path);
// Temporary file path of a target path.
std::string TmpFilePathOf(const std::string& target_file_path);

class SliceManager : public std::enable_shared_from_this<SliceManager> {
 public:
  // The slices borrow their caches from `cache_pool` (one of
  // disk_cache_bytes); without one the manager makes its own.
  SliceManager(Options* options, std::string redirect_url, std::shared_ptr<CachePool> cache_pool = nullptr);
  virtual ~SliceManager();
  SliceManager(const SliceManager&) = delete;
  SliceManager& operator=(const SliceManager&) = delete;

  Result loadIndex(std::int64_t file_size, const std::string& content_md5);
  Result planSlices(bool accept_ranges);
  bool flushCaches();
  bool writeIndex();
  std::int64_t downloadedTotal() const;
  Result checkCompletion(bool with_hash);
  Result finish(bool with_hash, CURLM* multi);
  void dumpSlices();
  // Ends the run's hold on the slices, the temporary file and the caches'
  // memory.
  void clear();

  // Whether the finish checks the file's MD5 (expected_hash with MD5, or
  // the Content-MD5), so that it is worth following the written bytes.
  bool md5Checked() const;
  // Starts hashing the temporary file while it is written (WrittenMd5);
  // only for a file of known, non-zero size with its slices planned.
  void followWrittenBytes();
  // Stored bytes from offset 0 up to the first byte a slice lacks.
  std::int64_t storedPrefix() const;
  // Tells the follower, if any, that stored bytes grew, or that the bytes
  // from `offset` on were dropped and will be written again.
  void noteWritten();
  void noteDropped(std::int64_t offset);
  // The temporary file's MD5 (lower case): from the follower when it runs,
  // else by a pass over the file; kept once made.
  Result md5(std::string& out);
  // The MD5 made by md5(), empty when none was made.
  const std::string& madeMd5() const { return made_md5_; }

  Options* options() const { return options_; }
  const std::string& redirectUrl() const { return redirect_url_; }
  std::int64_t fileSize() const { return file_size_; }
  void setFileSize(std::int64_t size) { file_size_ = size; }
  const std::string& contentMd5() const { return content_md5_; }
  void setContentMd5(const std::string& md5) { content_md5_ = md5; }
  const std::string& indexFilePath() const { return index_file_path_; }
  std::vector<std::shared_ptr<Slice>>& slices() { return slices_; }
  const std::vector<std::shared_ptr<Slice>>& slices() const { return slices_; }
  std::shared_ptr<TargetFile> targetFile() const { return target_file_; }
  // The slices' caches (disk_cache_bytes in all); null after clear().
  CachePool* cachePool() const { return cache_pool_.get(); }

 private:
  Result computeDigest(int hash_type, std::string& out);

  std::string redirect_url_;
  std::int64_t file_size_ = 0;
  std::string content_md5_;
  std::string index_file_path_;
  std::vector<std::shared_ptr<Slice>> slices_;
  std::shared_ptr<TargetFile> target_file_;
  Options* options_;
  std::shared_ptr<CachePool> cache_pool_;
  std::unique_ptr<WrittenMd5> written_md5_;
  std::string made_md5_;
};

// Whether two texts are equal with ASCII letters compared without case.
bool EqualsAsciiNoCase(const std::string& a, const std::string& b);

}  // namespace rill
