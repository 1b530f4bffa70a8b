// Rights of files and folders (security.h) and the permission checks of
// the file calls (folder_security.h).
//
// An entry's rights of its own (SetFolderAdminOnly, SetFolderUsersCanWrite,
// CloseFolderToUsers, AdminOnlyFolderSecurity at its making) are kept on its
// host inode as the extended attribute kRightsAttribute: "admin", "users",
// or the account of the one user they admit, after "closed " for rights
// closed to users. They go with the inode through renames and through a copy
// of the machine folder that keeps extended attributes (cp -a), and a new
// folder never inherits the record of an earlier one.
//
// Earlier builds kept them under the machine root in ".admin-only-folders",
// one line per folder: host device, inode and birth time (0 0 where the host
// file system keeps none), then "w" for a folder users can write. That store
// is still read, after an entry's own record; an elevated process that
// removes a folder, or makes one that reuses a marked inode, drops its line.
// Readers keep the parsed marks while the file's inode, size and
// modification time stay the same, so a check costs one stat of it.
//
// An entry's rights are found walking from it up to its drive's root: the
// nearest folder that decides, deciding; at each level, in order: its own
// record, an earlier build's mark, "user_writable_folders",
// "admin_only_folders" and the defaults, "personal_folders", a profile
// (C:\Users\<name> but Public: its user's alone); none makes it writable
// by users. Listed folders are compared by their Windows paths,
// case-insensitively. "closed" holds only for the entry that carries it:
// what lies in it inherits the rest.
//
// Writers of rights take an flock on ".admin-only-folders.lock"; a process
// that is not elevated holds a shared flock on it from a call's permission
// check until its change is made (PermissionScope), and the writers'
// exclusive lock waits for it: a change checked while a folder was still
// writable by users never lands after the folder was closed, as on Windows,
// where the access check and the change are one step. A process that is not
// elevated changes rights only where it has full control (it owns the
// folder, or the folder is its user's alone), checked under the exclusive
// lock, which SetFileOwner takes too; it does so only from a call that holds
// no scope of its own, so it never waits for the exclusive lock while
// holding the lock shared itself.
#include "platform/security.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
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
  std::map<std::wstring, std::wstring> personal;  // folded Windows path to its user's account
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
  const nlohmann::json* personal = MachineValue(config, "personal_folders");
  if (personal != nullptr && personal->is_object()) {
    for (const auto& [path, value] : personal->items()) {
      if (!value.is_string()) continue;
      const std::wstring folded = FoldedWindowsPath(Utf8ToWide(path));
      const std::wstring account = AccountOfName(Utf8ToWide(value.get<std::string>()));
      if (!folded.empty() && !account.empty()) listed.personal[folded] = account;
    }
  }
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

