#include "platform/kernel_object_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace fs = std::filesystem;

namespace platform::kobj {
namespace {

constexpr std::uint32_t kMagic = 0x6A626F6B;  // "kobj"
constexpr std::size_t kHeaderMapBytes = 4096;
constexpr std::size_t kMaxNameChars = 260;  // MAX_PATH

// Holds the machine's kobj/.lock exclusively for its lifetime. A fresh
// descriptor each time, so threads of one process exclude each other too.
class DirLock {
 public:
  explicit DirLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<Backing>> objects;
};

Cache& GetCache() {
  static Cache* cache = new Cache();  // outlives static destructors of late users
  return *cache;
}

struct ParsedName {
  bool global = false;
  std::string ns_dir;
  std::string full;  // UTF-8 with its namespace
  std::string file;
};

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// A file name for an object name: safe characters stay, every other byte is
// %XX; long names become a digest (the header keeps the real name).
std::string FileNameFor(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || (c == '.' && i > 0);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  if (out.size() > 200) out = "~" + Sha256Hex(utf8);
  return out;
}

std::optional<ParsedName> ParseName(std::wstring_view name, DWORD* error) {
  if (name.size() > kMaxNameChars) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return std::nullopt;
  }
  ParsedName parsed;
  std::wstring_view rest = name;
  if (rest.substr(0, 7) == L"Global\\") {
    parsed.global = true;
    rest.remove_prefix(7);
  } else if (rest.substr(0, 6) == L"Local\\") {
    rest.remove_prefix(6);
  }
  if (rest.empty()) {
    *error = ERROR_INVALID_NAME;
    return std::nullopt;
  }
  if (rest.find(L'\\') != std::wstring_view::npos) {
    *error = ERROR_PATH_NOT_FOUND;  // no such object directory
    return std::nullopt;
  }
  // Session 0's own namespace is the global one.
  int session = MachineSetting<int>("windows/session_id", 1);
  if (session == 0) parsed.global = true;
  parsed.ns_dir = parsed.global ? std::string("global") : fmt::format("session_{}", session);
  std::string utf8 = WideToUtf8(rest);
  parsed.full = (parsed.global ? "Global\\" : "Local\\") + utf8;
  parsed.file = FileNameFor(utf8);
  return parsed;
}

// A second open file description of the file behind `fd`, for mapping.
int ReopenForMapping(int fd) {
  std::string self = fmt::format("/proc/self/fd/{}", fd);
  return ::open(self.c_str(), O_RDWR | O_CLOEXEC);
}

SharedHeader* MapHeader(int fd, int prot) {
  void* p = ::mmap(nullptr, kHeaderMapBytes, prot, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  return static_cast<SharedHeader*>(p);
}

std::uint64_t FileBytesFor(const OpenRequest& request) {
  return request.kind == ObjectKind::kFileMapping ? kDataOffset + request.map_size : kHeaderMapBytes;
}

// Lays out a new, still private object file: size, header and the caller's
// initial state; the magic goes last.
DWORD InitialiseFile(int fd, const OpenRequest& request, const std::string& full_name, SharedHeader** out) {
  if (::ftruncate(fd, static_cast<off_t>(FileBytesFor(request))) != 0) {
    return errno == EFBIG || errno == ENOSPC ? ERROR_NOT_ENOUGH_MEMORY : Win32ErrorFromErrno(errno);
  }
  SharedHeader* h = MapHeader(fd, PROT_READ | PROT_WRITE);
  if (h == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  h->kind = static_cast<std::uint32_t>(request.kind);
  h->map_size = request.map_size;
  std::size_t n = std::min(full_name.size(), sizeof(h->name) - 1);
  std::memcpy(h->name, full_name.data(), n);
  h->name[n] = '\0';
  if (request.kind == ObjectKind::kMutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&h->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
      ::munmap(h, kHeaderMapBytes);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  if (request.init) request.init(h);
  __atomic_store_n(&h->magic, kMagic, __ATOMIC_RELEASE);
  *out = h;
  return ERROR_SUCCESS;
}

}  // namespace

const char* KindName(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::kMutex: return "mutex";
    case ObjectKind::kEvent: return "event";
    case ObjectKind::kSemaphore: return "semaphore";
    case ObjectKind::kFileMapping: return "file_mapping";
    case ObjectKind::kNone: break;
  }
  return "unknown";
}

Backing::~Backing() {
  // A mutex still owned by a thread of this process stays mapped: that
  // thread's robust-mutex list points into it, and its death must still be
  // able to mark the mutex abandoned for other holders.
  bool owned_here = header_ != nullptr && kind() == ObjectKind::kMutex && header_->owner_depth > 0 &&
                    header_->owner_pid == static_cast<std::uint32_t>(::getpid());
  if (header_ != nullptr && !owned_here) ::munmap(header_, kHeaderMapBytes);
  if (fd_ >= 0) ::close(fd_);
  if (live_fd_ >= 0) {
    if (!path_.empty()) {
      DirLock lock(lock_path_);
      // The last holder removes the file; the conversion fails while others hold it.
      if (lock.ok() && ::flock(live_fd_, LOCK_EX | LOCK_NB) == 0) ::unlink(path_.c_str());
    }
    ::close(live_fd_);
  }
}

struct Store {
  static OpenResult OpenUnnamed(const OpenRequest& request) {
    OpenResult result;
    int fd = ::memfd_create("kobj", MFD_CLOEXEC);
    if (fd < 0) {
      result.error = Win32ErrorFromErrno(errno);
      return result;
    }
    SharedHeader* h = nullptr;
    DWORD err = InitialiseFile(fd, request, std::string(), &h);
    if (err != ERROR_SUCCESS) {
      ::close(fd);
      result.error = err;
      return result;
    }
    std::shared_ptr<Backing> b(new Backing());
    b->fd_ = fd;
    b->header_ = h;
    result.backing = std::move(b);
    return result;
  }

  static OpenResult Open(const OpenRequest& request) {
    if (request.name == nullptr || request.name[0] == L'\0') return OpenUnnamed(request);
    OpenResult result;
    DWORD err = ERROR_SUCCESS;
    auto parsed = ParseName(request.name, &err);
    if (!parsed) {
      result.error = err;
      return result;
    }
    fs::path base = MachineRoot() / "kobj";
    fs::path dir = base / parsed->ns_dir;
    std::string path = (dir / parsed->file).string();
    std::string lock_path = (base / ".lock").string();

    // Declared before the locks: a handle dropped here may run a destructor
    // that takes the directory lock itself, so it must outlive them.
    std::shared_ptr<Backing> found;
    auto& cache = GetCache();
    // The process's cache lock is held only to look up and to record, never
    // while an object is made: making a mutex with an initial owner locks
    // that mutex, and its owner may later open objects while holding it.
    auto lookup = [&] {
      std::lock_guard<std::mutex> cache_lock(cache.mu);
      auto it = cache.objects.find(path);
      return it != cache.objects.end() ? it->second.lock() : nullptr;
    };
    found = lookup();
    std::optional<DirLock> dir_lock;
    if (!found) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      dir_lock.emplace(lock_path);
      if (!dir_lock->ok()) {
        result.error = Win32ErrorFromErrno(errno);
        return result;
      }
      // Another thread of this process may have opened it meanwhile.
      found = lookup();
    }
    if (!found) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          // Nobody holds it: what is left is a dead object's file.
          ::unlink(path.c_str());
          ::close(fd);
          fd = -1;
        } else if (::flock(fd, LOCK_SH) != 0) {
          result.error = Win32ErrorFromErrno(errno);
          ::close(fd);
          return result;
        } else {
          int map_fd = ReopenForMapping(fd);
          SharedHeader* h = map_fd >= 0 ? MapHeader(map_fd, PROT_READ | PROT_WRITE) : nullptr;
          if (h == nullptr || __atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) != kMagic) {
            if (h != nullptr) ::munmap(h, kHeaderMapBytes);
            if (map_fd >= 0) ::close(map_fd);
            ::close(fd);
            result.error = ERROR_INVALID_HANDLE;
            return result;
          }
          found.reset(new Backing());
          found->fd_ = map_fd;
          found->live_fd_ = fd;
          found->header_ = h;
          found->path_ = path;
          found->lock_path_ = lock_path;
        }
      } else if (errno != ENOENT) {
        result.error = Win32ErrorFromErrno(errno);
        return result;
      }
      if (!found) {
        if (!request.create) {
          result.error = ERROR_FILE_NOT_FOUND;
          return result;
        }
        if (request.may_create) {
          DWORD refusal = request.may_create(parsed->global);
          if (refusal != ERROR_SUCCESS) {
            result.error = refusal;
            return result;
          }
        }
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
          result.error = Win32ErrorFromErrno(errno);
          return result;
        }
        ::fchmod(fd, 0666);  // every process of the machine may open it
        SharedHeader* h = nullptr;
        int map_fd = -1;
        DWORD init_error = ERROR_SUCCESS;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
          init_error = Win32ErrorFromErrno(errno);
        } else if ((map_fd = ReopenForMapping(fd)) < 0) {
          init_error = Win32ErrorFromErrno(errno);
        } else {
          init_error = InitialiseFile(map_fd, request, parsed->full, &h);
        }
        if (init_error != ERROR_SUCCESS || ::flock(fd, LOCK_SH) != 0) {
          if (init_error == ERROR_SUCCESS) init_error = Win32ErrorFromErrno(errno);
          if (h != nullptr) ::munmap(h, kHeaderMapBytes);
          ::unlink(path.c_str());
          if (map_fd >= 0) ::close(map_fd);
          ::close(fd);
          result.error = init_error;
          return result;
        }
        std::shared_ptr<Backing> made(new Backing());
        made->fd_ = map_fd;
        made->live_fd_ = fd;
        made->header_ = h;
        made->path_ = path;
        made->lock_path_ = lock_path;
        {
          std::lock_guard<std::mutex> cache_lock(cache.mu);
          for (auto e = cache.objects.begin(); e != cache.objects.end();) {
            e = e->second.expired() ? cache.objects.erase(e) : std::next(e);
          }
          cache.objects[path] = made;
        }
        result.backing = std::move(made);
        return result;
      }
      std::lock_guard<std::mutex> cache_lock(cache.mu);
      cache.objects[path] = found;
    }
    if (found->kind() != request.kind) {
      result.error = ERROR_INVALID_HANDLE;  // the name belongs to another kind of object
      return result;
    }
    result.backing = found;
    result.existed = true;
    return result;
  }
};

OpenResult OpenObject(const OpenRequest& request) { return Store::Open(request); }

std::vector<ListedObject> ListObjects() {
  std::vector<ListedObject> out;
  fs::path base = MachineRoot() / "kobj";
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return out;
  DirLock lock((base / ".lock").string());
  if (!lock.ok()) return out;
  for (const auto& ns : fs::directory_iterator(base, ec)) {
    if (!ns.is_directory(ec)) continue;
    std::error_code ec2;
    for (const auto& entry : fs::directory_iterator(ns.path(), ec2)) {
      std::string path = entry.path().string();
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::unlink(path.c_str());  // dead: nobody holds it
        ::close(fd);
        continue;
      }
      SharedHeader* h = MapHeader(fd, PROT_READ);
      if (h != nullptr) {
        if (__atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) == kMagic) {
          out.push_back({static_cast<ObjectKind>(h->kind), std::string(h->name, strnlen(h->name, sizeof(h->name)))});
        }
        ::munmap(h, kHeaderMapBytes);
      }
      ::close(fd);
    }
  }
  std::sort(out.begin(), out.end(), [](const ListedObject& a, const ListedObject& b) { return a.name < b.name; });
  return out;
}

}  // namespace platform::kobj
