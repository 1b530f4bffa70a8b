#include "base/windows_path.h"

#include <vector>

bool IsPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring AppendPath(const std::wstring& path, const std::wstring& name) {
  const bool name_has_root_name = name.size() >= 2 && name[1] == L':';
  if (name_has_root_name || path.empty()) return name;
  if (!name.empty() && IsPathSeparator(name[0])) {
    const bool path_has_root_name = path.size() >= 2 && path[1] == L':';
    return (path_has_root_name ? path.substr(0, 2) : std::wstring()) + name;
  }
  const bool bare_root_name = path.size() == 2 && path[1] == L':';
  if (IsPathSeparator(path.back()) || bare_root_name) return path + name;
  return path + L"\\" + name;
}

std::wstring PathParent(const std::wstring& path) {
  std::size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return std::wstring();
  while (slash > 0 && IsPathSeparator(path[slash - 1])) --slash;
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
  const bool root_dir = !path.empty() && path[0] == L'\\';
  std::vector<std::wstring> parts;
  bool trailing = false;
  std::size_t pos = 0;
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
  if (trailing && !parts.empty() && parts.back() != L"..") out += L'\\';
  if (out.empty()) out = L".";
  return out;
}

std::wstring NormalizeDevicePath(const std::wstring& path) {
  if (path.empty()) return path;
  std::wstring normal = LexicallyNormalPath(path);
  if (normal.size() > 4 && normal[0] == L'\\' && normal[1] == L'\\' && (normal[2] == L'?' || normal[2] == L'.') &&
      normal[3] == L'\\') {
    normal = normal.substr(4);
  }
  return normal;
}
