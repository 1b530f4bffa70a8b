/*
 * Turns icon files of the machine into opaque handles and maps each handle back to its Windows
 * path. LoadImageW resolves the path, reads the whole file and checks its header and directory
 * before it issues a handle. DestroyIcon and IconFilePath use the same process-wide table, whose
 * one mutex guards the issuer and both maps.
 */
#include "platform/images.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/opaque_handles.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// With LR_SHARED a handle sits in both maps; `shared` is keyed by the lower-cased path, so
// spellings that differ only in case get one handle.
struct IconTable {
  std::mutex mu;
  OpaqueHandles handles{0x7A000000};
  std::map<const void*, std::wstring> files;  // live icons
  std::map<std::wstring, HICON> shared;       // folded path -> shared icon
};

IconTable& Icons() {
  static IconTable* table = new IconTable();
  return *table;
}

// Little-endian read of `bytes` bytes at `at`: 0x34 0x12 with bytes = 2 gives 0x1234. The caller
// keeps them within the string.
std::uint32_t Le(const std::string& b, size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// An icon file: reserved 0, type 1, at least one 16-byte directory entry,
// every image inside the file.
bool IsIconFile(const std::string& b) {
  if (b.size() < 6 || Le(b, 0, 2) != 0 || Le(b, 2, 2) != 1) return false;
  const std::uint32_t count = Le(b, 4, 2);
  if (count == 0 || b.size() < 6 + 16ull * count) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const size_t entry = 6 + 16ull * i;
    const std::uint64_t size = Le(b, entry + 8, 4);
    const std::uint64_t offset = Le(b, entry + 12, 4);
    // The 64-bit sums cannot wrap; an image must start past the directory and end inside the file.
    if (size == 0 || offset < 6 + 16ull * count || offset + size > b.size()) return false;
  }
  return true;
}

}  // namespace

HANDLE LoadImageW(HINSTANCE, const wchar_t* name, UINT type, int, int, UINT flags) {
  // Values below 0x10000 are integer resource identifiers, not string pointers, and are refused
  // before being read as text.
  if (type != IMAGE_ICON || (flags & LR_LOADFROMFILE) == 0 || name == nullptr ||
      reinterpret_cast<std::uintptr_t>(name) < 0x10000) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const std::wstring path(name);
  DWORD err = ERROR_SUCCESS;
  auto host = HostPath(path, &err);
  if (!host) {
    SetLastError(err);
    return nullptr;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*host, ec)) {
    SetLastError(std::filesystem::is_directory(host->parent_path(), ec) ? ERROR_FILE_NOT_FOUND
                                                                         : ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  std::ifstream in(*host, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (!in || !IsIconFile(bytes.str())) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  IconTable& table = Icons();
  std::lock_guard<std::mutex> lock(table.mu);
  const std::wstring folded = ToLowerWide(path);
  if ((flags & LR_SHARED) != 0) {
    auto it = table.shared.find(folded);
    if (it != table.shared.end()) return it->second;
  }
  HICON icon = table.handles.Issue();
  table.files[icon] = path;
  if ((flags & LR_SHARED) != 0) table.shared[folded] = icon;
  return icon;
}

BOOL DestroyIcon(HICON icon) {
  IconTable& table = Icons();
  std::lock_guard<std::mutex> lock(table.mu);
  // Shared handles are found by a linear scan and reported destroyed while they stay issued and
  // mapped.
  for (const auto& [path, shared] : table.shared) {
    if (shared == icon) return TRUE;  // shared icons live as long as the process
  }
  if (!table.handles.Release(icon)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  table.files.erase(icon);
  return TRUE;
}

std::wstring IconFilePath(HICON icon) {
  IconTable& table = Icons();
  std::lock_guard<std::mutex> lock(table.mu);
  auto it = table.files.find(icon);
  return it == table.files.end() ? std::wstring() : it->second;
}

}  // namespace platform
