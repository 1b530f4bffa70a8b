/*
 * Builds, splits and compares drive paths kept as plain text. Of takes the text after
 * NormalizeDevicePath, requires a drive letter, a colon and a backslash at its start, and trims
 * backslashes from its end. The other methods work on that text by position, with index 3 as the
 * end of the root. Child joins through Of again, so a joined name gets the same checks.
 */
#include "base/drive_path.h"

#include <utility>

#include "base/windows_path.h"
#include "platform/text.h"

namespace {

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

}  // namespace

DrivePath DrivePath::Of(std::wstring_view text) {
  std::wstring p = NormalizeDevicePath(std::wstring(text));
  if (p.size() < 3 || !IsDriveLetter(p[0]) || p[1] != L':' || p[2] != L'\\') return DrivePath();
  while (p.size() > 3 && p.back() == L'\\') p.pop_back();
  return DrivePath(std::move(p));
}

DrivePath DrivePath::DriveRoot() const { return empty() ? DrivePath() : DrivePath(text_.substr(0, 3)); }

DrivePath DrivePath::Parent() const {
  if (text_.size() <= 3) return *this;
  const std::size_t slash = text_.rfind(L'\\');
  // A backslash stands at index 2, so rfind always finds one. A cut before index 3 keeps the root:
  // C:\a gives C:\, and C:\a\b gives C:\a.
  return DrivePath(text_.substr(0, slash < 3 ? 3 : slash));
}

DrivePath DrivePath::Child(std::wstring_view name) const {
  if (empty()) return DrivePath();
  return Of(IsDriveRoot() ? text_ + std::wstring(name) : text_ + L"\\" + std::wstring(name));
}

bool DrivePath::Holds(const DrivePath& path) const {
  const std::wstring& root = text_;
  if (root.empty() || root.size() > path.text_.size()) return false;
  if (!platform::EqualsNoCase(std::wstring_view(path.text_).substr(0, root.size()), root)) return false;
  return root.size() == path.text_.size() || root.back() == L'\\' || path.text_[root.size()] == L'\\';
}

std::vector<DrivePath> DrivePath::ComponentsBelow(const DrivePath& root) const {
  std::vector<DrivePath> components;
  if (!root.Holds(*this)) return components;
  std::size_t i = root.size();
  while (i < text_.size()) {
    // Skips the separator before each component; right after a drive root there is none. For root
    // C:\a and path C:\a\b\c this yields C:\a\b, then C:\a\b\c.
    if (text_[i] == L'\\') ++i;
    const std::size_t end = text_.find(L'\\', i);
    components.push_back(DrivePath(text_.substr(0, end)));
    if (end == std::wstring::npos) break;
    i = end;
  }
  return components;
}

bool DrivePath::operator==(const DrivePath& other) const { return platform::EqualsNoCase(text_, other.text_); }
