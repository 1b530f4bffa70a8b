/*
 * Helpers for locating the product's files: a shell folder with a fallback, the VERSION file of a
 * folder, the install root of a module folder, and the first characters of a short text file. The
 * functions share no state. InstallRootFromModuleDir uses ScansAsFourPartVersion to recognise the
 * version folder it strips off.
 */
#include "common/env/product_paths.h"

#include <cwchar>

#include "base/hex_text.h"
#include "base/scoped_handle.h"
#include "base/windows_path.h"
#include "common/system/module_files.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/text.h"

std::wstring GetKnownFolderPath(int csidl, const std::wstring& fallback) {
  std::wstring path = CachedShellFolderPath(csidl);
  return path.empty() ? fallback : path;
}

std::wstring AppendVersionFile(const std::wstring& path) { return AppendPath(path, L"VERSION"); }

bool ScansAsFourPartVersion(const std::wstring& name) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return std::swscanf(name.c_str(), L"%u.%u.%u.%u", &a, &b, &c, &d) == 4;
}

bool IsFourPartVersion(std::wstring_view text) {
  int groups = 0;
  std::size_t digits = 0;
  // digits counts the current group. A dot is accepted only after at least one digit and only
  // while fewer than three dots were seen, so "1..2.3.4", ".1.2.3.4" and "1.2.3.4.5" all fail.
  for (const wchar_t c : text) {
    if (c >= L'0' && c <= L'9') {
      ++digits;
    } else if (c == L'.' && digits > 0 && groups < 3) {
      ++groups;
      digits = 0;
    } else {
      return false;
    }
  }
  return groups == 3 && digits > 0;
}

std::wstring InstallRootFromModuleDir(const std::wstring& folder) {
  std::wstring dir = folder;
  if (ScansAsFourPartVersion(PathLeaf(dir))) dir = PathParent(dir);
  if (platform::EqualsNoCase(PathLeaf(dir), L"Application")) {
    dir = PathParent(dir);
    while (!dir.empty() && IsPathSeparator(dir.back())) dir.pop_back();
  }
  return dir;
}

std::wstring ReadFileHead(const std::wstring& path) {
  ScopedHandle file(platform::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::wstring();
  // Enough raw bytes for 31 characters once CR LF pairs became LF.
  char raw[64] = {};
  DWORD got = 0;
  const BOOL ok = platform::ReadFile(file.get(), raw, sizeof(raw), &got);
  if (!ok) return std::wstring();
  std::string text;
  // The i + 1 < got check keeps a CR that is the last byte read, since its LF may lie beyond the
  // 64 bytes. The loop stops as soon as 31 bytes are kept.
  for (DWORD i = 0; i < got && text.size() < 31; ++i) {
    if (raw[i] == '\r' && i + 1 < got && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  const std::size_t nul = text.find('\0');
  // Everything from the first NUL on is dropped before the UTF-8 conversion.
  if (nul != std::string::npos) text.resize(nul);
  return Utf8ToWide(text);
}
