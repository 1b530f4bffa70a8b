// A path on a drive in the one form the walks over links (base/path_walk.h,
// base/own_roots.h) keep it in from where it enters them: absolute
// ("C:\..."), lexically normal ("\\" between names, no "." or ".."), with no
// "\\?\" prefix and no separator at its end (a drive's root keeps its own:
// "C:\"). A text that names no absolute drive path gives the empty path.
// Names compare without case, as Windows compares them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class DrivePath {
 public:
  DrivePath() = default;

  // `text` in the form above; empty when it is no absolute drive path.
  static DrivePath Of(std::wstring_view text);

  bool empty() const { return text_.empty(); }
  const std::wstring& text() const { return text_; }
  const wchar_t* c_str() const { return text_.c_str(); }
  std::size_t size() const { return text_.size(); }

  // Whether it is a drive's root ("C:\").
  bool IsDriveRoot() const { return text_.size() == 3; }
  // Its drive's root ("C:\"); empty for the empty path.
  DrivePath DriveRoot() const;
  // The folder that holds it; a drive's root is its own.
  DrivePath Parent() const;
  // The entry `name` (one name, or names joined by "\\") in it.
  DrivePath Child(std::wstring_view name) const;

  // Whether `path` is this one or lies below it.
  bool Holds(const DrivePath& path) const;
  // The paths from the one below `root` down to this one, each a component
  // longer, top down; none when `root` does not hold it or is it.
  std::vector<DrivePath> ComponentsBelow(const DrivePath& root) const;

  // The same path, whatever the case of its names.
  bool operator==(const DrivePath& other) const;

 private:
  explicit DrivePath(std::wstring text) : text_(std::move(text)) {}
  std::wstring text_;
};