// The host entry `host` with its folders real and its last component as it
// is (a link not followed); nothing when its folder is missing.
std::optional<fs::path> EntryReal(const fs::path& host) {
  if (!host.has_parent_path() || host == host.root_path()) return host;
  auto folder = Canonical(host.parent_path());
  if (!folder) return std::nullopt;
  const fs::path name = host.filename();
  if (name.empty() || name == "." || name == "..") return Canonical(host);
  return *folder / name;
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

// Rights for one user's account: an account only administrators act as
// admits none of the users.
Rights AccountRights(const std::wstring& account) {
  Rights r;
  if (IsAdministratorsAccount(account)) {
    r.who = Rights::Who::kAdministrators;
  } else {
    r.who = Rights::Who::kAccount;
    r.account = account;
  }
  return r;
}

std::string RecordText(const Rights& r) {
  std::string text = r.closed ? "closed " : "";
  switch (r.who) {
    case Rights::Who::kAdministrators:
      return text + "admin";
    case Rights::Who::kUsers:
      return text + "users";
    case Rights::Who::kAccount:
      return text + WideToUtf8(r.account);
  }
  return text + "admin";
}

// A record as RecordText writes it; anything else reads as admin-only.
Rights ParseRecord(std::string_view text) {
  Rights r;
  constexpr std::string_view kClosed = "closed ";
  if (text.substr(0, kClosed.size()) == kClosed) {
    r.closed = true;
    text.remove_prefix(kClosed.size());
  }
  if (text == "users") {
    r.who = Rights::Who::kUsers;
  } else if (text.size() > 2 && text.substr(0, 2) == "S-") {
    const bool closed = r.closed;
    r = AccountRights(Utf8ToWide(text));
    r.closed = closed;
  } else {
    r.who = Rights::Who::kAdministrators;
  }
  return r;
}

// The rights an elevated process gives a folder, or one with full control
// of it: under the writers' lock, checked there for a caller that is not.
DWORD RecordRights(const fs::path& real, const Rights& rights) {
  const bool elevated = IsCallerElevated();
  return UnderMarksLock([&]() -> DWORD {
    if (!elevated) {
      std::wstring owner;
      Rights now;
      if (OwnerOfReal(real, &owner) != ERROR_SUCCESS || RightsOf(real, &now) != ERROR_SUCCESS) {
        return ERROR_ACCESS_DENIED;
      }
      const std::wstring caller = MachineUserAccount();
      if (!EqualsNoCase(owner, caller) && !now.LetsControl(caller)) return ERROR_ACCESS_DENIED;
    }
    return RecordAttributeAt(real, kRightsAttribute, RecordText(rights));
  });
}

// The caller's account when it is a user's; nothing for an elevated caller,
// whom no check refuses.
std::optional<std::wstring> UserCaller() {
  if (IsCallerElevated()) return std::nullopt;
  return MachineUserAccount();
}

// Whether `caller` owns the entry (an owner may grant itself any right).
bool Owns(const fs::path& host_entry, const std::wstring& caller) {
  std::wstring owner;
  return OwnerOfEntry(host_entry, &owner) == ERROR_SUCCESS && EqualsNoCase(owner, caller);
}

// A missing entry or folder passes a check: the call fails on its own.
bool IsMissing(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

}  // namespace

bool Rights::LetsChange(std::wstring_view caller) const {
  if (closed) return false;
  return who == Who::kUsers || (who == Who::kAccount && EqualsNoCase(account, caller));
}

bool Rights::LetsControl(std::wstring_view caller) const {
  return !closed && who == Who::kAccount && EqualsNoCase(account, caller);
}

bool Rights::LetsAdd(std::wstring_view caller) const {
  return who == Who::kUsers || (who == Who::kAccount && EqualsNoCase(account, caller));
}

std::optional<std::wstring> WindowsPathOfReal(const fs::path& real) {
  if (auto w = WindowsPathFromHost(real)) return w;
  std::error_code ec;
  fs::path root = fs::canonical(MachineRoot(), ec);
  if (ec) return std::nullopt;
  fs::path rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return WindowsPathFromHost(MachineRoot() / rel);
}

DWORD RightsOf(const fs::path& host, Rights* rights, std::vector<fs::path>* way) {
  if (way != nullptr) way->clear();
  *rights = Rights{};
  auto win = WindowsPathOfReal(host);
  if (!win) return ERROR_SUCCESS;  // outside every drive of the machine
  auto wp = ParseWindowsPath(*win);
  if (!wp) return ERROR_SUCCESS;
  fs::path at_host = host;
  WinPath at = *wp;
  bool own = true;
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0) return Win32ErrorFromErrno(errno);
  if (S_ISLNK(st.st_mode) && !at.parts.empty()) {  // a link has its folder's rights
    own = false;
    at.parts.pop_back();
    at_host = at_host.parent_path();
  }
  auto marks = LoadMarks();
  auto listed = Listed();
  auto decided = [&](Rights r) {
    if (!own) r.closed = false;
    *rights = std::move(r);
    return ERROR_SUCCESS;
  };
  for (;;) {
    if (way != nullptr) way->push_back(at_host);
    char buffer[256];
    const ssize_t n = ::lgetxattr(at_host.c_str(), kRightsAttribute, buffer, sizeof(buffer));
    if (n >= 0) return decided(ParseRecord(std::string_view(buffer, static_cast<size_t>(n))));
    if (errno != ENODATA) return AttributeError(errno);
    if (!marks->empty() && ::lstat(at_host.c_str(), &st) == 0) {
      for (const Mark& m : *marks) {
        if (Matches(m, st, at_host)) {
          Rights r;
          r.who = m.users_can_write ? Rights::Who::kUsers : Rights::Who::kAdministrators;
          return decided(r);
        }
      }
    }
    const std::wstring folded = ToUpperWide(at.ToString());
    if (listed->user_writable.count(folded)) return decided(Rights{});
    if (listed->admin_only.count(folded)) {
      Rights r;
      r.who = Rights::Who::kAdministrators;
      return decided(r);
    }
    if (auto it = listed->personal.find(folded); it != listed->personal.end()) return decided(AccountRights(it->second));
    if (at.drive == L'C' && at.parts.size() == 2 && EqualsNoCase(at.parts[0], L"Users") &&
        !EqualsNoCase(at.parts[1], L"Public")) {
      return decided(AccountRights(UserAccount(at.parts[1])));
    }
    if (at.parts.empty()) return decided(Rights{});
    at.parts.pop_back();
    at_host = at_host.parent_path();
    own = false;
  }
}

