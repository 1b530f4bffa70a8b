// Owners of files and folders (security.h).
//
// The owner of an entry is kept on its host inode, as the extended
// attribute kOwnerAttribute holding the account's name: it travels with
// renames, goes with the inode, and a second name of the file shares it.
// Every file call that makes an entry records the maker's owner on it
// (CreatorOwner: one fsetxattr on the new descriptor, or one lsetxattr on a
// new folder); a file written or truncated in place keeps its owner. A host
// link carries no user attributes: its owner is not recorded, and the owner
// of a path through it is its target's.
//
// An entry without a recorded owner was made on the host, outside the layer
// (a test's staging, a setup script's copy). Its owner is found walking up
// from it level by level, the nearest decision winning; at each level, in
// order:
//  1. the owner recorded on that folder;
//  2. machine.json's "owners" (Windows path to account name) for that path;
//  3. the built-ins: C:\Windows, C:\Program Files and C:\Program Files (x86)
//     are TrustedInstaller's, C:\ProgramData is SYSTEM's, C:\Users\<name> is
//     <name>'s, a drive's root is Administrators'.
// A host file system that keeps no user attributes makes the owner calls
// and every creation fail with ERROR_NOT_SUPPORTED: an owner is never
// guessed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/folder_security.h"
#include "platform/host_entry.h"
#include "platform/known_folders.h"
#include "platform/machine.h"
#include "platform/open_files.h"
#include "platform/security.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// Longest account name kept (Windows allows 256 characters).
constexpr size_t kMaxOwnerBytes = 1024;

DWORD AttributeError(int error) {
  if (error == ENOTSUP || error == EOPNOTSUPP) return ERROR_NOT_SUPPORTED;
  return Win32ErrorFromErrno(error);
}

// What a read of the attribute found: the owner, none recorded, or an
// error.
struct Recorded {
  DWORD error = ERROR_SUCCESS;
  std::optional<std::wstring> owner;
};

Recorded FromRead(ssize_t n, const char* buffer) {
  Recorded r;
  if (n < 0) {
    if (errno != ENODATA) r.error = AttributeError(errno);
    return r;
  }
  if (n > 0) r.owner = Utf8ToWide(std::string_view(buffer, static_cast<size_t>(n)));
  return r;
}

// The owner recorded on a host entry, a link at it followed.
Recorded RecordedOwner(const fs::path& host) {
  char buffer[kMaxOwnerBytes];
  return FromRead(::getxattr(host.c_str(), kOwnerAttribute, buffer, sizeof(buffer)), buffer);
}

struct StagedOwners {
  std::shared_ptr<const nlohmann::json> config;  // what they were read from
  std::map<std::wstring, std::wstring> by_path;  // upper-cased Windows path to account
};

std::shared_ptr<const StagedOwners> Staged() {
  static std::mutex mu;
  static std::shared_ptr<const StagedOwners> cached;
  auto config = MachineConfig();
  std::lock_guard<std::mutex> lock(mu);
  if (cached && cached->config == config) return cached;
  auto staged = std::make_shared<StagedOwners>();
  staged->config = config;
  const nlohmann::json* owners = MachineValue(*config, "owners");
  if (owners != nullptr && owners->is_object()) {
    for (const auto& [path, account] : owners->items()) {
      if (!account.is_string() || account.get<std::string>().empty()) continue;
      auto wp = ParseWindowsPath(Utf8ToWide(path));
      if (!wp) continue;
      staged->by_path[ToUpperWide(wp->ToString())] = Utf8ToWide(account.get<std::string>());
    }
  }
  cached = staged;
  return cached;
}

// The built-in owner of the folder at `at` itself, if it has one.
std::optional<std::wstring> BuiltInOwner(const WinPath& at) {
  if (at.parts.empty()) return std::wstring(kOwnerAdministrators);
  if (at.drive != L'C') return std::nullopt;
  if (at.parts.size() == 1) {
    const std::wstring& top = at.parts[0];
    if (EqualsNoCase(top, L"Windows") || EqualsNoCase(top, L"Program Files") ||
        EqualsNoCase(top, L"Program Files (x86)")) {
      return std::wstring(kOwnerTrustedInstaller);
    }
    if (EqualsNoCase(top, L"ProgramData")) return std::wstring(kOwnerSystem);
  }
  if (at.parts.size() == 2 && EqualsNoCase(at.parts[0], L"Users")) return at.parts[1];
  return std::nullopt;
}

