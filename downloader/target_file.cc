#include "downloader/target_file.h"

#include <algorithm>
#include <utility>

#include "downloader/file_utils.h"

namespace rill {
namespace {

constexpr size_t kWritePiece = 256 * 1024;

}  // namespace

TargetFile::TargetFile(std::string path) : path_(std::move(path)) {}

TargetFile::~TargetFile() { close(); }

bool TargetFile::open() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (file_ != nullptr) return false;
  file_ = OpenUtf8File(path_, "rb+");
  if (file_ == nullptr) return false;
  position_ = 0;
  std::fseek(file_, 0, SEEK_SET);
  return true;
}

void TargetFile::close() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (file_ != nullptr) {
    std::fflush(file_);
    std::fclose(file_);
    file_ = nullptr;
  }
}

std::int64_t TargetFile::write(std::int64_t offset, const void* data, std::int64_t length) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (file_ == nullptr || data == nullptr || length <= 0 || offset < 0) return 0;
  if (offset != position_) {
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return 0;
    position_ = offset;
  }
  // A cache flush hands over megabytes at once. One write call of that size
  // makes the kernel fill the page cache with large folios, whose fresh
  // high-order pages cost far more to touch than the copy itself (a 20 MiB
  // write ran 5 to 10 times slower than the same bytes in 256 KiB calls).
  // Pieces of kWritePiece keep each call cheap.
  const char* bytes = static_cast<const char*>(data);
  size_t n = 0;
  while (n < static_cast<size_t>(length)) {
    size_t piece = std::min(kWritePiece, static_cast<size_t>(length) - n);
    size_t done = std::fwrite(bytes + n, 1, piece, file_);
    n += done;
    if (done != piece) break;
  }
  std::fflush(file_);
  position_ += static_cast<std::int64_t>(n);
  if (n != static_cast<size_t>(length)) {
    // A short write leaves the stream position unknown: seek before the next.
    position_ = -1;
  }
  return static_cast<std::int64_t>(n);
}

bool TargetFile::moveTo(const std::string& target) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  close();
  return MoveFileReplace(path_, target);
}

std::int64_t TargetFile::size() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (file_ != nullptr) {
    if (fseeko(file_, 0, SEEK_END) != 0) return -1;
    std::int64_t end = ftello(file_);
    fseeko(file_, static_cast<off_t>(position_ < 0 ? 0 : position_), SEEK_SET);
    if (position_ < 0) position_ = 0;
    return end;
  }
  FILE* f = OpenUtf8File(path_, "rb");
  if (f == nullptr) return -1;
  std::int64_t end = -1;
  if (fseeko(f, 0, SEEK_END) == 0) end = ftello(f);
  std::fclose(f);
  return end;
}

}  // namespace rill
