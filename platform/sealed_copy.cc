// Sealed copies: a memory file (memfd) filled from a file handle and sealed
// against every change, handed out as a read-only file handle; libraries are
// loaded from it through /proc/self/fd, programs run from it with execveat
// (process_launch.cc).
#include "platform/sealed_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/open_files.h"
#include "platform/sealed_files.h"
#include "platform/share_holds.h"
#include "platform/win_error.h"

namespace platform {
namespace {

#ifndef MFD_EXEC
constexpr unsigned kMfdExec = 0x0010U;
#else
constexpr unsigned kMfdExec = MFD_EXEC;
#endif

// A file handle over a sealed memory file: read access only, and the seals
// refuse every write, truncation and growth even through the descriptor.
class SealedFile : public FileObject {
 public:
  SealedFile(int fd, FileId id)
      : FileObject(fd, id, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, L'\0') {}
};

int NewMemoryFile() {
  // Executable where the kernel tells executable memory files apart.
  int fd = ::memfd_create(kSealedCopyName, MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(kSealedCopyName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  return fd;
}

bool WriteAllTo(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

HANDLE CreateSealedCopy(HANDLE file) {
  auto source = FileFromHandle(file);
  if (!source) return INVALID_HANDLE_VALUE;
  if (!WantsRead(source->access())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  int fd = NewMemoryFile();
  if (fd < 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto fail = [fd](DWORD error) {
    ::close(fd);
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  };
  // Positioned reads: the source handle's file pointer stays where it was.
  std::vector<char> block(1 << 20);
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(source->fd(), block.data(), block.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno == EIO ? ERROR_READ_FAULT : Win32ErrorFromErrno(errno));
    }
    if (n == 0) break;
    if (!WriteAllTo(fd, block.data(), static_cast<std::size_t>(n))) return fail(Win32ErrorFromErrno(errno));
    offset += n;
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    return fail(Win32ErrorFromErrno(errno));
  }
  struct stat st {};
  ::fstat(fd, &st);
  // Not listed among the open files: nothing else can open a memory file by
  // name, so no share check ever concerns it.
  auto copy = std::make_shared<SealedFile>(fd, FileId{st.st_dev, st.st_ino});
  HANDLE h = InsertHandle(copy);
  SetLastError(ERROR_SUCCESS);
  return h;
}

int SealedCopyFd(HANDLE handle) {
  auto sealed = std::dynamic_pointer_cast<SealedFile>(GetHandleObject(handle));
  if (!sealed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  return sealed->fd();
}

bool SealedCopyStartsWith(int fd, const char* magic, std::size_t size) {
  std::vector<char> head(size);
  ssize_t n;
  do {
    n = ::pread(fd, head.data(), size, 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size) && std::memcmp(head.data(), magic, size) == 0;
}

}  // namespace platform
