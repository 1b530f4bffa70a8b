// Folder rights: admin-only folders and folders users can write again.
//
// The marks given to real folders (by SetFolderAdminOnly or
// SetFolderUsersCanWrite, or at creation with AdminOnlyFolderSecurity) are
// kept under the machine root in ".admin-only-folders", one line per folder:
// host device, inode and birth time (seconds and nanoseconds, 0 0 where the
// host file system keeps none), then "w" for a folder users can write, so
// that a mark belongs to the folder whatever its name and a later folder that
// reuses the inode does not inherit it. Writers take an flock on
// ".admin-only-folders.lock", write a new file and rename it over the old;
// readers keep the parsed marks while the file's inode, size and
// modification time stay the same, so a check costs one stat of it. An
// elevated process that removes a marked folder drops its mark.
//
// A folder's kind is found walking from the real folder up to its drive's
// root: the nearest folder that is marked (either kind), listed in
// "user_writable_folders" or listed as admin-only (the defaults and
// "admin_only_folders") decides, in that order for one folder; none makes it
// writable by users. Listed folders are compared by their Windows paths,
// case-insensitively.
//
// A process that is not elevated holds a shared flock on the same lock file
// from a call's permission check until its change is made (PermissionScope),
// and the writers' exclusive lock waits for it: a change checked while a
// folder was still writable by users never lands after the folder was
// marked, as on Windows, where the access check and the change are one step.
// A process that is not elevated changes the marks only for a folder it owns
// (owners.cc), and only from a call that holds no scope of its own, so it
// never waits for the exclusive lock while holding the lock shared itself;
// the owner is checked under the exclusive lock, which SetFileOwner takes
// too.
//
// Besides changes in an admin-only folder, a process that is not elevated
// may not remove or rename an admin-only folder itself (wherever its parent
// lies), may not make, remove or rename an entry at the name of one of the
// system's folders (kSystemFolderNames, in C:'s root, which users may
// otherwise write), and may not make a folder with AdminOnlyFolderSecurity
// (it could not give it those permissions): ERROR_ACCESS_DENIED.
#include "platform/security.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/folder_security.h"
#include "platform/host_entry.h"
#include "platform/known_folders.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

struct Mark {
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  long long birth_sec = 0;
  long long birth_nsec = 0;
  bool users_can_write = false;  // else admin-only
};

struct Birth {
  long long sec = 0;
  long long nsec = 0;
};

Birth BirthOf(const fs::path& host) {
  struct statx sx {};
  if (::statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    return Birth{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  }
  return Birth{};
}

struct MarkCache {
  std::mutex mu;
  std::string file;
  bool present = false;
  struct stat st {};
  std::shared_ptr<const std::vector<Mark>> marks = std::make_shared<std::vector<Mark>>();
};

MarkCache& Cache() {
  static auto* cache = new MarkCache();
  return *cache;
}

fs::path StoreFile() { return MachineRoot() / ".admin-only-folders"; }

std::vector<Mark> ParseMarks(const fs::path& file) {
  std::vector<Mark> marks;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Mark m;
    if (!(fields >> m.dev >> m.ino >> m.birth_sec >> m.birth_nsec)) continue;
    std::string kind;
    m.users_can_write = (fields >> kind) && kind == "w";
    marks.push_back(m);
  }
  return marks;
}

bool SameStat(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The marks as the store holds them now.
std::shared_ptr<const std::vector<Mark>> LoadMarks() {
  const fs::path file = StoreFile();
  struct stat st {};
  const bool present = ::stat(file.c_str(), &st) == 0;
  auto& c = Cache();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.file == file.native() && c.present == present && (!present || SameStat(c.st, st))) return c.marks;
  c.file = file.native();
  c.present = present;
  c.st = st;
  c.marks = std::make_shared<std::vector<Mark>>(present ? ParseMarks(file) : std::vector<Mark>());
  return c.marks;
}

bool Matches(const Mark& m, const struct stat& st, const fs::path& host) {
  if (m.dev != static_cast<unsigned long long>(st.st_dev) || m.ino != static_cast<unsigned long long>(st.st_ino)) {
    return false;
  }
  Birth b = BirthOf(host);
  return b.sec == m.birth_sec && b.nsec == m.birth_nsec;
}

// Changes the store under its lock: `change` edits the marks read, or
// returns an error and leaves the store as it is.
DWORD ChangeMarks(const std::function<DWORD(std::vector<Mark>&)>& change) {
  return UnderMarksLock([&]() -> DWORD {
    const fs::path file = StoreFile();
    std::vector<Mark> marks = ParseMarks(file);
    if (DWORD e = change(marks); e != ERROR_SUCCESS) return e;
    const fs::path temp = file.string() + ".new." + std::to_string(::getpid());
    DWORD result = ERROR_SUCCESS;
    {
      std::ofstream out(temp, std::ios::trunc);
      for (const Mark& m : marks) {
        out << m.dev << ' ' << m.ino << ' ' << m.birth_sec << ' ' << m.birth_nsec << (m.users_can_write ? " w" : "")
            << '\n';
      }
      out.flush();
      if (!out) result = ERROR_WRITE_FAULT;
    }
    if (result == ERROR_SUCCESS && ::rename(temp.c_str(), file.c_str()) != 0) result = Win32ErrorFromErrno(errno);
    if (result != ERROR_SUCCESS) ::unlink(temp.c_str());
    return result;
  });
}

