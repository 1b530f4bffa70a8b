// Copying, moving and deleting files (moving folders too), with the share
// checks against this process's open handles and the drives' rules.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/drives.h"
#include "platform/folder_security.h"
#include "platform/host_entry.h"
#include "platform/open_files.h"
#include "platform/share_holds.h"
#include "platform/symbolic_links.h"

namespace fs = std::filesystem;

namespace platform {

BOOL CopyFileW(const wchar_t* existing, const wchar_t* target, BOOL fail_if_exists) {
  auto s = Resolve(existing);
  if (!s) return FALSE;
  if (!s->exists) return Fail(MissingError(*s));
  if (s->is_dir()) return Fail(ERROR_ACCESS_DENIED);
  auto d = Resolve(target);
  if (!d) return FALSE;
  if (d->exists) {
    if (fail_if_exists) return Fail(ERROR_FILE_EXISTS);
    if (d->is_dir()) return Fail(ERROR_ACCESS_DENIED);
    if (d->id().dev == s->id().dev && d->id().ino == s->id().ino) return Fail(ERROR_SHARING_VIOLATION);
  }
  HANDLE in = CreateFileW(existing, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return FALSE;
  HANDLE out = CreateFileW(target, GENERIC_WRITE, 0, nullptr, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    CloseHandle(in);
    return Fail(e);
  }
  std::vector<char> buf(1 << 16);
  DWORD err = ERROR_SUCCESS;
  // The copy is the copier's, over an existing file too (a new file has it
  // already).
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    if (auto f = FileFromHandle(out)) err = RecordOwner(f->fd(), CreatorOwner());
  }
  while (err == ERROR_SUCCESS) {
    DWORD got = 0;
    if (!ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got)) {
      err = GetLastError();
      break;
    }
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(out, buf.data(), got, &put)) {
      err = GetLastError();
      break;
    }
  }
  CloseHandle(in);
  CloseHandle(out);
  fs::path dst_host = d->exists ? d->host : NewEntryHost(*d);
  if (err != ERROR_SUCCESS) {
    // A partial copy is not left behind.
    FolderEntryChange change(dst_host);
    if (::unlink(dst_host.c_str()) == 0) change.Done(false);
    NoteDriveShrank(d->win.drive);
    return Fail(err);
  }
  struct timespec times[2] = {s->st.st_atim, s->st.st_mtim};
  ::utimensat(AT_FDCWD, dst_host.c_str(), times, 0);
  if (IsReadOnlyFile(s->st)) ::chmod(dst_host.c_str(), s->st.st_mode & 07555);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {

// The identities of every entry below the host folder `folder` (links as
// themselves, never followed).
std::vector<FileId> EntriesBelow(const fs::path& folder) {
  std::vector<FileId> ids;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const FileId id = LinkId(it->path());
    if (id.ino != 0) ids.push_back(id);
  }
  return ids;
}

