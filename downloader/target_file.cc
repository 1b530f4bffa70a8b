#include "downloader/target_file.h"

#include <algorithm>
#include <utility>

#include "downloader/file_utils.h"
#include "platform/files.h"

namespace rill {
namespace {

// A cache flush hands over megabytes at once. One write call of that size
// makes the host fill its page cache with large folios, whose fresh
// high-order pages cost far more to touch than the copy itself (a 20 MiB
// write ran 5 to 10 times slower than the same bytes in 256 KiB calls).
// Pieces of kWritePiece keep each call cheap.
constexpr std::int64_t kWritePiece = 256 * 1024;

}  // namespace

TargetFile::TargetFile(std::string path) : path_(std::move(path)) {}

TargetFile::~TargetFile() { close(); }

bool TargetFile::open() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (file_) return false;
  file_ = OpenUtf8File(path_, "rb+");
  if (!file_) return false;
  position_ = 0;
  return true;
}

void TargetFile::close() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  file_.reset();
}

std::int64_t TargetFile::write(std::int64_t offset, const void* data, std::int64_t length) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!file_ || data == nullptr || length <= 0 || offset < 0) return 0;
  if (offset != position_) {
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    if (platform::SetFilePointerEx(file_.get(), to, nullptr, FILE_BEGIN) == FALSE) return 0;
    position_ = offset;
  }
  const char* bytes = static_cast<const char*>(data);
  std::int64_t done = 0;
  while (done < length) {
    const auto piece = static_cast<DWORD>(std::min(kWritePiece, length - done));
    DWORD written = 0;
    const bool ok = platform::WriteFile(file_.get(), bytes + done, piece, &written) != FALSE;
    done += written;
    if (!ok || written != piece) break;
  }
  position_ += done;
  // A short write leaves the file pointer where the host stopped: seek
  // before the next one.
  if (done != length) position_ = -1;
  return done;
}

bool TargetFile::moveTo(const std::string& target) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  close();
  return MoveFileReplace(path_, target);
}

std::int64_t TargetFile::size() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  LARGE_INTEGER size{};
  if (file_) return platform::GetFileSizeEx(file_.get(), &size) != FALSE ? size.QuadPart : -1;
  ScopedHandle reader = OpenUtf8File(path_, "rb");
  if (!reader) return -1;
  return platform::GetFileSizeEx(reader.get(), &size) != FALSE ? size.QuadPart : -1;
}

void TargetFile::forgetPosition() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  position_ = -1;
}

}  // namespace rill
