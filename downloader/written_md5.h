// The MD5 of a download's temporary file, computed while the file is
// written. A thread of its own follows the file's written prefix (from
// offset 0 to the first byte a slice has not stored yet); whenever the prefix
// grows it reads the new bytes back through a handle of its own (they were
// just written, so the host serves them from memory) and feeds them to the
// digest. The digest of the whole file is then ready soon after its last
// byte lands, instead of costing a pass over the file when the download
// ends.
//
// Stored bytes change only after the slice holding them dropped them (a stop
// or a failure, or a server that answered a range with the whole file); the
// slice says so first (rewind), and the follower goes back to the digest it
// had at that offset, so the result always equals a pass over the final
// file, whatever restarts and resumes came before.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/md5.h"
#include "base/scoped_handle.h"
#include "downloader/options.h"

namespace rill {

class WrittenMd5 {
 public:
  // Follows the file at `path` of `file_size` bytes (above 0). `prefix`
  // tells how many bytes from offset 0 are stored now; it is called on the
  // follower's thread and must be safe there. `boundaries` are the offsets
  // a rewind can go back to (the slices' begins), ascending.
  WrittenMd5(std::string path, std::int64_t file_size, std::function<std::int64_t()> prefix,
             std::vector<std::int64_t> boundaries);
  ~WrittenMd5();
  WrittenMd5(const WrittenMd5&) = delete;
  WrittenMd5& operator=(const WrittenMd5&) = delete;

  // The prefix may have grown.
  void written();
  // Bytes from `offset` on may change: what was read of them is forgotten.
  // Call it before those bytes are written again.
  void rewind(std::int64_t offset);
  // Waits until every byte of the file is in the digest and writes it as 32
  // lower-case hexadecimal digits. CANCELED when `options` signal a stop
  // first; CALCULATE_HASH_FAILED when the file could not be read (or the
  // prefix never reaches the end).
  Result finish(const Options* options, std::string& md5_hex);

  // Bytes in the digest now (for tests and diagnostics).
  std::int64_t hashedBytes() const;

 private:
  void run();
  // Goes back to the last checkpoint at or below `offset`. Under mu_.
  void restoreLocked(std::int64_t offset);
  bool readAt(std::int64_t offset, char* buffer, std::int64_t length);

  const std::string path_;
  const std::int64_t file_size_;
  const std::function<std::int64_t()> prefix_;
  const std::vector<std::int64_t> boundaries_;

  mutable std::mutex mu_;
  std::condition_variable wake_;      // the follower waits here for news
  std::condition_variable progress_;  // finish() waits here for the follower
  bool news_ = false;
  bool quit_ = false;
  bool failed_ = false;
  std::int64_t rewind_to_ = INT64_MAX;  // lowest rewound offset not yet acted on
  std::int64_t hashed_ = 0;             // bytes fed to md5_
  // The follower's own: the digest, its checkpoints (offset, state at that
  // offset) and its reading handle. Checkpoints are also reset under mu_.
  MD5_CTX md5_;
  std::vector<std::pair<std::int64_t, MD5_CTX>> checkpoints_;
  std::size_t next_boundary_ = 0;
  ScopedHandle file_;
  std::int64_t position_ = -1;
  std::vector<char> buffer_;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace rill
