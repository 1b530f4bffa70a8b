#include "platform/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cwctype>
#include <string_view>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

bool HasForbiddenChar(std::wstring_view part) {
  for (wchar_t c : part) {
    if (c < 32 || c == L'<' || c == L'>' || c == L'"' || c == L'|' || c == L'?' || c == L'*' || c == L':') {
      return true;
    }
  }
  return false;
}

void Fail(DWORD* error, DWORD code) {
  if (error) *error = code;
  SetLastError(code);
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Finds an entry of `dir` whose name equals `name` without regard to case.
// Every new file's name is looked for in its whole folder first, so the
// scan is kept cheap: names that are ASCII on both sides compare as bytes;
// any other pair compares as wide text (where, say, a dotless i matches I).
// `as_written_missing`: the caller found no entry under `name` as written.
std::optional<fs::path> FindNoCase(const fs::path& dir, const std::wstring& name, bool as_written_missing = false) {
  std::error_code ec;
  const std::string utf8 = WideToUtf8(name);
  fs::path exact = dir / utf8;
  if (!as_written_missing && fs::symlink_status(exact, ec).type() != fs::file_type::not_found && !ec) return exact;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return std::nullopt;
  const bool ascii = IsAscii(utf8);
  std::optional<fs::path> found;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    const bool match = ascii && IsAscii(entry_name) ? EqualsAsciiNoCase(entry_name, utf8)
                                                    : EqualsNoCase(Utf8ToWide(entry_name), name);
    if (match) {
      found = dir / std::string(entry_name);
      break;
    }
  }
  ::closedir(listing);
  return found;
}

}  // namespace

std::wstring WinPath::ToString() const {
  std::wstring s;
  s.push_back(drive);
  s += L":\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) s.push_back(L'\\');
    s += parts[i];
  }
  return s;
}

std::optional<WinPath> ParseWindowsPath(std::wstring_view p, DWORD* error) {
  if (p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && p[2] == L'?' && IsSep(p[3])) {
    p.remove_prefix(4);
    if (p.size() >= 4 && EqualsNoCase(p.substr(0, 4), L"UNC\\")) {
      Fail(error, ERROR_BAD_NETPATH);
      return std::nullopt;
    }
  }
  if (p.empty()) {
    Fail(error, ERROR_BAD_PATHNAME);
    return std::nullopt;
  }
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    Fail(error, ERROR_BAD_NETPATH);
    return std::nullopt;
  }
  WinPath out;
  std::wstring_view rest;
  if (p.size() >= 2 && p[1] == L':') {
    if (!std::iswalpha(p[0]) || p[0] > 0x7F) {
      Fail(error, ERROR_INVALID_DRIVE);
      return std::nullopt;
    }
    out.drive = static_cast<wchar_t>(std::towupper(p[0]));
    rest = p.substr(2);
    if (rest.empty() || !IsSep(rest[0])) {
      // "C:rel" is relative to that drive's current folder; the layer keeps one
      // current folder, used when it lies on the same drive.
      auto cur = ParseWindowsPath(GetCurrentDirectoryW());
      if (cur && cur->drive == out.drive) out.parts = cur->parts;
    }
  } else if (IsSep(p[0])) {
    auto cur = ParseWindowsPath(GetCurrentDirectoryW());
    out.drive = cur ? cur->drive : L'C';
    rest = p;
  } else {
    auto cur = ParseWindowsPath(GetCurrentDirectoryW());
    if (cur) out = *cur;
    rest = p;
  }
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !IsSep(rest[j])) ++j;
    if (j > i) {
      std::wstring part(rest.substr(i, j - i));
      if (part == L".") {
      } else if (part == L"..") {
        if (!out.parts.empty()) out.parts.pop_back();
      } else {
        // Windows drops trailing dots and spaces of a component.
        while (!part.empty() && (part.back() == L'.' || part.back() == L' ')) part.pop_back();
        if (part.empty()) {
          i = j;
          continue;
        }
        if (HasForbiddenChar(part)) {
          Fail(error, ERROR_INVALID_NAME);
          return std::nullopt;
        }
        out.parts.push_back(std::move(part));
      }
    }
    i = j;
  }
  return out;
}

fs::path DriveFolder(wchar_t letter) {
  std::string name = "drive_";
  name.push_back(static_cast<char>(std::towlower(letter)));
  return MachineRoot() / name;
}

bool DriveExists(wchar_t letter) {
  letter = static_cast<wchar_t>(std::towupper(letter));
  if (letter == L'C') return true;
  auto cfg = MachineConfig();
  if (auto it = cfg->find("drives"); it != cfg->end() && it->is_array()) {
    for (const auto& d : *it) {
      if (!d.is_object()) continue;
      std::string l = d.value("letter", std::string());
      if (!l.empty() && std::towupper(static_cast<wchar_t>(l[0])) == static_cast<wint_t>(letter)) return true;
    }
  }
  std::error_code ec;
  return fs::is_directory(DriveFolder(letter), ec);
}

