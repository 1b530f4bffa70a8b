/*
 * Handles Windows path text without touching a drive: joining, parent and leaf, the lexically
 * normal form, dropping a device prefix before a drive path, and checking a UTF-8 file name.
 * NormalizeDevicePath hands drive paths to LexicallyNormalPath, and IsPlainFileName uses the
 * case-blind ASCII check of reserved device names.
 */
#include "base/windows_path.h"

#include <vector>

#include "platform/text.h"

bool IsPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring AppendPath(const std::wstring& path, const std::wstring& name) {
  const bool name_has_root_name = name.size() >= 2 && name[1] == L':';
  // A name with a drive ("D:x") replaces the path outright, as does any name joined onto an empty
  // path.
  if (name_has_root_name || path.empty()) return name;
  if (!name.empty() && IsPathSeparator(name[0])) {
    const bool path_has_root_name = path.size() >= 2 && path[1] == L':';
    // A rooted name keeps only the path's drive, so "C:\a" joined with "\b" gives "C:\b".
    return (path_has_root_name ? path.substr(0, 2) : std::wstring()) + name;
  }
  // A bare "C:" joined with "x" gives the drive-relative "C:x", with no separator put between.
  const bool bare_root_name = path.size() == 2 && path[1] == L':';
  if (IsPathSeparator(path.back()) || bare_root_name) return path + name;
  return path + L"\\" + name;
}

std::wstring PathParent(const std::wstring& path) {
  std::size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return std::wstring();
  while (slash > 0 && IsPathSeparator(path[slash - 1])) --slash;
  // When only the drive remains, its root separator is kept: "C:\a" gives "C:\", not "C:".
  if (slash == 2 && path[1] == L':') return path.substr(0, 3);
  return path.substr(0, slash);
}
std::wstring PathLeaf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring LexicallyNormalPath(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  std::wstring prefix;
  // The prefix is set aside so its "?" or "." is never read as a part.
  if (path.size() >= 4 && path[0] == L'\\' && path[1] == L'\\' && (path[2] == L'?' || path[2] == L'.') &&
      path[3] == L'\\') {
    prefix = path.substr(0, 4);
    path = path.substr(4);
  }
  std::wstring root_name;
  if (path.size() >= 2 && path[1] == L':') {
    root_name = path.substr(0, 2);
    path = path.substr(2);
  }
  // A rooted path drops a leading "..": "\..\a" gives "\a", while "..\a" keeps its "..".
  const bool root_dir = !path.empty() && path[0] == L'\\';
  std::vector<std::wstring> parts;
  bool trailing = false;
  std::size_t pos = 0;
  // Running to pos equal to the size lets the empty piece after a trailing separator be seen.
  // trailing records whether the path ends at a folder: "a\b\" and "a\b\." give "a\b\", and
  // "a\b\.." gives "a\".
  while (pos <= path.size()) {
    std::size_t next = path.find(L'\\', pos);
    if (next == std::wstring::npos) next = path.size();
    std::wstring part = path.substr(pos, next - pos);
    const bool last = next >= path.size();
    if (part.empty()) {
      if (last && !parts.empty()) trailing = true;
    } else if (part == L".") {
      trailing = true;
    } else if (part == L"..") {
      if (!parts.empty() && parts.back() != L"..") {
        parts.pop_back();
        trailing = true;
      } else if (!root_dir) {
        parts.push_back(part);
        trailing = false;
      }
    } else {
      parts.push_back(part);
      trailing = false;
    }
    pos = next + 1;
  }
  std::wstring out = prefix + root_name + (root_dir ? L"\\" : L"");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += L'\\';
    out += parts[i];
  }
  // No separator follows a kept "..", so "..\" gives "..".
  if (trailing && !parts.empty() && parts.back() != L"..") out += L'\\';
  // A path that cancels out entirely, such as "a\..", gives ".".
  if (out.empty()) out = L".";
  return out;
}

std::wstring NormalizeDevicePath(const std::wstring& path) {
  if (path.empty()) return path;
  const bool prefixed = path.size() >= 4 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]) &&
                        (path[2] == L'?' || path[2] == L'.') && IsPathSeparator(path[3]);
  if (!prefixed) return LexicallyNormalPath(path);
  // Only a drive's path loses the prefix. What else follows it
  // ("GLOBALROOT\\Device\\...", "HarddiskVolume2\\...") is a device's name,
  // which without the prefix would read as a path relative to the current
  // folder: it stays as written, separators made "\\" (no ".." resolved
  // that could climb from the device's name to a drive's).
  if (!(path.size() >= 6 && path[5] == L':')) {
    std::wstring device = path;
    for (wchar_t& c : device) {
      if (c == L'/') c = L'\\';
    }
    return device;
  }
  // Drops the four-character prefix and normalizes the rest: "\\?\C:\a\..\b" gives "C:\b".
  return LexicallyNormalPath(path.substr(4));
}

namespace {

wchar_t UpperAscii(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool SameAsciiNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

// A device name: what comes before the first dot, blanks at its end left
// out, is one of the names Windows keeps for devices.
bool IsReservedDeviceName(std::wstring_view name) {
  // The base name ends at the first dot, with blanks before it cut, so "con .txt" and "COM1.log"
  // both match.
  std::wstring_view base = name.substr(0, name.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL"}) {
    if (SameAsciiNoCase(base, device)) return true;
  }
  if (base.size() != 4 || !(SameAsciiNoCase(base.substr(0, 3), L"COM") || SameAsciiNoCase(base.substr(0, 3), L"LPT"))) {
    return false;
  }
  const wchar_t digit = base[3];
  return (digit >= L'0' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3';
}

}  // namespace

bool IsPlainFileName(std::string_view name, std::size_t max_bytes) {
  // The limit counts UTF-8 bytes before conversion, so 255 characters that take several bytes each
  // are refused.
  if (name.empty() || name.size() > max_bytes) return false;
  // When the strict conversion gives no text, the name is refused.
  const std::optional<std::wstring> wide = platform::Utf8ToWideStrict(name);
  if (!wide) return false;
  for (const wchar_t c : *wide) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (std::wstring_view(L"<>:\"/\\|?*").find(c) != std::wstring_view::npos) return false;
  }
  if (wide->back() == L'.' || wide->back() == L' ') return false;
  return !IsReservedDeviceName(*wide);
}