std::wstring FoldedWindowsPath(std::wstring_view path) {
  auto wp = ParseWindowsPath(path);
  if (!wp) return std::wstring();
  return ToUpperWide(wp->ToString());
}

struct ListedFolders {
  std::set<std::wstring> admin_only;
  std::set<std::wstring> user_writable;
};

ListedFolders ReadListedFolders(const nlohmann::json& config) {
  ListedFolders listed;
  for (const wchar_t* p : {L"C:\\Windows", L"C:\\Program Files", L"C:\\Program Files (x86)"}) {
    listed.admin_only.insert(FoldedWindowsPath(p));
  }
  auto read = [&](const char* key, std::set<std::wstring>& into) {
    const nlohmann::json* list = MachineValue(config, key);
    if (list == nullptr || !list->is_array()) return;
    for (const auto& item : *list) {
      if (!item.is_string()) continue;
      std::wstring folded = FoldedWindowsPath(Utf8ToWide(item.get<std::string>()));
      if (!folded.empty()) into.insert(folded);
    }
  };
  read("admin_only_folders", listed.admin_only);
  read("user_writable_folders", listed.user_writable);
  return listed;
}

std::shared_ptr<const ListedFolders> Listed() {
  static auto* cache = new MachineConfigCache<ListedFolders>(ReadListedFolders);  // never destroyed: late threads
  return cache->Get();
}

std::optional<fs::path> Canonical(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return real;
}

const char kAdminOnlyDescriptor = 0;

// Whether the host entry `name` in the real host folder `folder` is one of
// the system's folders, which a process that is not elevated may neither
// make nor remove nor rename (nor put anything at their names).
bool IsSystemFolderName(const fs::path& folder, const fs::path& name) {
  const std::wstring entry = Utf8ToWide(name.string());
  bool system = false;
  for (const wchar_t* n : kSystemFolderNames) system = system || EqualsNoCase(entry, n);
  if (!system) return false;
  auto win = WindowsPathOfReal(folder);
  return win && EqualsNoCase(*win, L"C:\\");
}

}  // namespace

std::optional<std::wstring> WindowsPathOfReal(const fs::path& real) {
  if (auto w = WindowsPathFromHost(real)) return w;
  std::error_code ec;
  fs::path root = fs::canonical(MachineRoot(), ec);
  if (ec) return std::nullopt;
  fs::path rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return WindowsPathFromHost(MachineRoot() / rel);
}

bool RealFolderIsAdminOnly(const fs::path& real, std::vector<fs::path>* way) {
  if (way != nullptr) way->clear();
  auto win = WindowsPathOfReal(real);
  if (!win) return false;  // outside every drive of the machine
  auto wp = ParseWindowsPath(*win);
  if (!wp) return false;
  auto marks = LoadMarks();
  auto listed = Listed();
  fs::path host = real;
  WinPath at = *wp;
  for (;;) {
    if (way != nullptr) way->push_back(host);
    if (!marks->empty()) {
      struct stat st {};
      if (::lstat(host.c_str(), &st) == 0) {
        for (const Mark& m : *marks) {
          if (Matches(m, st, host)) return !m.users_can_write;
        }
      }
    }
    std::wstring folded = ToUpperWide(at.ToString());
    if (listed->user_writable.count(folded)) return false;
    if (listed->admin_only.count(folded)) return true;
    if (at.parts.empty()) return false;
    at.parts.pop_back();
    host = host.parent_path();
  }
}

DWORD UnderMarksLock(const std::function<DWORD()>& change) {
  const fs::path lock_file = StoreFile().string() + ".lock";
  int lock_fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd < 0) return Win32ErrorFromErrno(errno);
  while (::flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  const DWORD result = change();
  ::close(lock_fd);
  return result;
}

bool IsAdminOnlySecurity(const SECURITY_ATTRIBUTES* sa) {
  return sa != nullptr && sa->lpSecurityDescriptor == &kAdminOnlyDescriptor;
}

const SECURITY_ATTRIBUTES* AdminOnlyFolderSecurity() {
  static const SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES),
                                      const_cast<char*>(&kAdminOnlyDescriptor), FALSE};
  return &sa;
}

PermissionScope::PermissionScope() {
  if (IsCallerElevated()) return;
  const fs::path lock_file = StoreFile().string() + ".lock";
  fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
  }
}

void PermissionScope::Release() {
  if (fd_ < 0) return;
  ::close(fd_);  // the lock goes with the only descriptor of its open file description
  fd_ = -1;
}

