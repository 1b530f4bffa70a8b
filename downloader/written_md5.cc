/*
 * A follower thread, started by the constructor, waits for written() or rewind() to set news_,
 * then reads the stored prefix back in chunks and feeds them to md5_. It stops at each boundary to
 * save a copy of the digest state as a checkpoint. Rewinds only lower rewind_to_, and the thread
 * applies them through restoreLocked. finish() waits under mu_ until hashed_ reaches file_size_
 * with nothing pending, then finalizes a copy of the digest.
 */
#include "downloader/written_md5.h"

#include <algorithm>
#include <chrono>

#include "base/hex_text.h"
#include "downloader/file_utils.h"
#include "platform/files.h"

namespace rill {
namespace {

// Bytes read back and hashed at a time.
constexpr std::size_t kReadBytes = 1 << 20;

}  // namespace

// The buffer is file_size clamped to between 1 and 1 MiB: a 300-byte file gets 300 bytes, a 5 MiB
// file gets 1 MiB.
WrittenMd5::WrittenMd5(std::string path, std::int64_t file_size, std::function<std::int64_t()> prefix,
                       std::vector<std::int64_t> boundaries)
    : path_(std::move(path)),
      file_size_(file_size),
      prefix_(std::move(prefix)),
      boundaries_(std::move(boundaries)),
      // A small file needs no more than its own size.
      buffer_(static_cast<std::size_t>(std::clamp<std::int64_t>(file_size, 1, kReadBytes))) {
  MD5Init(&md5_);
  // The offset-0 checkpoint is never popped by restoreLocked. Boundaries at or below 0 are skipped
  // because that checkpoint already covers them.
  checkpoints_.emplace_back(0, md5_);
  while (next_boundary_ < boundaries_.size() && boundaries_[next_boundary_] <= 0) ++next_boundary_;
  thread_ = std::thread([this] { run(); });
}

WrittenMd5::~WrittenMd5() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // quit_ is set under mu_ so the thread's wait predicate cannot miss it between checking and
    // sleeping.
    quit_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void WrittenMd5::written() {
  std::lock_guard<std::mutex> lock(mu_);
  news_ = true;
  wake_.notify_one();
}

void WrittenMd5::rewind(std::int64_t offset) {
  std::lock_guard<std::mutex> lock(mu_);
  // Rewinds that arrive before the thread wakes merge into the lowest one: rewind(500) then
  // rewind(200) leaves 200, and negative offsets count as 0.
  rewind_to_ = std::min(rewind_to_, std::max<std::int64_t>(offset, 0));
  news_ = true;
  wake_.notify_one();
}

std::int64_t WrittenMd5::hashedBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hashed_;
}

void WrittenMd5::restoreLocked(std::int64_t offset) {
  while (checkpoints_.size() > 1 && checkpoints_.back().first > offset) checkpoints_.pop_back();
  md5_ = checkpoints_.back().second;
  hashed_ = checkpoints_.back().first;
  next_boundary_ = 0;
  while (next_boundary_ < boundaries_.size() && boundaries_[next_boundary_] <= hashed_) ++next_boundary_;
}

bool WrittenMd5::readAt(std::int64_t offset, char* buffer, std::int64_t length) {
  if (!file_) {
    file_ = OpenUtf8File(path_, "rb");
    if (!file_) return false;
    position_ = -1;
  }
  // Seeks only when the handle is not already at the offset; position_ of -1, set after opening or
  // a failed read, forces a seek.
  if (position_ != offset) {
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    if (platform::SetFilePointerEx(file_.get(), to, nullptr, FILE_BEGIN) == FALSE) return false;
    position_ = offset;
  }
  std::int64_t done = 0;
  while (done < length) {
    DWORD got = 0;
    const auto want = static_cast<DWORD>(length - done);
    // A zero-byte read ends the loop as a failure instead of spinning on a short file.
    if (platform::ReadFile(file_.get(), buffer + done, want, &got) == FALSE || got == 0) {
      position_ = -1;
      return false;
    }
    done += got;
    position_ += got;
  }
  return true;
}

void WrittenMd5::run() {
  for (;;) {
    std::int64_t from = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return quit_ || news_; });
      if (quit_) return;
      news_ = false;
      // A rewind at or beyond hashed_ needs no restore, since those bytes were never fed to the
      // digest.
      if (rewind_to_ < hashed_) restoreLocked(rewind_to_);
      rewind_to_ = INT64_MAX;
      from = hashed_;
    }
    for (;;) {
      std::int64_t end = std::min(prefix_(), file_size_);
      if (end < from) {
        // Stored bytes went away without a word: take it as a rewind.
        std::lock_guard<std::mutex> lock(mu_);
        restoreLocked(std::min(end, rewind_to_));
        rewind_to_ = INT64_MAX;
        from = hashed_;
        continue;
      }
      if (end == from) break;
      std::int64_t stop = end;
      // Capping the read at the next boundary makes a checkpoint land exactly on it.
      if (next_boundary_ < boundaries_.size()) stop = std::min(stop, boundaries_[next_boundary_]);
      const std::int64_t n = std::min<std::int64_t>(stop - from, static_cast<std::int64_t>(buffer_.size()));
      if (!readAt(from, buffer_.data(), n)) {
        std::lock_guard<std::mutex> lock(mu_);
        failed_ = true;
        progress_.notify_all();
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The read ran without mu_, so a rewind that arrived meanwhile is caught here, before the
        // bytes reach md5_.
        if (quit_) return;
        if (rewind_to_ < from + n) {
          // What was just read may hold bytes of a dropped slice.
          if (rewind_to_ < hashed_) restoreLocked(rewind_to_);
          rewind_to_ = INT64_MAX;
          from = hashed_;
          continue;
        }
      }
      MD5Update(&md5_, buffer_.data(), static_cast<std::uint32_t>(n));
      from += n;
      std::lock_guard<std::mutex> lock(mu_);
      hashed_ = from;
      if (next_boundary_ < boundaries_.size() && boundaries_[next_boundary_] == from) {
        checkpoints_.emplace_back(from, md5_);
        ++next_boundary_;
      }
      progress_.notify_all();
    }
  }
}

Result WrittenMd5::finish(const Options* options, std::string& md5_hex) {
  if (prefix_() < file_size_) return Result::CALCULATE_HASH_FAILED;
  // Forces the thread through one more pass, so a state it has not yet looked at is still checked.
  written();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (failed_) return Result::CALCULATE_HASH_FAILED;
    if (hashed_ == file_size_ && rewind_to_ == INT64_MAX && !news_) break;
    if (options != nullptr && options->stopSignalled()) return Result::CANCELED;
    // The timed wait lets a stop signal be noticed within about 50 ms even when the thread makes
    // no progress.
    progress_.wait_for(lock, std::chrono::milliseconds(50));
  }
  // A copy is finalized, so md5_ itself is left unfinalized.
  MD5_CTX done = md5_;
  unsigned char digest[16];
  MD5Final(digest, &done);
  md5_hex = BytesToHexLower(digest, sizeof(digest));
  return Result::SUCCESSED;
}

}  // namespace rill
