#include "base/file_io.h"

#include <algorithm>
#include <vector>

#include "base/folder_listing.h"
#include "base/last_error.h"
#include "base/path_entries.h"
#include "base/path_walk.h"
#include "base/scoped_handle.h"
#include "base/windows_path.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/win_error.h"

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::size_t kChunk = 1u << 20;

DWORD WriteAll(HANDLE file, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min(bytes.size() - done, kChunk));
    DWORD written = 0;
    if (!platform::WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) return LastErrorOr(ERROR_WRITE_FAULT);
    if (written == 0) return ERROR_WRITE_FAULT;
    done += written;
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ReadWholeFile(const std::wstring& path, std::string* bytes, std::uint64_t limit) {
  bytes->clear();
  HANDLE file = platform::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastErrorOr(ERROR_FILE_NOT_FOUND);
  DWORD error = ERROR_SUCCESS;
  std::string block(kChunk, '\0');
  for (;;) {
    DWORD read = 0;
    if (!platform::ReadFile(file, block.data(), static_cast<DWORD>(block.size()), &read, nullptr)) {
      error = LastErrorOr(ERROR_READ_FAULT);
      break;
    }
    if (read == 0) break;
    if (bytes->size() + read > limit) {
      error = ERROR_INVALID_DATA;
      break;
    }
    bytes->append(block.data(), read);
  }
  platform::CloseHandle(file);
  if (error != ERROR_SUCCESS) bytes->clear();
  return error;
}

DWORD WriteWholeFile(const std::wstring& path, std::string_view bytes) {
  OutputFile file;
  DWORD error = file.Open(path, OutputFile::kReplace);
  if (error != ERROR_SUCCESS) return error;
  error = file.Write(bytes);
  DWORD closed = file.Close();
  if (error == ERROR_SUCCESS) error = closed;
  if (error != ERROR_SUCCESS) platform::DeleteFileW(path.c_str());
  return error;
}

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsFolderToEnter(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsLink(attributes);
}

// Removes one entry that is not entered: a link (a link to a folder goes
// with RemoveDirectoryW) or a file (its read-only bit cleared first; a
// link's target keeps its own).
void RemoveLeaf(const std::wstring& path, DWORD attributes, std::vector<std::wstring>* links_removed = nullptr) {
  if (IsLink(attributes)) {
    const bool removed = platform::DeleteFileW(path.c_str()) || platform::RemoveDirectoryW(path.c_str());
    if (removed && links_removed != nullptr) links_removed->push_back(path);
    return;
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) platform::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  platform::DeleteFileW(path.c_str());
}

// Whether nothing is at the path (its status says "not found").
bool NothingAt(const std::wstring& path) { return LookupFoundNothing(platform::GetFileAttributesW(path.c_str())); }

}  // namespace

namespace {

// Empties and removes the folder at `path`, whose parent is held: the folder
// is held while it is listed and emptied, so it cannot be swapped for a link
// meanwhile, and every entry in it is looked at as itself (a link goes as a
// link, never entered).
void RemoveHeldTree(const std::wstring& path, int depth, std::vector<std::wstring>* links_removed) {
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  ScopedHandle held = OpenEntry(path, &attributes);
  if (!held) return;
  if (!IsFolderToEnter(attributes) || depth > 256) {
    held.reset();
    if (attributes != INVALID_FILE_ATTRIBUTES) RemoveLeaf(path, attributes, links_removed);
    return;
  }
  const std::wstring prefix = IsSeparator(path.back()) ? path : path + L"\\";
  std::vector<std::wstring> folders;
  for (const ListedEntry& entry : FolderEntries(prefix)) {
    const std::wstring child = prefix + entry.name;
    if (IsFolderToEnter(entry.attributes)) {
      folders.push_back(child);
    } else {
      RemoveLeaf(child, entry.attributes, links_removed);
    }
  }
  for (const std::wstring& folder : folders) RemoveHeldTree(folder, depth + 1, links_removed);
  held.reset();
  // A folder that became a link since it was let go goes as a link; its
  // target stays.
  const DWORD now = platform::GetFileAttributesW(path.c_str());
  if (IsLink(now)) {
    RemoveLeaf(path, now, links_removed);
  } else {
    platform::RemoveDirectoryW(path.c_str());
  }
}

}  // namespace

bool RemoveFolderTree(const std::wstring& path, std::vector<std::wstring>* links_removed) {
  std::wstring base = path;
  while (base.size() > 3 && IsSeparator(base.back())) base.pop_back();
  // The folders above are held while the tree goes: none can be swapped for
  // a link meanwhile. A link on the way is removed as a link, never entered:
  // what is below it is not the installer's to remove.
  PathHold way = HoldPath(base);
  if (!way.ok()) return false;
  // Its folder was missing: nothing of the installer's is there (what came
  // since is not held and is not entered).
  if (!way.whole()) return true;
  if (NothingAt(base)) return true;
  RemoveHeldTree(base, 0, links_removed);
  return NothingAt(base);
}