DWORD ChangeInFolderError(const fs::path& host_entry, FolderOf which, bool changes) {
  if (!changes || IsCallerElevated()) return ERROR_SUCCESS;
  std::optional<fs::path> folder;
  fs::path name = host_entry.filename();
  if (which == FolderOf::kReal) {
    if (auto real = Canonical(host_entry)) {
      folder = real->parent_path();
      name = real->filename();
    }
  }
  if (!folder) folder = Canonical(host_entry.parent_path());
  if (!folder) return ERROR_SUCCESS;  // the call fails on its own
  if (IsSystemFolderName(*folder, name)) return ERROR_ACCESS_DENIED;
  return RealFolderIsAdminOnly(*folder) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

DWORD ChangeOfFolderError(const fs::path& host_folder) {
  if (IsCallerElevated()) return ERROR_SUCCESS;
  auto real = Canonical(host_folder);
  if (!real) return ERROR_SUCCESS;
  return RealFolderIsAdminOnly(*real) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

DWORD MarkFolderAdminOnly(const fs::path& host_folder) {
  struct stat st {};
  if (::lstat(host_folder.c_str(), &st) != 0) return Win32ErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
  Mark mark;
  mark.dev = st.st_dev;
  mark.ino = st.st_ino;
  Birth b = BirthOf(host_folder);
  mark.birth_sec = b.sec;
  mark.birth_nsec = b.nsec;
  return ChangeMarks([&](std::vector<Mark>& marks) -> DWORD {
    // A mark of an earlier folder with this inode (removed behind the
    // layer's back) goes with the new one.
    std::erase_if(marks, [&](const Mark& m) { return m.dev == mark.dev && m.ino == mark.ino; });
    marks.push_back(mark);
    return ERROR_SUCCESS;
  });
}

void ForgetFolderMark(dev_t dev, ino_t ino) {
  // Only an elevated process can remove an admin-only folder. One that is
  // not elevated may have removed a folder users can write again (marked so
  // below an admin-only one, where its parent lets it), or a folder of its
  // own that reuses the inode of a folder removed behind the layer's back (a
  // mark that no longer matches its birth time): it leaves the store alone,
  // and never waits for the store's exclusive lock while its own permission
  // scope holds it shared. Such a mark is dropped when an elevated process
  // makes a folder with the inode again (CreateDirectoryW), so that a host
  // file system without birth times gives a new folder no earlier mark.
  if (!IsCallerElevated()) return;
  auto marks = LoadMarks();
  bool marked = false;
  for (const Mark& m : *marks) {
    if (m.dev == static_cast<unsigned long long>(dev) && m.ino == static_cast<unsigned long long>(ino)) marked = true;
  }
  if (!marked) return;
  ChangeMarks([&](std::vector<Mark>& all) -> DWORD {
    std::erase_if(all, [&](const Mark& m) {
      return m.dev == static_cast<unsigned long long>(dev) && m.ino == static_cast<unsigned long long>(ino);
    });
    return ERROR_SUCCESS;
  });
}

namespace {

// Gives the real folder behind `folder` a mark of its own. An elevated
// process may; one that is not only for a folder its user owns, checked
// under the store's lock (SetFileOwner changes owners under it too).
BOOL SetFolderKind(const wchar_t* folder, bool users_can_write) {
  auto t = Resolve(folder);
  if (!t) return FALSE;
  if (!t->exists) return Fail(MissingError(*t));
  if (!t->is_dir()) return Fail(ERROR_DIRECTORY);
  auto real = Canonical(t->host);
  if (!real) return Fail(ERROR_PATH_NOT_FOUND);
  struct stat st {};
  if (::lstat(real->c_str(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  Mark mark;
  mark.dev = st.st_dev;
  mark.ino = st.st_ino;
  const Birth b = BirthOf(*real);
  mark.birth_sec = b.sec;
  mark.birth_nsec = b.nsec;
  mark.users_can_write = users_can_write;
  const bool elevated = IsCallerElevated();
  const DWORD e = ChangeMarks([&](std::vector<Mark>& marks) -> DWORD {
    if (!elevated) {
      std::wstring owner;
      if (OwnerOfReal(*real, &owner) != ERROR_SUCCESS || !EqualsNoCase(owner, MachineUserAccount())) {
        return ERROR_ACCESS_DENIED;
      }
    }
    std::erase_if(marks, [&](const Mark& m) { return m.dev == mark.dev && m.ino == mark.ino; });
    marks.push_back(mark);
    return ERROR_SUCCESS;
  });
  if (e != ERROR_SUCCESS) return Fail(e);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

BOOL SetFolderAdminOnly(const wchar_t* folder) { return SetFolderKind(folder, false); }

BOOL SetFolderUsersCanWrite(const wchar_t* folder) { return SetFolderKind(folder, true); }

BOOL IsFolderAdminOnly(const wchar_t* folder) {
  auto t = Resolve(folder);
  if (!t) return FALSE;
  if (!t->exists) return Fail(MissingError(*t));
  if (!t->is_dir()) return Fail(ERROR_DIRECTORY);
  auto real = Canonical(t->host);
  if (!real) return Fail(ERROR_PATH_NOT_FOUND);
  const bool admin_only = RealFolderIsAdminOnly(*real);
  SetLastError(ERROR_SUCCESS);
  return admin_only ? TRUE : FALSE;
}

}  // namespace platform
