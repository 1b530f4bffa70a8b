#include "platform/symbolic_links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/drives.h"
#include "platform/folder_security.h"
#include "platform/machine.h"
#include "platform/open_files.h"
#include "platform/paths.h"
#include "platform/share_holds.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// Whether Windows takes `p` as relative to the link's folder: not rooted
// ("\a"), not on a drive ("C:\a", "C:a"), no UNC or device path.
bool IsRelativeWindowsPath(std::wstring_view p) {
  return !p.empty() && !IsSep(p[0]) && !(p.size() >= 2 && p[1] == L':');
}

// How many folders a relative target climbs from the link's folder before
// it goes down, in its lexical form: "." and the names Windows drops (of
// dots and blanks only) left out, a ".." after a name taking the name back.
std::size_t ClimbOf(std::wstring_view target) {
  std::size_t ups = 0;
  std::size_t names = 0;
  std::size_t i = 0;
  while (i < target.size()) {
    while (i < target.size() && IsSep(target[i])) ++i;
    std::size_t end = i;
    while (end < target.size() && !IsSep(target[end])) ++end;
    std::wstring_view part = target.substr(i, end - i);
    i = end;
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      if (names > 0) {
        --names;
      } else {
        ++ups;
      }
      continue;
    }
    while (!part.empty() && (part.back() == L'.' || part.back() == L' ')) part.remove_suffix(1);
    if (!part.empty()) ++names;
  }
  return ups;
}

// A relative host link's text in its lexical form: the folders it climbs,
// then the names it goes down through.
struct HostClimb {
  std::size_t ups = 0;
  std::vector<std::string> downs;
};

HostClimb ClimbOfHostText(std::string_view text) {
  HostClimb climb;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!climb.downs.empty()) {
        climb.downs.pop_back();
      } else {
        ++climb.ups;
      }
      continue;
    }
    climb.downs.emplace_back(part);
  }
  return climb;
}

std::string HostText(std::size_t ups, const std::vector<std::string>& downs) {
  std::string text;
  for (std::size_t k = 0; k < ups; ++k) text += "../";
  for (const std::string& name : downs) text += name + "/";
  if (text.empty()) return ".";
  text.pop_back();
  return text;
}

// The Windows path of the folder `host_folder` really is (every link on its
// way followed); nothing when it lies outside every drive of the machine.
std::optional<WinPath> RealFolder(const fs::path& host_folder) {
  std::error_code ec;
  const fs::path real = fs::canonical(host_folder, ec);
  if (ec) return std::nullopt;
  const std::optional<std::wstring> win = WindowsPathOfReal(real);
  if (!win) return std::nullopt;
  return ParseWindowsPath(*win);
}

// The host text of a link in the host folder `link_folder` to the relative
// `target`: its leading ".." stop at the drive's root of the folder the link
// really lies in, the names below keep the case of the entries they find.
DWORD RelativeHostText(const fs::path& link_folder, std::wstring_view target, std::string* text) {
  const std::optional<WinPath> folder = RealFolder(link_folder);
  if (!folder) return ERROR_INVALID_REPARSE_DATA;
  DWORD error = ERROR_SUCCESS;
  const std::optional<WinPath> full = ParseWindowsPath(folder->ToString() + L"\\" + std::wstring(target), &error);
  if (!full) return error != ERROR_SUCCESS ? error : ERROR_INVALID_NAME;
  const std::size_t ups = std::min(ClimbOf(target), folder->parts.size());
  const std::size_t kept = folder->parts.size() - ups;
  if (full->drive != folder->drive || full->parts.size() < kept) return ERROR_INVALID_NAME;
  const std::optional<HostLookup> look = LookUpHost(*full, &error);
  if (!look) return error != ERROR_SUCCESS ? error : ERROR_PATH_NOT_FOUND;
  std::vector<std::string> downs(full->parts.size() - kept);
  fs::path at = look->host;
  for (auto it = downs.rbegin(); it != downs.rend(); ++it) {
    *it = at.filename().string();
    at = at.parent_path();
  }
  *text = HostText(ups, downs);
  return ERROR_SUCCESS;
}

// The host text of a link to the absolute `target` (rooted and
// drive-relative ones made full as GetFullPathNameW makes them): the host
// path it names, a junction's with "/." after it.
DWORD AbsoluteHostText(std::wstring_view target, bool junction, std::string* text) {
  DWORD error = ERROR_SUCCESS;
  const std::optional<WinPath> full = ParseWindowsPath(target, &error);
  if (!full) return error != ERROR_SUCCESS ? error : ERROR_BAD_PATHNAME;
  const std::optional<HostLookup> look = LookUpHost(*full, &error);
  if (!look) return error != ERROR_SUCCESS ? error : ERROR_PATH_NOT_FOUND;
  *text = look->host.string();
  if (junction) *text += "/.";
  return ERROR_SUCCESS;
}