DWORD DeleteOwnFile(const std::wstring& path) {
  PathHold way = HoldPath(path);
  if (!way.ok()) return way.error();
  if (!way.whole()) return ERROR_SUCCESS;  // its folder is missing: nothing was there
  if (platform::DeleteFileW(path.c_str())) return ERROR_SUCCESS;
  const DWORD error = LastErrorOr(ERROR_ACCESS_DENIED);
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : error;
}

DWORD MoveOwnFile(const std::wstring& from, const std::wstring& to, DWORD flags) {
  PathHold from_way = HoldPath(from);
  if (!from_way.ok()) return from_way.error();
  PathHold to_way = HoldPath(to);
  if (!to_way.ok()) return to_way.error();
  // A folder missing on either way is not held: nothing goes by its path.
  if (!from_way.whole() || !to_way.whole()) return ERROR_PATH_NOT_FOUND;
  return platform::MoveFileExW(from.c_str(), to.c_str(), flags) ? ERROR_SUCCESS : LastErrorOr(ERROR_ACCESS_DENIED);
}

DWORD CopyOwnFile(const std::wstring& from, const std::wstring& to) {
  PathHold from_way = HoldPath(from);
  if (!from_way.ok()) return from_way.error();
  PathHold to_way = HoldPath(to);
  if (!to_way.ok()) return to_way.error();
  if (!from_way.whole() || !to_way.whole()) return ERROR_PATH_NOT_FOUND;
  return platform::CopyFileW(from.c_str(), to.c_str(), FALSE) ? ERROR_SUCCESS : LastErrorOr(ERROR_ACCESS_DENIED);
}

DWORD OutputFile::Open(const std::wstring& path, Mode mode) {
  Close();
  replaced_shared_ = false;
  // The folders on the way are held while the file is opened; the file is
  // opened as itself (a link at its name is not followed) and not cut before
  // it is known to be a file of its own. In a folder only administrators can
  // change, a link at the name is an administrator's: it is followed, as the
  // walk follows one on the way, and nobody else can swap it meanwhile.
  for (int attempt = 0; attempt < 4; ++attempt) {
    PathHold way = HoldPath(path);
    if (!way.ok()) return way.error();
    // The file's folder is missing: it is not held, so no file is made there.
    if (!way.whole()) return ERROR_PATH_NOT_FOUND;
    const bool admin_only = platform::OnlyAdministratorsCanChange(PathParent(path).c_str()) != FALSE;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (admin_only ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE file = platform::CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                        OPEN_ALWAYS, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD error = LastErrorOr(ERROR_ACCESS_DENIED);
      // A link came at the name meanwhile (it is not opened through): the
      // walk removes it.
      if (!admin_only && IsLink(platform::GetFileAttributesW(path.c_str()))) continue;
      return error;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!admin_only && platform::GetFileInformationByHandle(file, &info) && info.nNumberOfLinks > 1) {
      // A file with another name, where users can write, shares its bytes
      // with a file that is not the installer's: a new file of its own
      // takes the name, and the other keeps its bytes.
      platform::CloseHandle(file);
      if (!platform::DeleteFileW(path.c_str())) return LastErrorOr(ERROR_ACCESS_DENIED);
      replaced_shared_ = true;
      continue;
    }
    if (mode == kReplace && !platform::SetEndOfFile(file)) {
      const DWORD error = LastErrorOr(ERROR_WRITE_FAULT);
      platform::CloseHandle(file);
      return error;
    }
    handle_ = file;
    mode_ = mode;
    return ERROR_SUCCESS;
  }
  return ERROR_SHARING_VIOLATION;
}

DWORD OutputFile::Write(std::string_view bytes) {
  if (handle_ == nullptr) return ERROR_INVALID_HANDLE;
  if (mode_ == kAppend) {
    LARGE_INTEGER zero{};
    if (!platform::SetFilePointerEx(handle_, zero, nullptr, FILE_END)) return LastErrorOr(ERROR_WRITE_FAULT);
  }
  return WriteAll(handle_, bytes);
}

unsigned long long OutputFile::Size() const {
  if (handle_ == nullptr) return 0;
  LARGE_INTEGER size{};
  if (!platform::GetFileSizeEx(handle_, &size)) return 0;
  return static_cast<unsigned long long>(size.QuadPart);
}

DWORD OutputFile::Close() {
  if (handle_ == nullptr) return ERROR_SUCCESS;
  HANDLE file = handle_;
  handle_ = nullptr;
  return platform::CloseHandle(file) ? ERROR_SUCCESS : LastErrorOr(ERROR_INVALID_HANDLE);
}