std::optional<fs::path> HostPath(std::wstring_view windows_path, DWORD* error) {
  auto wp = ParseWindowsPath(windows_path, error);
  if (!wp) return std::nullopt;
  if (!DriveExists(wp->drive)) {
    Fail(error, ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  fs::path cur = DriveFolder(wp->drive);
  if (error) *error = ERROR_SUCCESS;
  // The walk below takes a name as written wherever it exists, so when the
  // whole path exists as written it is the answer, and when its folder
  // does only the last name is to be looked for: one lookup instead of one
  // per folder on the way (most paths are written as they exist).
  if (!wp->parts.empty()) {
    fs::path exact = cur;
    for (const auto& part : wp->parts) exact /= WideToUtf8(part);
    struct stat st {};
    if (::lstat(exact.c_str(), &st) == 0) return exact;
    fs::path folder = exact.parent_path();
    if (wp->parts.size() > 1 && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (auto found = FindNoCase(folder, wp->parts.back(), true)) return *found;
      return exact;
    }
  }
  std::error_code ec;
  if (!fs::exists(cur, ec)) fs::create_directories(cur, ec);
  bool exists = true;
  for (const auto& part : wp->parts) {
    if (exists) {
      if (auto found = FindNoCase(cur, part)) {
        cur = *found;
        continue;
      }
      exists = false;
    }
    cur /= WideToUtf8(part);
  }
  return cur;
}

std::optional<fs::path> HostPath(std::string_view windows_path_utf8, DWORD* error) {
  return HostPath(Utf8ToWide(windows_path_utf8), error);
}

std::optional<std::wstring> WindowsPathFromHost(const fs::path& host_path) {
  std::error_code ec;
  fs::path abs = fs::absolute(host_path, ec).lexically_normal();
  fs::path root = MachineRoot();
  auto rel = abs.lexically_relative(root);
  if (rel.empty() || rel.begin() == rel.end()) return std::nullopt;
  auto it = rel.begin();
  std::string first = it->string();
  if (first.size() != 7 || first.rfind("drive_", 0) != 0 || !std::isalpha(static_cast<unsigned char>(first[6]))) {
    return std::nullopt;
  }
  std::wstring out;
  out.push_back(static_cast<wchar_t>(std::towupper(static_cast<wchar_t>(first[6]))));
  out += L":\\";
  bool firstPart = true;
  for (++it; it != rel.end(); ++it) {
    std::string s = it->string();
    if (s.empty() || s == ".") continue;
    if (!firstPart) out.push_back(L'\\');
    out += Utf8ToWide(s);
    firstPart = false;
  }
  return out;
}

std::wstring GetCurrentDirectoryW() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (!ec) {
    if (auto w = WindowsPathFromHost(cwd)) return *w;
  }
  return L"C:\\";
}

bool SetCurrentDirectoryW(std::wstring_view path) {
  DWORD err = 0;
  auto host = HostPath(path, &err);
  if (!host) return false;
  std::error_code ec;
  if (!fs::is_directory(*host, ec)) {
    SetLastError(fs::exists(*host, ec) ? ERROR_DIRECTORY : ERROR_FILE_NOT_FOUND);
    return false;
  }
  fs::current_path(*host, ec);
  if (ec) {
    SetLastError(Win32ErrorFromErrno(ec.value()));
    return false;
  }
  return true;
}

DWORD GetFullPathNameW(const wchar_t* name, DWORD size, wchar_t* buffer, wchar_t** file_part) {
  if (name == nullptr || *name == L'\0') {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  DWORD err = ERROR_SUCCESS;
  auto wp = ParseWindowsPath(name, &err);
  if (!wp) return 0;
  std::wstring full = wp->ToString();
  std::wstring_view n(name);
  if (!wp->parts.empty() && (n.back() == L'\\' || n.back() == L'/')) full.push_back(L'\\');
  if (buffer == nullptr || size < full.size() + 1) return static_cast<DWORD>(full.size() + 1);
  std::copy(full.begin(), full.end(), buffer);
  buffer[full.size()] = L'\0';
  if (file_part != nullptr) {
    size_t last = full.find_last_of(L'\\');
    *file_part = (last == std::wstring::npos || last + 1 == full.size()) ? nullptr : buffer + last + 1;
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(full.size());
}

BOOL PathAppendW(wchar_t* path, const wchar_t* more) {
  if (path == nullptr || more == nullptr) return FALSE;
  std::wstring result(path);
  std::wstring_view m(more);
  while (!m.empty() && m.front() == L'\\') m.remove_prefix(1);
  if (!result.empty() && result.back() != L'\\' && !m.empty()) result.push_back(L'\\');
  result += m;
  if (result.size() >= MAX_PATH) return FALSE;
  std::copy(result.begin(), result.end(), path);
  path[result.size()] = L'\0';
  return TRUE;
}

}  // namespace platform
