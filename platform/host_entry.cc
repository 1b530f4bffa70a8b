#include "platform/host_entry.h"

#include <fcntl.h>

#include "platform/drives.h"
#include "platform/module.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ULL;

FILETIME ToFileTime(long long sec, long long nsec) {
  long long v = sec * 10000000LL + nsec / 100 + static_cast<long long>(kUnixEpochAsFileTime);
  if (v < 0) v = 0;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(v) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(v) >> 32);
  return ft;
}

}  // namespace

std::optional<Target> Resolve(const wchar_t* name) {
  if (name == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  DWORD err = ERROR_SUCCESS;
  auto wp = ParseWindowsPath(name, &err);
  if (!wp) {
    if (err == ERROR_BAD_PATHNAME) SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  auto look = LookUpHost(*wp, &err);
  if (!look) return std::nullopt;
  Target t;
  t.win = std::move(*wp);
  t.host = std::move(look->host);
  // What the lookup saw of the entry is what a `stat` and an `lstat` of it
  // would tell at once: an entry found as written that is no link, or no
  // entry of the name at all.
  if (look->seen && !S_ISLNK(look->seen->st_mode)) {
    t.exists = true;
    t.st = *look->seen;
  } else if (!look->missing) {
    t.exists = ::stat(t.host.c_str(), &t.st) == 0;
    struct stat own {};
    if (::lstat(t.host.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
      t.link = true;
      if (!t.exists) {  // a dangling link
        t.st = own;
        t.exists = true;
      }
    }
  }
  t.parent_is_folder = look->parent_is_folder;
  if (!t.exists) {
    // The path the layer gave a program outside the machine is its own file.
    if (auto own = OwnImageFileBehind(t.win)) {
      t.host = std::move(*own);
      t.exists = ::stat(t.host.c_str(), &t.st) == 0;
    }
  }
  return t;
}

bool ParentIsFolder(const Target& t) {
  if (t.is_root() || t.parent_is_folder) return true;
  struct stat st {};
  return ::stat(t.host.parent_path().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The error for a path that names nothing.
DWORD MissingError(const Target& t) { return ParentIsFolder(t) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND; }

bool IsReadOnlyFile(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0; }

DWORD AttributesOf(const struct stat& st, wchar_t drive) {
  DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (IsReadOnlyFile(st) || DriveWriteError(drive) != ERROR_SUCCESS) a |= FILE_ATTRIBUTE_READONLY;
  return a;
}

void EntryTimes(const fs::path& host, const struct stat& st, FILETIME* created, FILETIME* accessed,
                FILETIME* written) {
  *accessed = ToFileTime(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  *written = ToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  struct statx sx {};
  if (::statx(AT_FDCWD, host.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    *created = ToFileTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    return;
  }
  const struct timespec& older =
      (st.st_ctim.tv_sec < st.st_mtim.tv_sec ||
       (st.st_ctim.tv_sec == st.st_mtim.tv_sec && st.st_ctim.tv_nsec < st.st_mtim.tv_nsec))
          ? st.st_ctim
          : st.st_mtim;
  *created = ToFileTime(older.tv_sec, older.tv_nsec);
}

FileId LinkId(const fs::path& host) {
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0) return FileId{};
  return FileId{st.st_dev, st.st_ino};
}

FileId CurrentId(const Target& t) {
  if (t.link) return LinkId(t.host);
  struct stat st {};
  if (::stat(t.host.c_str(), &st) != 0) return FileId{};
  return FileId{st.st_dev, st.st_ino};
}

fs::path NewEntryHost(const Target& t) {
  if (t.is_root()) return t.host;
  return t.host.parent_path() / WideToUtf8(t.win.parts.back());
}

}  // namespace platform