std::optional<BOOL> TryMoveFile(const wchar_t* existing, const wchar_t* target, DWORD flags) {
  PermissionScope permission;  // the check below and the change it allows are one step
  auto s = Resolve(existing);
  if (!s) return FALSE;
  if (!s->exists) return Fail(MissingError(*s));
  if (s->is_root()) return Fail(ERROR_ACCESS_DENIED);
  auto d = Resolve(target);
  if (!d) return FALSE;
  if (DWORD e = DriveWriteError(s->win.drive); e != ERROR_SUCCESS) return Fail(e);
  if (DWORD e = DriveWriteError(d->win.drive); e != ERROR_SUCCESS) return Fail(e);
  const bool same_drive = s->win.drive == d->win.drive;
  // The same entry under another case. A link is an entry of its own: its
  // identity is the link's, not its target's.
  auto own_id = [](const Target& t) { return t.link ? LinkId(t.host) : t.id(); };
  const FileId s_id = own_id(*s);
  const FileId d_id = d->exists ? own_id(*d) : FileId{};
  const bool same_entry = d->exists && SameId(d_id, s_id) && d->link == s->link;
  fs::path dst_host;
  if (same_entry) {
    dst_host = NewEntryHost(*d);  // a change of case only
  } else if (d->exists) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
    // A link to a file is replaced as an entry of its own: its target's
    // read-only bit and open handles do not concern it.
    if (d->is_dir() || s->is_dir() || (!d->link && IsReadOnlyFile(d->st))) return Fail(ERROR_ACCESS_DENIED);
    dst_host = d->host;
  } else {
    if (!ParentIsFolder(*d)) return Fail(ERROR_PATH_NOT_FOUND);
    dst_host = NewEntryHost(*d);
  }
  if (!same_drive) {
    if (s->is_dir() || !(flags & MOVEFILE_COPY_ALLOWED)) return Fail(ERROR_NOT_SAME_DEVICE);
    ULONGLONG size = static_cast<ULONGLONG>(s->st.st_size);
    ULONGLONG replaced = d->exists ? static_cast<ULONGLONG>(d->st.st_size) : 0;
    if (size > replaced) {
      if (DWORD e = ReserveDriveSpace(d->win.drive, size - replaced); e != ERROR_SUCCESS) return Fail(e);
    }
  }
  // A rename deletes the entry from its name, adds it at the new one and
  // deletes what it replaces.
  const bool replacing = d->exists && !same_entry;
  if (DWORD e = DeleteEntryError(s->host); e != ERROR_SUCCESS) return Fail(e);
  if (DWORD e = AddEntryError(dst_host); e != ERROR_SUCCESS) return Fail(e);
  if (replacing) {
    if (DWORD e = DeleteEntryError(d->host); e != ERROR_SUCCESS) return Fail(e);
  }
  // Where a moved link or folder lay: a relative link it takes nearer to its
  // drive's root is kept on the drive afterwards.
  const std::optional<std::size_t> depth_before = DepthOfMovedEntry(s->host);
  // A folder moves only when nothing below it is open without delete
  // sharing, at any depth, as Windows refuses it.
  const std::vector<FileId> below = s->is_dir() && !s->link ? EntriesBelow(s->host) : std::vector<FileId>();
  {
    auto& table = Opens();
    std::lock_guard<std::mutex> lock(table.mu);
    constexpr DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    if (AnyConflict(s_id, DELETE, kAll)) return Fail(ERROR_SHARING_VIOLATION);
    if (replacing && AnyConflict(d_id, DELETE, kAll)) return Fail(ERROR_SHARING_VIOLATION);
    for (const FileId& id : below) {
      if (AnyConflict(id, DELETE, kAll)) return Fail(ERROR_SHARING_VIOLATION);
    }
    // Holds of other processes; then the names must still name what was
    // checked.
    ShareAct act;
    if (!act.Lock(s_id, HoldKind::kDelete)) return Fail(ERROR_SHARING_VIOLATION);
    if (replacing && !act.Lock(d_id, HoldKind::kDelete)) return Fail(ERROR_SHARING_VIOLATION);
    for (const FileId& id : below) {
      if (!act.Lock(id, HoldKind::kDelete)) return Fail(ERROR_SHARING_VIOLATION);
    }
    if (!SameId(CurrentId(*s), s_id) || (replacing && !SameId(CurrentId(*d), d_id))) return std::nullopt;
    // A name that was free must still be: a new entry there is not replaced.
    const unsigned int how = replacing || same_entry ? 0 : RENAME_NOREPLACE;
    FolderEntryChange leaving(s->host);
    FolderEntryChange arriving(dst_host);
    bool left = true;
    if (::renameat2(AT_FDCWD, s->host.c_str(), AT_FDCWD, dst_host.c_str(), how) != 0) {
      if (errno == EEXIST && how != 0) return std::nullopt;
      if (errno != EXDEV) return Fail(Win32ErrorFromErrno(errno));
      std::error_code ec;
      fs::copy_file(s->host, dst_host, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        fs::remove(dst_host, ec);
        return Fail(ERROR_DISK_FULL);
      }
      fs::remove(s->host, ec);
      left = !ec;  // else not told: the folder is read again at its next lookup
    }
    if (left) leaving.Done(false);
    arriving.Done(true);
    // A move to another drive is a copy, on Windows: the file there is its
    // mover's (the drive folders may share a host file system and rename).
    if (!same_drive) {
      if (DWORD e = RecordOwnerAt(dst_host, CreatorOwner()); e != ERROR_SUCCESS) return Fail(e);
    }
  }
  if (depth_before) KeepMovedLinksOnTheirDrive(dst_host, *depth_before);
  if (!same_drive || d->exists) NoteDriveShrank(s->win.drive);
  if (d->exists && !same_entry) NoteDriveShrank(d->win.drive);
  if (flags & MOVEFILE_WRITE_THROUGH) {
    // What Windows puts on the disk before it returns: the new entry, and the
    // file's data only for a move between drives, which Windows makes as a
    // copy. A rename within a drive does not flush data written before it
    // (syncing a freshly written file of hundreds of MiB takes a fraction of
    // a second that the program on Windows never waits for).
    std::vector<fs::path> to_sync = {dst_host.parent_path()};
    if (!same_drive) to_sync.insert(to_sync.begin(), dst_host);
    for (const fs::path& p : to_sync) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

BOOL MoveFileExW(const wchar_t* existing, const wchar_t* target, DWORD flags) {
  if (target == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto r = TryMoveFile(existing, target, flags)) return *r;
  }
  return Fail(ERROR_SHARING_VIOLATION);
}

BOOL MoveFileW(const wchar_t* existing, const wchar_t* target) {
  return MoveFileExW(existing, target, MOVEFILE_COPY_ALLOWED);
}

namespace {

std::optional<BOOL> TryDeleteFile(const wchar_t* name) {
  PermissionScope permission;  // the check below and the change it allows are one step
  auto t = Resolve(name);
  if (!t) return FALSE;
  if (!t->exists) return Fail(MissingError(*t));
  if (t->is_dir()) return Fail(ERROR_ACCESS_DENIED);
  if (DWORD e = DriveWriteError(t->win.drive); e != ERROR_SUCCESS) return Fail(e);
  // A link itself goes, whatever its target is, holds or lets others do.
  if (!t->link && IsReadOnlyFile(t->st)) return Fail(ERROR_ACCESS_DENIED);
  if (DWORD e = DeleteEntryError(t->host); e != ERROR_SUCCESS) return Fail(e);
  const FileId id = t->link ? LinkId(t->host) : t->id();
  {
    auto& table = Opens();
    std::lock_guard<std::mutex> lock(table.mu);
    if (AnyConflict(id, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
      return Fail(ERROR_SHARING_VIOLATION);
    }
    ShareAct act;
    if (!act.Lock(id, HoldKind::kDelete)) return Fail(ERROR_SHARING_VIOLATION);
    if (!SameId(CurrentId(*t), id)) return std::nullopt;
    FolderEntryChange change(t->host);
    if (::unlink(t->host.c_str()) != 0) return Fail(Win32ErrorFromErrno(errno));
    change.Done(false);
  }
  if (!t->link) NoteDriveShrank(t->win.drive);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

BOOL DeleteFileW(const wchar_t* name) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto r = TryDeleteFile(name)) return *r;
  }
  return Fail(ERROR_SHARING_VIOLATION);
}

}  // namespace platform
