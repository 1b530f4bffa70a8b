#include "base/path_links.h"

#include <optional>

#include "base/hex_text.h"
#include "base/logger.h"
#include "base/windows_path.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

bool IsLink(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The path in the form the walk compares: lexically normal ("\\", no "."
// or ".."), without a "\\?\" prefix or trailing separators (a drive root
// keeps its own). Empty when it is no absolute drive path.
std::wstring WalkForm(const std::wstring& path) {
  std::wstring p = NormalizeDevicePath(LexicallyNormalPath(path));
  if (p.size() < 3 || !IsDriveLetter(p[0]) || p[1] != L':' || p[2] != L'\\') return std::wstring();
  while (p.size() > 3 && p.back() == L'\\') p.pop_back();
  return p;
}

// Whether `root` (walk form) holds `path` (walk form): equal, or a prefix
// that ends where a component ends.
bool Holds(const std::wstring& root, const std::wstring& path) {
  if (root.size() > path.size()) return false;
  if (!platform::EqualsNoCase(std::wstring_view(path).substr(0, root.size()), root)) return false;
  return root.size() == path.size() || root.back() == L'\\' || path[root.size()] == L'\\';
}

std::vector<std::wstring> KnownRoots() {
  std::vector<std::wstring> roots;
  auto add = [&roots](const std::optional<std::wstring>& folder) {
    if (!folder) return;
    std::wstring form = WalkForm(*folder);
    if (!form.empty()) roots.push_back(std::move(form));
  };
  wchar_t temp[MAX_PATH] = {};
  const DWORD n = platform::GetTempPathW(MAX_PATH, temp);
  if (n > 0 && n < MAX_PATH) add(std::wstring(temp, n));
  for (int csidl : {CSIDL_LOCAL_APPDATA, CSIDL_APPDATA, CSIDL_DESKTOPDIRECTORY, CSIDL_COMMON_DESKTOPDIRECTORY,
                    CSIDL_STARTMENU, CSIDL_COMMON_STARTMENU}) {
    add(platform::KnownFolderPath(csidl));
  }
  if (auto profile = platform::KnownFolderPath(CSIDL_PROFILE)) add(*profile + L"\\Downloads");
  return roots;
}

// The components of `path` (walk form) below its trusted root, each as the
// whole path up to it, top down; false when the path has no trusted root.
bool ComponentsBelowRoot(const std::wstring& path, std::vector<std::wstring>* components) {
  const std::wstring form = WalkForm(path);
  if (form.empty()) return false;
  std::wstring root = TrustedRootOf(form);
  std::size_t i = root.size();
  while (i < form.size()) {
    if (form[i] == L'\\') ++i;
    const std::size_t end = form.find(L'\\', i);
    components->push_back(form.substr(0, end));
    if (end == std::wstring::npos) break;
    i = end;
  }
  return true;
}

// Whether nothing is at `path` (its lookup says "not found").
bool Missing(DWORD attributes) {
  if (attributes != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = platform::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

DWORD LastErrorOr(DWORD fallback) {
  const DWORD e = platform::GetLastError();
  return e != ERROR_SUCCESS ? e : fallback;
}

}  // namespace

std::wstring TrustedRootOf(const std::wstring& path) {
  const std::wstring form = WalkForm(path);
  if (form.empty()) return std::wstring();
  std::wstring best = form.substr(0, 3);
  for (const std::wstring& root : KnownRoots()) {
    if (root.size() > best.size() && Holds(root, form)) best = root;
  }
  return best;
}

bool HasLinkOnPath(const std::wstring& path) {
  std::vector<std::wstring> components;
  if (!ComponentsBelowRoot(path, &components)) return true;
  for (const std::wstring& component : components) {
    const DWORD attributes = platform::GetFileAttributesW(component.c_str());
    if (IsLink(attributes)) return true;
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  }
  return false;
}

DWORD ClearLinksOnPath(const std::wstring& path, std::vector<std::wstring>* replaced) {
  std::vector<std::wstring> components;
  if (!ComponentsBelowRoot(path, &components)) return ERROR_BAD_PATHNAME;
  for (std::size_t k = 0; k < components.size(); ++k) {
    const std::wstring& component = components[k];
    const DWORD attributes = platform::GetFileAttributesW(component.c_str());
    if (Missing(attributes)) return ERROR_SUCCESS;
    if (!IsLink(attributes)) continue;
    // Removed as the link it is: a link to a file (or to nothing) goes as a
    // file, a link to a folder as a folder; neither enters the target.
    if (!platform::DeleteFileW(component.c_str()) && !platform::RemoveDirectoryW(component.c_str())) {
      const DWORD error = LastErrorOr(ERROR_ACCESS_DENIED);
      LOG("a link stands at {} and cannot be removed, error {}", WideToUtf8(component), error);
      return error;
    }
    if (replaced != nullptr) replaced->push_back(component);
    const bool last = k + 1 == components.size();
    if (last) {
      LOG("a link stood at {}: removed", WideToUtf8(component));
      return ERROR_SUCCESS;
    }
    // What lay below was the link's: the folders the path names down to its
    // last component are made anew, as the caller found them before.
    for (std::size_t j = k; j + 1 < components.size(); ++j) {
      if (!platform::CreateDirectoryW(components[j].c_str(), nullptr)) {
        const DWORD error = LastErrorOr(ERROR_ACCESS_DENIED);
        LOG("a link stood at {}: removed, but no folder can be made at {}, error {}", WideToUtf8(component),
            WideToUtf8(components[j]), error);
        return error;
      }
    }
    LOG("a link stood at {}: removed, a folder made in its place", WideToUtf8(component));
    return ERROR_SUCCESS;
  }
  return ERROR_SUCCESS;
}

DWORD ClearLinksForDatabase(const std::wstring& path) {
  for (const wchar_t* suffix : {L"", L"-wal", L"-shm", L"-journal"}) {
    if (const DWORD error = ClearLinksOnPath(path + suffix); error != ERROR_SUCCESS) return error;
  }
  return ERROR_SUCCESS;
}