DWORD RecordName(int (*set)(const char*, const char*, const void*, size_t, int), const fs::path& host,
                 std::wstring_view owner) {
  const std::string name = WideToUtf8(owner);
  if (set(host.c_str(), kOwnerAttribute, name.data(), name.size(), 0) == 0) return ERROR_SUCCESS;
  return AttributeError(errno);
}

// The real host entry `path` names (links followed), with its kind.
struct RealEntry {
  fs::path host;
  bool folder = false;
};

std::optional<RealEntry> RealOf(const wchar_t* path) {
  auto t = Resolve(path);
  if (!t) return std::nullopt;
  if (!t->exists) {
    Fail(MissingError(*t));
    return std::nullopt;
  }
  std::error_code ec;
  fs::path real = fs::canonical(t->host, ec);
  if (ec) {  // a link that leads nowhere
    Fail(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) {
    Fail(Win32ErrorFromErrno(errno));
    return std::nullopt;
  }
  return RealEntry{real, S_ISDIR(st.st_mode)};
}

// Whether the rights of the real host folder `folder` admit only
// administrators: its kind is admin-only, and no user owns it or a folder up
// to the one whose kind it takes (an owner may change its folder's kind, and
// so what lies below it that has none of its own). ERROR_SUCCESS or the
// error reading an owner.
DWORD FolderAdmitsOnlyAdministrators(const fs::path& folder, bool* only) {
  *only = false;
  std::vector<fs::path> way;
  if (!RealFolderIsAdminOnly(folder, &way)) return ERROR_SUCCESS;
  for (const fs::path& up : way) {
    std::wstring owner;
    if (DWORD e = OwnerOfReal(up, &owner); e != ERROR_SUCCESS) return e;
    if (!IsAdministratorsAccount(owner)) return ERROR_SUCCESS;
  }
  *only = true;
  return ERROR_SUCCESS;
}

// The predicate for a real host entry whose own owner is `owner` (read
// when nothing).
BOOL JudgeReal(const RealEntry& entry, std::optional<std::wstring> owner = std::nullopt) {
  const fs::path folder = entry.folder ? entry.host : entry.host.parent_path();
  bool only = false;
  if (DWORD e = FolderAdmitsOnlyAdministrators(folder, &only); e != ERROR_SUCCESS) return Fail(e);
  if (!only) {
    SetLastError(ERROR_SUCCESS);
    return FALSE;
  }
  if (!owner) {
    owner.emplace();
    if (DWORD e = OwnerOfReal(entry.host, &*owner); e != ERROR_SUCCESS) return Fail(e);
  }
  SetLastError(ERROR_SUCCESS);
  return IsAdministratorsAccount(*owner) ? TRUE : FALSE;
}

// The real host entry an open handle is on, checked to be the same inode
// as the descriptor (a rename meanwhile is looked at again).
std::optional<RealEntry> RealOfHandle(HANDLE file) {
  auto f = FileFromHandle(file);
  if (!f) return std::nullopt;
  struct stat held {};
  if (::fstat(f->fd(), &held) != 0) {
    Fail(Win32ErrorFromErrno(errno));
    return std::nullopt;
  }
  if (held.st_nlink == 0) {  // deleted: nothing at any path is it
    Fail(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(f->fd());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::error_code ec;
    fs::path host = fs::read_symlink(proc, ec);
    if (ec) {
      Fail(Win32ErrorFromErrno(ec.value()));
      return std::nullopt;
    }
    // A handle on a link itself judges what the link leads to.
    fs::path real = fs::canonical(host, ec);
    struct stat now {};
    if (!ec && ::stat(real.c_str(), &now) == 0) {
      if (S_ISLNK(held.st_mode) || (now.st_dev == held.st_dev && now.st_ino == held.st_ino)) {
        return RealEntry{real, S_ISDIR(now.st_mode)};
      }
    }
  }
  Fail(ERROR_SHARING_VIOLATION);
  return std::nullopt;
}

}  // namespace

std::wstring CreatorOwner() {
  if (IsProcessElevated()) return kOwnerAdministrators;
  return WindowsUserName();
}

DWORD RecordOwner(int fd, std::wstring_view owner) {
  const std::string name = WideToUtf8(owner);
  if (::fsetxattr(fd, kOwnerAttribute, name.data(), name.size(), 0) == 0) return ERROR_SUCCESS;
  if (errno != EBADF) return AttributeError(errno);
  // An O_PATH descriptor: through its name in /proc, which leads to the
  // very inode.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::setxattr(proc.c_str(), kOwnerAttribute, name.data(), name.size(), 0) == 0) return ERROR_SUCCESS;
  return AttributeError(errno);
}

DWORD RecordOwnerAt(const fs::path& host, std::wstring_view owner) {
  DWORD result = RecordName(::lsetxattr, host, owner);
  if (result != ERROR_ACCESS_DENIED) return result;
  // A host entry its mode keeps from being written (a read-only file) takes
  // user attributes once it may be, for that moment.
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR)) return result;
  if (::chmod(host.c_str(), st.st_mode | S_IWUSR) != 0) return result;
  result = RecordName(::lsetxattr, host, owner);
  ::chmod(host.c_str(), st.st_mode & 07777);
  return result;
}

