// Owners of files and folders (security.h).
//
// The owner of an entry is kept on its host inode, as the extended
// attribute kOwnerAttribute holding the account's security identifier in
// its string form: it travels with renames, goes with the inode, and a
// second name of the file shares it. Every file call that makes an entry
// records the maker's account on it (CreatorOwner: one fsetxattr on the new
// descriptor, or one lsetxattr on a new folder); a file written or
// truncated in place keeps its owner. A host link carries no user
// attributes: its owner is not recorded, and the owner of a path through it
// is its target's.
//
// Earlier builds recorded the account's name: "Administrators" from an
// elevated process, the user's name from one that was not, any name given
// to SetFileOwner. Such a record reads as the account it can be trusted to
// be: the machine's user's name is that user's account (a process that was
// not elevated may have written it, whatever the name), any other name is
// the account AccountOfName finds. A user named like a built-in account
// (or like its identifier) thus never reads as one; an elevated process's
// "Administrators" on the machine of a user of that name reads as the
// user's (the conservative reading: the folder fails the predicate and is
// treated as a user's).
//
// An entry without a recorded owner was made on the host, outside the layer
// (a test's staging, a setup script's copy, the machine's own making of the
// system folders). Its owner is found walking up from it level by level,
// the nearest decision winning; at each level, in order:
//  1. the owner recorded on that folder;
//  2. machine.json's "owners" (Windows path to account) for that path;
//  3. the built-ins: C:\Windows, C:\Program Files and C:\Program Files (x86)
//     are TrustedInstaller's, C:\ProgramData is SYSTEM's, C:\Users\<name> is
//     the user <name>'s, a drive's root is Administrators'.
// A host file system that keeps no user attributes makes the owner calls
// and every creation fail with ERROR_NOT_SUPPORTED: an owner is never
// guessed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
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

// Longest record read (an identifier, or an earlier build's account name:
// Windows allows 256 characters).
constexpr size_t kMaxOwnerBytes = 1024;

// The machine's own part of its local accounts' identifiers; a user's
// relative part (its last) follows.
constexpr wchar_t kLocalAccountPrefix[] = L"S-1-5-21-2004336348-1177238915-682003330-";

struct BuiltIn {
  const wchar_t* account;
  const wchar_t* name;
  const wchar_t* authority;  // the prefix LookupAccountName also accepts
};
constexpr BuiltIn kBuiltIns[] = {
    {kOwnerAdministrators, L"Administrators", L"BUILTIN\\"},
    {kOwnerSystem, L"SYSTEM", L"NT AUTHORITY\\"},
    {kOwnerTrustedInstaller, L"TrustedInstaller", L"NT SERVICE\\"},
};

// Whether `text` is an identifier's string form: "S-1-" and numbers
// separated by dashes (any case of the "S").
bool IsIdentifier(std::wstring_view text) {
  if (text.size() < 5 || (text[0] != L'S' && text[0] != L's') || text.substr(1, 3) != L"-1-") return false;
  bool digit = false;
  for (wchar_t c : text.substr(4)) {
    if (c >= L'0' && c <= L'9') {
      digit = true;
    } else if (c == L'-' && digit) {
      digit = false;
    } else {
      return false;
    }
  }
  return digit;
}

// What machine.json says about owners, read once per parse of it.
struct MachineAccounts {
  std::wstring user_name;                        // the machine's user
  std::wstring user_account;                     // its account
  std::map<std::wstring, std::wstring> staged;   // "owners": upper-cased Windows path to account
  std::map<std::wstring, std::wstring> names;    // account to a name staged for it
};

MachineAccounts ReadMachineAccounts(const nlohmann::json& config) {
  MachineAccounts accounts;
  accounts.user_name = WindowsUserName();
  accounts.user_account = UserAccount(accounts.user_name);
  // A personal folder (security.h) is its user's too; "owners" names
  // another owner for it when both list it.
  for (const char* key : {"personal_folders", "owners"}) {
    const nlohmann::json* owners = MachineValue(config, key);
    if (owners == nullptr || !owners->is_object()) continue;
    for (const auto& [path, value] : owners->items()) {
      if (!value.is_string()) continue;
      const std::wstring name = Utf8ToWide(value.get<std::string>());
      const std::wstring account = AccountOfName(name);
      auto wp = ParseWindowsPath(Utf8ToWide(path));
      if (account.empty() || !wp) continue;
      accounts.staged[ToUpperWide(wp->ToString())] = account;
      if (!IsIdentifier(name)) accounts.names.emplace(account, name);
    }
  }
  return accounts;
}

std::shared_ptr<const MachineAccounts> Accounts() {
  static auto* cache = new MachineConfigCache<MachineAccounts>(ReadMachineAccounts);  // never destroyed: late threads
  return cache->Get();
}

// The account a record stands for (see the top of this file).
std::wstring AccountOfRecord(std::wstring recorded) {
  // The user's name first: a user named like an identifier had it recorded
  // by an earlier build too.
  auto accounts = Accounts();
  if (EqualsNoCase(recorded, accounts->user_name)) return accounts->user_account;
  if (IsIdentifier(recorded)) {
    recorded[0] = L'S';
    return recorded;
  }
  std::wstring account = AccountOfName(recorded);
  return account.empty() ? UserAccount(recorded) : account;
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
  if (n > 0) r.owner = AccountOfRecord(Utf8ToWide(std::string_view(buffer, static_cast<size_t>(n))));
  return r;
}

