// A Windows path of the machine resolved to its host entry, with what the
// file calls read from it: whether it exists, the error for a missing one,
// attributes and times. Internal to the layer.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "platform/files.h"
#include "platform/open_files.h"
#include "platform/paths.h"
#include "platform/win_error.h"

namespace platform {

// Sets the last error and returns false.
inline bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

// A Windows path resolved to its host entry. A symbolic link is followed
// for `st`, as the file calls follow it; `link` tells that the entry itself is
// one. A link whose target is missing still exists as an entry of its own,
// with the link's own status in `st`.
struct Target {
  WinPath win;
  std::filesystem::path host;
  bool exists = false;
  bool link = false;
  struct stat st {};
  bool parent_is_folder = false;  // the resolve saw the entry's folder as a folder
  FileId id() const { return FileId{st.st_dev, st.st_ino}; }
  bool is_dir() const { return exists && S_ISDIR(st.st_mode); }
  bool is_root() const { return win.parts.empty(); }
};

// Resolves a path; nothing (with the last error set) when it is not a path
// of the machine.
std::optional<Target> Resolve(const wchar_t* name);
// Whether the entry's parent is an existing folder (a drive root's is).
bool ParentIsFolder(const Target& t);
// The error for a path that names nothing.
DWORD MissingError(const Target& t);
bool IsReadOnlyFile(const struct stat& st);
DWORD AttributesOf(const struct stat& st, wchar_t drive);
// Creation, last-access and last-write times of a host entry; the creation
// time is the birth time where the host file system keeps one.
void EntryTimes(const std::filesystem::path& host, const struct stat& st, FILETIME* created, FILETIME* accessed,
                FILETIME* written);
// How often a call that found its entry changed under it (another process
// deleted, renamed or replaced it between the look and the act) starts over
// before it gives up with ERROR_SHARING_VIOLATION.
inline constexpr int kAttempts = 64;

inline bool SameId(const FileId& a, const FileId& b) { return a.dev == b.dev && a.ino == b.ino; }

// The identity of the entry at a host path itself (a link's own, not its
// target's); {0, 0} when nothing is there.
FileId LinkId(const std::filesystem::path& host);
// The identity of what a resolved path names now, as it was resolved: a
// link's own when the entry is one, else what the host path leads to.
FileId CurrentId(const Target& t);
// The host entry a new name goes to: the existing parent, the name as given.
std::filesystem::path NewEntryHost(const Target& t);

}  // namespace platform
