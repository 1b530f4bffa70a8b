// Listing a folder's entries that match a wildcard (FindFirstFileW and its
// twins).
#include "platform/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/host_entry.h"
#include "platform/symbolic_links.h"
#include "platform/known_folders.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// Holds every matching entry, gathered and sorted when the search starts, and hands them out in
// order through Next; the mutex keeps two threads that share one find handle from getting the same
// entry.
class FindObject : public HandleObject {
 public:
  explicit FindObject(std::vector<WIN32_FIND_DATAW> items) : items_(std::move(items)) {}
  HandleKind Kind() const override { return HandleKind::kOther; }
  // Copies the next entry into `out` and moves past it; once all are given out it returns false,
  // and it keeps returning false on later calls.
  bool Next(WIN32_FIND_DATAW* out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (next_ >= items_.size()) return false;
    *out = items_[next_++];
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<WIN32_FIND_DATAW> items_;
  // Index of the entry the next call hands out; FindFirstFileW takes index 0 itself.
  size_t next_ = 0;
};

// Windows' wildcard match ("*", "?"), without regard to case.
bool GlobMatch(std::wstring_view p, std::wstring_view s) {
  // Greedy matching with one backtrack point: `star` is the last '*' seen in the pattern and
  // `mark` is where in `s` it began; on a mismatch the star takes one more character. For "A*C"
  // against "ABC", 'A' matches, '*' sets star 1 and mark 1, 'C' misses 'B', so si becomes 2 and
  // 'C' matches 'C'.
  size_t pi = 0, si = 0, star = std::wstring_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == L'?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == L'*') {
      star = pi++;
      mark = si;
    } else if (star != std::wstring_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == L'*') ++pi;
  // Once the name is used up, the rest of the pattern may hold only '*' for a match.
  return pi == p.size();
}

bool WildcardMatch(const std::wstring& pattern, const std::wstring& name) {
  // Both sides are upper-cased because GlobMatch compares characters exactly.
  std::wstring p = ToUpperWide(pattern);
  std::wstring n = ToUpperWide(name);
  // These two match every name, including names with no dot and "." and "..".
  if (p == L"*" || p == L"*.*") return true;
  // A pattern ending in '.' matches names without an extension ("*.").
  if (p.size() > 1 && p.back() == L'.' && n.find(L'.') == std::wstring::npos && n != L"." && n != L"..") {
    if (GlobMatch(std::wstring_view(p).substr(0, p.size() - 1), n)) return true;
  }
  return GlobMatch(p, n);
}

WIN32_FIND_DATAW FindEntry(const std::wstring& name, const fs::path& host, const struct stat& st, wchar_t drive) {
  WIN32_FIND_DATAW d;
  d.dwFileAttributes = AttributesOf(st, drive);
  EntryTimes(host, st, &d.ftCreationTime, &d.ftLastAccessTime, &d.ftLastWriteTime);
  ULONGLONG size = S_ISREG(st.st_mode) ? static_cast<ULONGLONG>(st.st_size) : 0;
  d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  // A longer name is cut so the terminator still fits in cFileName.
  size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
  std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n), d.cFileName);
  d.cFileName[n] = L'\0';
  return d;
}

}  // namespace

// The whole listing is built and sorted here; the handle only replays it, so entries added or
// removed later are not seen.
HANDLE FindFirstFileW(const wchar_t* pattern, WIN32_FIND_DATAW* data) {
  if (pattern == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::wstring p(pattern);
  // "C:\Dir\*.txt" splits into folder "C:\Dir\" and mask "*.txt"; "C:*.txt" into "C:" and "*.txt";
  // a bare mask searches the current directory.
  size_t sep = p.find_last_of(L"\\/");
  std::wstring folder, mask;
  if (sep != std::wstring::npos) {
    folder = p.substr(0, sep + 1);
    mask = p.substr(sep + 1);
  } else if (p.size() >= 2 && p[1] == L':') {
    folder = p.substr(0, 2);
    mask = p.substr(2);
  } else {
    folder = GetCurrentDirectoryW();
    mask = p;
  }
  // A pattern ending in a separator has an empty mask and finds nothing.
  if (mask.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto dir = Resolve(folder.c_str());
  if (!dir) return INVALID_HANDLE_VALUE;
  if (!dir->is_dir()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<WIN32_FIND_DATAW> items;
  // A root lists no "." or "..".
  if (!dir->is_root()) {
    struct stat parent {};
    ::stat(dir->host.parent_path().c_str(), &parent);
    if (WildcardMatch(mask, L".")) items.push_back(FindEntry(L".", dir->host, dir->st, dir->win.drive));
    if (WildcardMatch(mask, L"..")) {
      items.push_back(FindEntry(L"..", dir->host.parent_path(), parent, dir->win.drive));
    }
  }
  std::vector<std::pair<std::wstring, WIN32_FIND_DATAW>> found;
  std::error_code ec;
  // Iteration stops at the first error, keeping the entries gathered before it.
  for (fs::directory_iterator it(dir->host, ec), end; !ec && it != end; it.increment(ec)) {
    std::wstring name = Utf8ToWide(it->path().filename().string());
    if (!WildcardMatch(mask, name)) continue;
    struct stat st {};
    // A link whose target is missing is listed with its own status.
    if (::stat(it->path().c_str(), &st) != 0 && ::lstat(it->path().c_str(), &st) != 0) continue;
    WIN32_FIND_DATAW entry = FindEntry(name, it->path(), st, dir->win.drive);
    // A nonzero tag marks the entry as a reparse point and goes out in dwReserved0.
    if (const DWORD tag = ReparseTagOf(it->path()); tag != 0) {
      entry.dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
      entry.dwReserved0 = tag;
    }
    found.emplace_back(ToUpperWide(name), entry);
  }
  // The sort key is the upper-cased name, so the order ignores case; "." and ".." stay ahead of
  // it.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& f : found) items.push_back(f.second);
  if (items.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto obj = std::make_shared<FindObject>(std::move(items));
  // The first entry is written here, so FindNextFileW begins with the second.
  obj->Next(data);
  HANDLE h = InsertHandle(obj);
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  // A handle of any other kind counts as invalid.
  auto obj = std::dynamic_pointer_cast<FindObject>(GetHandleObject(find));
  if (!obj) return Fail(ERROR_INVALID_HANDLE);
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (!obj->Next(data)) return Fail(ERROR_NO_MORE_FILES);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  // Only find handles are closed here.
  if (!std::dynamic_pointer_cast<FindObject>(GetHandleObject(find))) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(find);
}

}  // namespace platform
