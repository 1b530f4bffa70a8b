#include "downloader/file_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/paths.h"
#include "platform/win_error.h"

namespace fs = std::filesystem;

namespace rill {
namespace {

void SetErrno(int err) { platform::SetLastError(platform::Win32ErrorFromErrno(err)); }

void SetFromErrorCode(const std::error_code& ec) { SetErrno(ec.value() != 0 ? ec.value() : EIO); }

}  // namespace

std::optional<fs::path> HostFilePath(const std::string& path) {
  if (path.empty()) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  return platform::HostPath(std::string_view(path));
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return true;
  auto host = HostFilePath(path);
  if (!host) return false;
  std::error_code ec;
  if (fs::is_directory(*host, ec)) return true;
  fs::create_directories(*host, ec);
  if (ec) {
    SetFromErrorCode(ec);
    return false;
  }
  return true;
}

std::string ParentDirectory(const std::string& path) {
  auto pos = path.rfind('\\');
  if (pos == std::string::npos) return std::string();
  return path.substr(0, pos);
}

FILE* OpenUtf8File(const std::string& path, const char* mode) {
  if (path.empty() || mode == nullptr || *mode == '\0') return nullptr;
  auto host = HostFilePath(path);
  if (!host) return nullptr;
  FILE* f = std::fopen(host->c_str(), mode);
  if (f == nullptr) SetErrno(errno);
  return f;
}

bool CreateFixedSizeFile(const std::string& path, std::int64_t size) {
  std::string parent = ParentDirectory(path);
  if (!parent.empty() && !CreateDirectories(parent)) return false;
  auto host = HostFilePath(path);
  if (!host) return false;
  if (size >= 0) {
    int fd = ::open(host->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
      int err = errno;
      ::close(fd);
      if (ok) return true;
      SetErrno(err);
    } else {
      SetErrno(errno);
    }
  }
  // Fallback: a fresh file written up to its last byte.
  FILE* f = std::fopen(host->c_str(), "wb+");
  if (f == nullptr) {
    SetErrno(errno);
    return false;
  }
  bool ok = false;
  if (size <= 0) {
    ok = std::fflush(f) == 0 && size == 0;
  } else if (fseeko(f, static_cast<off_t>(size - 1), SEEK_SET) == 0 && std::fputc(0, f) != EOF && std::fflush(f) == 0 &&
             fseeko(f, 0, SEEK_END) == 0) {
    ok = ftello(f) == size;
  }
  std::fclose(f);
  return ok;
}

bool MoveFileReplace(const std::string& from, const std::string& to) {
  auto src = HostFilePath(from);
  auto dst = HostFilePath(to);
  if (!src || !dst) return false;
  std::error_code ec;
  fs::rename(*src, *dst, ec);
  if (!ec) return true;
  if (ec.value() != EXDEV) {
    SetFromErrorCode(ec);
    return false;
  }
  fs::copy_file(*src, *dst, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    SetFromErrorCode(ec);
    return false;
  }
  fs::remove(*src, ec);
  return true;
}

bool CanReadWrite(const std::string& path) {
  auto host = HostFilePath(path);
  if (!host) return false;
  return ::access(host->c_str(), R_OK | W_OK) == 0;
}

bool DeleteUtf8File(const std::string& path) {
  auto host = HostFilePath(path);
  if (!host) return false;
  std::error_code ec;
  fs::remove(*host, ec);
  if (ec) {
    SetFromErrorCode(ec);
    return false;
  }
  return true;
}

}  // namespace rill