bool IsJunctionText(std::string_view text) {
  return text.size() > 2 && text.front() == '/' && text.substr(text.size() - 2) == "/.";
}

// A link's host text at `host` (not followed); empty when it is none.
std::string LinkText(const fs::path& host) {
  std::string text(4096, '\0');
  const ssize_t n = ::readlink(host.c_str(), text.data(), text.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return std::string();
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Makes the relative link at `link`, whose folder lies `depth` folders below
// its drive's root, stop at that root (nothing to do for any other link).
void KeepOnItsDrive(const fs::path& link, std::size_t depth) {
  const std::string text = LinkText(link);
  if (text.empty() || text.front() == '/') return;
  const HostClimb climb = ClimbOfHostText(text);
  if (climb.ups <= depth) return;
  // Put in the link's place in one step: no process finds the name missing.
  static std::atomic<unsigned> counter{0};
  const fs::path temp = link.parent_path() / (".kept-link-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(counter.fetch_add(1)));
  {
    FolderEntryChange made(temp);
    if (::symlink(HostText(depth, climb.downs).c_str(), temp.c_str()) != 0) return;
    made.Done(true);
  }
  FolderEntryChange left(temp);
  FolderEntryChange replaced(link);
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    if (::unlink(temp.c_str()) == 0) left.Done(false);
    return;
  }
  left.Done(false);
  replaced.Done(true);
}

}  // namespace

BOOL CreateSymbolicLinkW(const wchar_t* link, const wchar_t* target, DWORD flags) {
  PermissionScope permission;  // the check below and the change it allows are one step
  if (link == nullptr || target == nullptr || *target == L'\0' ||
      (flags & ~(SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (!IsCallerElevated() && (flags & SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) == 0) {
    return Fail(ERROR_PRIVILEGE_NOT_HELD);
  }
  DWORD error = ERROR_SUCCESS;
  auto parsed = ParseWindowsPath(link, &error);
  if (!parsed || parsed->parts.empty()) return Fail(error != ERROR_SUCCESS ? error : ERROR_INVALID_NAME);
  auto host = HostPath(link, &error);
  if (!host) return Fail(error != ERROR_SUCCESS ? error : ERROR_PATH_NOT_FOUND);
  struct stat st {};
  if (::lstat(host->c_str(), &st) == 0) return Fail(ERROR_ALREADY_EXISTS);
  if (::stat(host->parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_PATH_NOT_FOUND);
  if (DWORD e = DriveWriteError(parsed->drive); e != ERROR_SUCCESS) return Fail(e);

  std::string text;
  const std::wstring_view t(target);
  error = IsRelativeWindowsPath(t) ? RelativeHostText(host->parent_path(), t, &text)
                                   : AbsoluteHostText(t, false, &text);
  if (error != ERROR_SUCCESS) return Fail(error);
  // The link keeps the name as given (the new entry's case).
  const fs::path at = host->parent_path() / WideToUtf8(parsed->parts.back());
  if (DWORD e = AddEntryError(at); e != ERROR_SUCCESS) return Fail(e);
  FolderEntryChange change(at);
  if (::symlink(text.c_str(), at.c_str()) != 0) return Fail(Win32ErrorFromErrno(errno));
  change.Done(true);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ReadReparsePoint(HANDLE file, void* out, DWORD out_size, DWORD* returned) {
  if (returned != nullptr) *returned = 0;
  auto f = FileFromHandle(file);
  if (!f) return FALSE;
  if (f->kind() != OpenKind::kLink) return Fail(ERROR_NOT_A_REPARSE_POINT);
  std::string host(4096, '\0');
  const ssize_t n = ::readlinkat(f->fd(), "", host.data(), host.size());
  if (n < 0) return Fail(Win32ErrorFromErrno(errno));
  if (n == 0 || static_cast<std::size_t>(n) >= host.size()) return Fail(ERROR_INVALID_REPARSE_DATA);
  host.resize(static_cast<std::size_t>(n));
  std::wstring substitute;
  std::wstring print;
  ULONG flags = 0;
  DWORD tag = IO_REPARSE_TAG_SYMLINK;
  if (host.front() == '/') {
    const std::optional<std::wstring> win = WindowsPathOfReal(host);
    if (!win) return Fail(ERROR_INVALID_REPARSE_DATA);
    if (IsJunctionText(host)) tag = IO_REPARSE_TAG_MOUNT_POINT;
    print = *win;
    substitute = L"\\??\\" + print;
  } else {
    // Read from where the link lies: one that climbs past its drive's root
    // there leads nowhere on the machine.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/fd/" + std::to_string(f->fd()), ec);
    const std::optional<WinPath> folder = ec ? std::nullopt : RealFolder(self.parent_path());
    if (!folder || ClimbOfHostText(host).ups > folder->parts.size()) return Fail(ERROR_INVALID_REPARSE_DATA);
    print = Utf8ToWide(host);
    for (wchar_t& c : print) {
      if (c == L'/') c = L'\\';
    }
    substitute = print;
    flags = SYMLINK_FLAG_RELATIVE;
  }
  const bool junction = tag == IO_REPARSE_TAG_MOUNT_POINT;
  const std::u16string substitute16 = WideToUtf16(substitute);
  const std::u16string print16 = WideToUtf16(print);
  const std::size_t header = junction ? offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer.PathBuffer)
                                      : offsetof(REPARSE_DATA_BUFFER, SymbolicLinkReparseBuffer.PathBuffer);
  const std::size_t names = (substitute16.size() + print16.size()) * sizeof(char16_t);
  if (names > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) return Fail(ERROR_INVALID_REPARSE_DATA);
  if (out == nullptr || out_size < header) return Fail(ERROR_INSUFFICIENT_BUFFER);
  auto* data = static_cast<REPARSE_DATA_BUFFER*>(out);
  std::memset(out, 0, header);
  data->ReparseTag = tag;
  data->ReparseDataLength =
      static_cast<WORD>(header - offsetof(REPARSE_DATA_BUFFER, SymbolicLinkReparseBuffer) + names);
  const auto substitute_length = static_cast<WORD>(substitute16.size() * sizeof(char16_t));
  const auto print_length = static_cast<WORD>(print16.size() * sizeof(char16_t));
  if (junction) {
    auto& point = data->MountPointReparseBuffer;
    point.SubstituteNameOffset = 0;
    point.SubstituteNameLength = substitute_length;
    point.PrintNameOffset = substitute_length;
    point.PrintNameLength = print_length;
  } else {
    auto& link = data->SymbolicLinkReparseBuffer;
    link.SubstituteNameOffset = 0;
    link.SubstituteNameLength = substitute_length;
    link.PrintNameOffset = substitute_length;
    link.PrintNameLength = print_length;
    link.Flags = flags;
  }
  if (out_size < header + names) {
    if (returned != nullptr) *returned = static_cast<DWORD>(header);
    return Fail(ERROR_MORE_DATA);
  }
  char* path_buffer = static_cast<char*>(out) + header;
  std::memcpy(path_buffer, substitute16.data(), substitute_length);
  std::memcpy(path_buffer + substitute_length, print16.data(), print_length);
  if (returned != nullptr) *returned = static_cast<DWORD>(header + names);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WriteReparsePoint(HANDLE file, const void* in, DWORD in_size) {
  auto f = FileFromHandle(file);
  if (!f) return FALSE;
  constexpr std::size_t kFixed = offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer);
  constexpr std::size_t kHeader = offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer.PathBuffer);
  const auto* bytes = static_cast<const unsigned char*>(in);
  if (bytes == nullptr || in_size < kFixed) return Fail(ERROR_INVALID_REPARSE_DATA);
  ULONG tag = 0;
  WORD length = 0;
  std::memcpy(&tag, bytes + offsetof(REPARSE_DATA_BUFFER, ReparseTag), sizeof(tag));
  std::memcpy(&length, bytes + offsetof(REPARSE_DATA_BUFFER, ReparseDataLength), sizeof(length));
  if (tag != IO_REPARSE_TAG_MOUNT_POINT) return Fail(ERROR_NOT_SUPPORTED);
  if (in_size < kHeader || length != in_size - kFixed) return Fail(ERROR_INVALID_REPARSE_DATA);
  WORD offset = 0;
  WORD size = 0;
  std::memcpy(&offset, bytes + offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer.SubstituteNameOffset),
              sizeof(offset));
  std::memcpy(&size, bytes + offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer.SubstituteNameLength),
              sizeof(size));
  if (offset % sizeof(char16_t) != 0 || size % sizeof(char16_t) != 0 ||
      kHeader + std::size_t{offset} + size > in_size) {
    return Fail(ERROR_INVALID_REPARSE_DATA);
  }
  std::u16string units(size / sizeof(char16_t), u'\0');
  std::memcpy(units.data(), bytes + kHeader + offset, size);
  // A junction leads to an absolute place on a drive, "\??\D:\...".
  const std::wstring substitute = Utf16ToWide(units);
  const std::wstring_view target = std::wstring_view(substitute).substr(std::min<std::size_t>(4, substitute.size()));
  if (substitute.rfind(L"\\??\\", 0) != 0 || target.size() < 3 || target[1] != L':' || !IsSep(target[2])) {
    return Fail(ERROR_INVALID_REPARSE_DATA);
  }
  if (f->kind() == OpenKind::kLink) return Fail(ERROR_REPARSE_TAG_MISMATCH);
  if (f->kind() != OpenKind::kFolder) return Fail(ERROR_DIRECTORY);
  if (!WantsWrite(f->access()) && (f->access() & FILE_WRITE_ATTRIBUTES) == 0) return Fail(ERROR_ACCESS_DENIED);
  std::string text;
  if (DWORD e = AbsoluteHostText(target, true, &text); e != ERROR_SUCCESS) return Fail(e);

  PermissionScope permission;  // the check below and the change it allows are one step
  // The folder the handle holds, where it stands now.
  struct stat held {};
  if (::fstat(f->fd(), &held) != 0) return Fail(Win32ErrorFromErrno(errno));
  if (held.st_nlink == 0) return Fail(ERROR_FILE_NOT_FOUND);
  std::error_code ec;
  const fs::path host = fs::read_symlink("/proc/self/fd/" + std::to_string(f->fd()), ec);
  struct stat now {};
  if (ec || ::lstat(host.c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
    return Fail(ERROR_FILE_NOT_FOUND);
  }
  const std::optional<std::wstring> win = WindowsPathOfReal(host);
  const std::optional<WinPath> at = win ? ParseWindowsPath(*win) : std::nullopt;
  if (!at || at->parts.empty()) return Fail(ERROR_ACCESS_DENIED);  // outside the drives, or a drive's root
  if (DWORD e = DriveWriteError(at->drive); e != ERROR_SUCCESS) return Fail(e);
  if (DWORD e = WriteEntryError(host, FolderOf::kEntry); e != ERROR_SUCCESS) return Fail(e);
  // On the host the folder makes way for the link: it goes from its name as
  // a removal would, which no other handle may forbid.
  const FileId id{held.st_dev, held.st_ino};
  auto& table = Opens();
  std::lock_guard<std::mutex> lock(table.mu);
  constexpr DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  if (AnyConflict(id, DELETE, kAll, f.get())) return Fail(ERROR_SHARING_VIOLATION);
  // The handle's own hold would refuse the act; the folder it holds goes.
  f->DropShareHold();
  ShareAct act;
  if (!act.Lock(id, HoldKind::kDelete)) return Fail(ERROR_SHARING_VIOLATION);
  FolderEntryChange change(host);
  if (::rmdir(host.c_str()) != 0) {
    return Fail(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : Win32ErrorFromErrno(errno));
  }
  ForgetFolderMark(id.dev, id.ino);
  if (::symlink(text.c_str(), host.c_str()) != 0) return Fail(Win32ErrorFromErrno(errno));
  change.Done(true);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD ReparsePointAttribute(const fs::path& host) {
  struct stat st {};
  return ::lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT : 0;
}

DWORD ReparseTagOf(const fs::path& host) {
  if (ReparsePointAttribute(host) == 0) return 0;
  return IsJunctionText(LinkText(host)) ? IO_REPARSE_TAG_MOUNT_POINT : IO_REPARSE_TAG_SYMLINK;
}

std::optional<std::size_t> DepthOfMovedEntry(const fs::path& host_entry) {
  struct stat st {};
  if (::lstat(host_entry.c_str(), &st) != 0 || !(S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) return std::nullopt;
  const std::optional<WinPath> folder = RealFolder(host_entry.parent_path());
  if (!folder) return std::nullopt;
  return folder->parts.size();
}

void KeepMovedLinksOnTheirDrive(const fs::path& host_entry, std::size_t before) {
  const std::optional<WinPath> folder = RealFolder(host_entry.parent_path());
  if (!folder || folder->parts.size() >= before) return;  // no link there climbs further than before
  const std::size_t depth = folder->parts.size();
  struct stat st {};
  if (::lstat(host_entry.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    KeepOnItsDrive(host_entry, depth);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(host_entry, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path below = it->path().lexically_relative(host_entry);
    KeepOnItsDrive(it->path(), depth + static_cast<std::size_t>(std::distance(below.begin(), below.end())));
  }
}

}  // namespace platform
