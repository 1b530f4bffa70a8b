#include "base/file_io.h"

#include <algorithm>
#include <vector>

#include "base/path_links.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/symbolic_links.h"
#include "platform/win_error.h"

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::size_t kChunk = 1u << 20;

DWORD LastErrorOr(DWORD fallback) {
  DWORD e = platform::GetLastError();
  return e != ERROR_SUCCESS ? e : fallback;
}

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

DWORD ReadWholeFile(const std::wstring& path, std::string* bytes) {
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

bool IsLink(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool IsFolderToEnter(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsLink(attributes);
}

// Removes one entry that is not entered: a link (a link to a folder goes
// with RemoveDirectoryW) or a file (its read-only bit cleared first; a
// link's target keeps its own).
void RemoveLeaf(const std::wstring& path, DWORD attributes) {
  if (IsLink(attributes)) {
    if (!platform::DeleteFileW(path.c_str())) platform::RemoveDirectoryW(path.c_str());
    return;
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) platform::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  platform::DeleteFileW(path.c_str());
}

// Whether nothing is at the path (its status says "not found").
bool NothingAt(const std::wstring& path) {
  if (platform::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = platform::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

bool RemoveFolderTree(const std::wstring& path) {
  std::wstring base = path;
  while (base.size() > 3 && IsSeparator(base.back())) base.pop_back();
  // A link on the way is removed as a link, never entered: what is below it
  // is not the installer's to remove.
  if (ClearLinksOnPath(base) != ERROR_SUCCESS) return false;
  const DWORD attributes = platform::GetFileAttributesW(base.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return NothingAt(base);
  if (!IsFolderToEnter(attributes)) {
    RemoveLeaf(base, attributes);
    return NothingAt(base);
  }
  // Folders still to empty; each is removed after its entries, deepest first.
  std::vector<std::wstring> pending{base};
  std::vector<std::wstring> folders;
  while (!pending.empty()) {
    std::wstring current = std::move(pending.back());
    pending.pop_back();
    // Looked at again right before it is listed: a folder that became a
    // link since its parent was listed is removed as a link.
    const DWORD now = platform::GetFileAttributesW(current.c_str());
    if (!IsFolderToEnter(now)) {
      if (now != INVALID_FILE_ATTRIBUTES) RemoveLeaf(current, now);
      continue;
    }
    folders.push_back(current);
    const std::wstring prefix = IsSeparator(current.back()) ? current : current + L"\\";
    WIN32_FIND_DATAW entry;
    HANDLE find = platform::FindFirstFileW((prefix + L"*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = prefix + name;
      if (IsFolderToEnter(entry.dwFileAttributes)) {
        pending.push_back(child);
      } else {
        RemoveLeaf(child, entry.dwFileAttributes);
      }
    } while (platform::FindNextFileW(find, &entry));
    platform::FindClose(find);
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    // A folder that became a link meanwhile goes as a link; its target stays.
    const DWORD now = platform::GetFileAttributesW(it->c_str());
    if (IsLink(now)) {
      RemoveLeaf(*it, now);
    } else {
      platform::RemoveDirectoryW(it->c_str());
    }
  }
  return NothingAt(base);
}

DWORD CreateFolderTree(const std::wstring& path) {
  if (const DWORD error = ClearLinksOnPath(path); error != ERROR_SUCCESS) return error;
  const DWORD attributes = platform::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
  }
  const int made = platform::SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
  if (made == ERROR_SUCCESS || made == ERROR_ALREADY_EXISTS) {
    // Made through the walk's view of the path; a link slipped in meanwhile
    // shows here.
    return HasLinkOnPath(path) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  }
  return static_cast<DWORD>(made);
}

DWORD DeleteOwnFile(const std::wstring& path) {
  if (const DWORD error = ClearLinksOnPath(path); error != ERROR_SUCCESS) return error;
  if (platform::DeleteFileW(path.c_str())) return ERROR_SUCCESS;
  const DWORD error = LastErrorOr(ERROR_ACCESS_DENIED);
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : error;
}

DWORD MoveOwnFile(const std::wstring& from, const std::wstring& to, DWORD flags) {
  if (const DWORD error = ClearLinksOnPath(from); error != ERROR_SUCCESS) return error;
  if (const DWORD error = ClearLinksOnPath(to); error != ERROR_SUCCESS) return error;
  return platform::MoveFileExW(from.c_str(), to.c_str(), flags) ? ERROR_SUCCESS : LastErrorOr(ERROR_ACCESS_DENIED);
}

DWORD CopyOwnFile(const std::wstring& from, const std::wstring& to) {
  if (const DWORD error = ClearLinksOnPath(from); error != ERROR_SUCCESS) return error;
  if (const DWORD error = ClearLinksOnPath(to); error != ERROR_SUCCESS) return error;
  return platform::CopyFileW(from.c_str(), to.c_str(), FALSE) ? ERROR_SUCCESS : LastErrorOr(ERROR_ACCESS_DENIED);
}

DWORD OutputFile::Open(const std::wstring& path, Mode mode) {
  Close();
  if (DWORD error = ClearLinksOnPath(path); error != ERROR_SUCCESS) return error;
  HANDLE file = platform::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                      mode == kReplace ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastErrorOr(ERROR_ACCESS_DENIED);
  handle_ = file;
  mode_ = mode;
  return ERROR_SUCCESS;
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