DWORD OwnerOfReal(const fs::path& real, std::wstring* owner) {
  std::optional<WinPath> at;
  if (auto win = WindowsPathOfReal(real)) at = ParseWindowsPath(*win);
  auto staged = Staged();
  fs::path host = real;
  for (;;) {
    Recorded recorded = RecordedOwner(host);
    if (recorded.error != ERROR_SUCCESS) return recorded.error;
    if (recorded.owner) {
      *owner = *recorded.owner;
      return ERROR_SUCCESS;
    }
    if (at) {
      if (auto it = staged->by_path.find(ToUpperWide(at->ToString())); it != staged->by_path.end()) {
        *owner = it->second;
        return ERROR_SUCCESS;
      }
      if (auto built_in = BuiltInOwner(*at)) {
        *owner = *built_in;
        return ERROR_SUCCESS;
      }
      at->parts.pop_back();  // not the root: that has a built-in owner
    } else if (host == host.root_path() || !host.has_parent_path()) {
      // Outside every drive of the machine: no account of it made it.
      *owner = kOwnerAdministrators;
      return ERROR_SUCCESS;
    }
    host = host.parent_path();
  }
}

bool IsAdministratorsAccount(std::wstring_view owner) {
  for (const wchar_t* account : {kOwnerAdministrators, kOwnerSystem, kOwnerTrustedInstaller}) {
    if (EqualsNoCase(std::wstring(owner), account)) return true;
  }
  return false;
}

BOOL GetFileOwner(const wchar_t* path, std::wstring* owner) {
  if (owner == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto real = RealOf(path);
  if (!real) return FALSE;
  if (DWORD e = OwnerOfReal(real->host, owner); e != ERROR_SUCCESS) return Fail(e);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetFileOwnerByHandle(HANDLE file, std::wstring* owner) {
  if (owner == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto f = FileFromHandle(file);
  if (!f) return FALSE;
  struct stat held {};
  if (::fstat(f->fd(), &held) != 0) return Fail(Win32ErrorFromErrno(errno));
  // The attribute of the very inode held, whatever its name is now (a
  // handle on a link itself: the owner of what it leads to).
  Recorded recorded;
  if (!S_ISLNK(held.st_mode)) {
    char buffer[kMaxOwnerBytes];
    const std::string proc = "/proc/self/fd/" + std::to_string(f->fd());
    recorded = FromRead(::getxattr(proc.c_str(), kOwnerAttribute, buffer, sizeof(buffer)), buffer);
    if (recorded.error != ERROR_SUCCESS) return Fail(recorded.error);
  }
  if (recorded.owner) {
    *owner = *recorded.owner;
  } else {
    auto real = RealOfHandle(file);
    if (!real) return FALSE;
    if (DWORD e = OwnerOfReal(real->host, owner); e != ERROR_SUCCESS) return Fail(e);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetFileOwner(const wchar_t* path, const wchar_t* owner) {
  if (owner == nullptr || *owner == L'\0') return Fail(ERROR_INVALID_PARAMETER);
  if (!IsProcessElevated()) return Fail(ERROR_ACCESS_DENIED);
  auto real = RealOf(path);
  if (!real) return FALSE;
  const std::wstring account(owner);
  const DWORD e = UnderMarksLock([&]() -> DWORD { return RecordOwnerAt(real->host, account); });
  if (e != ERROR_SUCCESS) return Fail(e);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL OnlyAdministratorsCanChange(const wchar_t* path) {
  auto real = RealOf(path);
  if (!real) return FALSE;
  return JudgeReal(*real);
}

BOOL OnlyAdministratorsCanChangeByHandle(HANDLE file) {
  auto real = RealOfHandle(file);
  if (!real) return FALSE;
  // The owner of the very inode held: a file put at the name meanwhile is
  // not the one judged.
  std::wstring owner;
  if (!GetFileOwnerByHandle(file, &owner)) return FALSE;
  return JudgeReal(*real, owner);
}

}  // namespace platform