bool RealFolderIsAdminOnly(const fs::path& real, std::vector<fs::path>* way) {
  Rights r;
  if (RightsOf(real, &r, way) != ERROR_SUCCESS) return false;
  return r.who == Rights::Who::kAdministrators;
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

DWORD AddEntryError(const fs::path& host_entry) {
  const auto caller = UserCaller();
  if (!caller) return ERROR_SUCCESS;
  auto folder = Canonical(host_entry.parent_path());
  if (!folder) return ERROR_SUCCESS;
  if (IsSystemFolderName(*folder, host_entry.filename())) return ERROR_ACCESS_DENIED;
  Rights r;
  if (DWORD e = RightsOf(*folder, &r); e != ERROR_SUCCESS) return IsMissing(e) ? ERROR_SUCCESS : e;
  if (r.LetsAdd(*caller)) return ERROR_SUCCESS;
  return ERROR_ACCESS_DENIED;
}

DWORD WriteEntryError(const fs::path& host_entry, FolderOf which) {
  const auto caller = UserCaller();
  if (!caller) return ERROR_SUCCESS;
  std::optional<fs::path> entry = which == FolderOf::kReal ? Canonical(host_entry) : std::nullopt;
  if (!entry) entry = EntryReal(host_entry);
  if (!entry) return ERROR_SUCCESS;
  Rights r;
  if (DWORD e = RightsOf(*entry, &r); e != ERROR_SUCCESS) return IsMissing(e) ? ERROR_SUCCESS : e;
  if (r.LetsChange(*caller)) return ERROR_SUCCESS;
  return ERROR_ACCESS_DENIED;
}

DWORD DeleteEntryError(const fs::path& host_entry) {
  const auto caller = UserCaller();
  if (!caller) return ERROR_SUCCESS;
  auto entry = EntryReal(host_entry);
  if (!entry) return ERROR_SUCCESS;
  const fs::path folder = entry->parent_path();
  if (IsSystemFolderName(folder, entry->filename())) return ERROR_ACCESS_DENIED;
  Rights r;
  if (DWORD e = RightsOf(*entry, &r); e != ERROR_SUCCESS) return IsMissing(e) ? ERROR_SUCCESS : e;
  if (r.LetsChange(*caller) || Owns(*entry, *caller)) return ERROR_SUCCESS;
  // Delete-child on the folder: full control of it, or its ownership.
  Rights of_folder;
  if (DWORD e = RightsOf(folder, &of_folder); e != ERROR_SUCCESS) return IsMissing(e) ? ERROR_SUCCESS : e;
  if (of_folder.LetsControl(*caller) || Owns(folder, *caller)) return ERROR_SUCCESS;
  return ERROR_ACCESS_DENIED;
}

DWORD MarkFolderAdminOnly(const fs::path& host_folder) {
  struct stat st {};
  if (::lstat(host_folder.c_str(), &st) != 0) return Win32ErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
  Rights r;
  r.who = Rights::Who::kAdministrators;
  return RecordRights(host_folder, r);
}

void ForgetFolderMark(dev_t dev, ino_t ino) {
  // Only an elevated process can remove an admin-only folder. One that is
  // not elevated may have removed a folder users can write again (marked so
  // below an admin-only one, where its parent lets it), or a folder of its
  // own that reuses the inode of a folder removed behind the layer's back (a
  // mark that no longer matches its birth time): it leaves the store alone,
  // and never waits for the store's exclusive lock while its own permission
  // scope holds it shared.
  if (!IsCallerElevated()) return;
  auto marks = LoadMarks();
  auto same = [&](const Mark& m) {
    return m.dev == static_cast<unsigned long long>(dev) && m.ino == static_cast<unsigned long long>(ino);
  };
  if (std::none_of(marks->begin(), marks->end(), same)) return;
  ChangeMarks([&](std::vector<Mark>& all) -> DWORD {
    std::erase_if(all, same);
    return ERROR_SUCCESS;
  });
}

namespace {

// The real folder behind `folder`, or nothing with the last error set.
std::optional<fs::path> RealFolder(const wchar_t* folder) {
  auto t = Resolve(folder);
  if (!t) return std::nullopt;
  if (!t->exists) {
    Fail(MissingError(*t));
    return std::nullopt;
  }
  if (!t->is_dir()) {
    Fail(ERROR_DIRECTORY);
    return std::nullopt;
  }
  auto real = Canonical(t->host);
  if (!real) {
    Fail(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  return real;
}

BOOL SetFolderRights(const wchar_t* folder, Rights::Who who) {
  auto real = RealFolder(folder);
  if (!real) return FALSE;
  Rights r;
  r.who = who;
  if (DWORD e = RecordRights(*real, r); e != ERROR_SUCCESS) return Fail(e);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

BOOL SetFolderAdminOnly(const wchar_t* folder) { return SetFolderRights(folder, Rights::Who::kAdministrators); }

BOOL SetFolderUsersCanWrite(const wchar_t* folder) { return SetFolderRights(folder, Rights::Who::kUsers); }

BOOL CloseFolderToUsers(const wchar_t* folder) {
  if (!IsCallerElevated()) return Fail(ERROR_ACCESS_DENIED);
  auto real = RealFolder(folder);
  if (!real) return FALSE;
  const DWORD e = UnderMarksLock([&]() -> DWORD {
    // What lies in it keeps the rights it has now.
    Rights r;
    if (DWORD e = RightsOf(*real, &r); e != ERROR_SUCCESS) return e;
    r.closed = true;
    std::wstring owner;
    if (DWORD e = OwnerOfReal(*real, &owner); e != ERROR_SUCCESS) return e;
    if (!IsAdministratorsAccount(owner)) {
      if (DWORD e = RecordOwnerAt(*real, kOwnerAdministrators); e != ERROR_SUCCESS) return e;
    }
    return RecordAttributeAt(*real, kRightsAttribute, RecordText(r));
  });
  if (e != ERROR_SUCCESS) return Fail(e);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL IsFolderAdminOnly(const wchar_t* folder) {
  auto real = RealFolder(folder);
  if (!real) return FALSE;
  const bool admin_only = RealFolderIsAdminOnly(*real);
  SetLastError(ERROR_SUCCESS);
  return admin_only ? TRUE : FALSE;
}

BOOL GetFolderRights(const wchar_t* folder, std::wstring* who, BOOL* closed) {
  if (who == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto real = RealFolder(folder);
  if (!real) return FALSE;
  Rights r;
  if (DWORD e = RightsOf(*real, &r); e != ERROR_SUCCESS) return Fail(e);
  switch (r.who) {
    case Rights::Who::kAdministrators:
      who->clear();
      break;
    case Rights::Who::kUsers:
      *who = L"users";
      break;
    case Rights::Who::kAccount:
      *who = r.account;
      break;
  }
  if (closed != nullptr) *closed = r.closed ? TRUE : FALSE;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL UsersCouldMoveOrChange(const wchar_t* path) {
  auto t = Resolve(path);
  if (!t) return FALSE;
  if (!t->exists) return Fail(MissingError(*t));
  auto entry = EntryReal(t->host);
  if (!entry) return Fail(ERROR_PATH_NOT_FOUND);
  // Some user, or the caller's own, has a say when it owns the entry, may
  // change (so delete) it, or has full control of its folder or owns it.
  auto user_owns = [](const fs::path& host, bool* owns) -> DWORD {
    std::wstring owner;
    if (DWORD e = OwnerOfEntry(host, &owner); e != ERROR_SUCCESS) return e;
    *owns = !IsAdministratorsAccount(owner);
    return ERROR_SUCCESS;
  };
  auto some_user = [](const Rights& r, bool control) {
    if (r.closed) return false;
    return r.who == Rights::Who::kAccount || (!control && r.who == Rights::Who::kUsers);
  };
  bool could = false;
  Rights r;
  if (DWORD e = user_owns(*entry, &could); e != ERROR_SUCCESS) return Fail(e);
  if (!could && !t->is_root()) {
    if (DWORD e = RightsOf(*entry, &r); e != ERROR_SUCCESS) return Fail(e);
    could = some_user(r, false);
    if (!could) {
      const fs::path folder = entry->parent_path();
      if (DWORD e = user_owns(folder, &could); e != ERROR_SUCCESS) return Fail(e);
      if (!could) {
        if (DWORD e = RightsOf(folder, &r); e != ERROR_SUCCESS) return Fail(e);
        could = some_user(r, true);
      }
    }
  }
  SetLastError(ERROR_SUCCESS);
  return could ? TRUE : FALSE;
}

}  // namespace platform