// The owner recorded on a host entry, a link at it followed.
Recorded RecordedOwner(const fs::path& host) {
  char buffer[kMaxOwnerBytes];
  return FromRead(::getxattr(host.c_str(), kOwnerAttribute, buffer, sizeof(buffer)), buffer);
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
  if (at.parts.size() == 2 && EqualsNoCase(at.parts[0], L"Users")) return UserAccount(at.parts[1]);
  return std::nullopt;
}

DWORD SetAttribute(const fs::path& host, const char* name, std::string_view value) {
  if (::lsetxattr(host.c_str(), name, value.data(), value.size(), 0) == 0) return ERROR_SUCCESS;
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

std::wstring UserAccount(std::wstring_view name) {
  // The relative part from the folded name (FNV-1a), at 1000 or above as
  // Windows numbers its local users.
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : WideToUtf8(ToUpperWide(name))) {
    hash ^= c;
    hash *= 16777619u;
  }
  return kLocalAccountPrefix + std::to_wstring(1000u + hash % 2000000000u);
}

std::wstring MachineUserAccount() { return Accounts()->user_account; }

std::wstring AccountOfName(std::wstring_view name) {
  if (name.empty()) return std::wstring();
  if (name.size() >= 2 && (name[0] == L'S' || name[0] == L's') && name[1] == L'-') {
    if (!IsIdentifier(name)) return std::wstring();
    std::wstring account(name);
    account[0] = L'S';
    return account;
  }
  for (const BuiltIn& b : kBuiltIns) {
    if (EqualsNoCase(name, b.name) || EqualsNoCase(name, std::wstring(b.authority) + b.name)) return b.account;
  }
  return UserAccount(name);
}

std::wstring AccountName(std::wstring_view account) {
  for (const BuiltIn& b : kBuiltIns) {
    if (EqualsNoCase(account, b.account)) return b.name;
  }
  auto accounts = Accounts();
  if (EqualsNoCase(account, accounts->user_account)) return accounts->user_name;
  if (auto it = accounts->names.find(std::wstring(account)); it != accounts->names.end()) return it->second;
  return std::wstring(account);
}

std::wstring CreatorOwner() {
  if (IsCallerElevated()) return kOwnerAdministrators;
  return MachineUserAccount();
}

DWORD RecordOwner(int fd, std::wstring_view owner) {
  const std::string account = WideToUtf8(owner);
  if (::fsetxattr(fd, kOwnerAttribute, account.data(), account.size(), 0) == 0) return ERROR_SUCCESS;
  if (errno != EBADF) return AttributeError(errno);
  // An O_PATH descriptor: through its name in /proc, which leads to the
  // very inode.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::setxattr(proc.c_str(), kOwnerAttribute, account.data(), account.size(), 0) == 0) return ERROR_SUCCESS;
  return AttributeError(errno);
}

DWORD RecordOwnerAt(const fs::path& host, std::wstring_view owner) {
  return RecordAttributeAt(host, kOwnerAttribute, WideToUtf8(owner));
}

DWORD RecordAttributeAt(const fs::path& host, const char* name, std::string_view value) {
  DWORD result = SetAttribute(host, name, value);
  if (result != ERROR_ACCESS_DENIED) return result;
  // A host entry its mode keeps from being written (a read-only file) takes
  // user attributes once it may be, for that moment.
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR)) return result;
  if (::chmod(host.c_str(), st.st_mode | S_IWUSR) != 0) return result;
  result = SetAttribute(host, name, value);
  ::chmod(host.c_str(), st.st_mode & 07777);
  return result;
}

DWORD AttributeError(int error) {
  if (error == ENOTSUP || error == EOPNOTSUPP) return ERROR_NOT_SUPPORTED;
  return Win32ErrorFromErrno(error);
}

DWORD OwnerOfEntry(const fs::path& host, std::wstring* owner) {
  struct stat st {};
  if (::lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return OwnerOfReal(host.parent_path(), owner);
  return OwnerOfReal(host, owner);
}

DWORD OwnerOfReal(const fs::path& real, std::wstring* owner) {
  std::optional<WinPath> at;
  if (auto win = WindowsPathOfReal(real)) at = ParseWindowsPath(*win);
  auto accounts = Accounts();
  fs::path host = real;
  for (;;) {
    Recorded recorded = RecordedOwner(host);
    if (recorded.error != ERROR_SUCCESS) return recorded.error;
    if (recorded.owner) {
      *owner = *recorded.owner;
      return ERROR_SUCCESS;
    }
    if (at) {
      if (auto it = accounts->staged.find(ToUpperWide(at->ToString())); it != accounts->staged.end()) {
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
  for (const BuiltIn& b : kBuiltIns) {
    if (EqualsNoCase(owner, b.account)) return true;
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
  if (!IsCallerElevated()) return Fail(ERROR_ACCESS_DENIED);
  const std::wstring account = AccountOfName(owner);
  if (account.empty()) return Fail(ERROR_INVALID_SID);
  auto real = RealOf(path);
  if (!real) return FALSE;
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
