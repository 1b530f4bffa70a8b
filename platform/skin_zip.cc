/*
 * Loads a whole ZIP archive from memory into a map from folded entry name to bytes, so later
 * lookups never touch the archive. Open does all the reading with libarchive. FindItem, Read and
 * UnzipItem fold the requested name the way the stored ones were folded, which is what makes
 * lookups ignore case and slash kind.
 */
#include "platform/skin_zip.h"

#include <archive.h>
#include <archive_entry.h>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {

std::wstring FoldEntryName(const std::wstring& name) {
  // For example, "\Skin\Main.XML" becomes "skin/main.xml"; only leading slashes are removed, and
  // inner doubled ones stay.
  std::wstring out = ToLowerWide(name);
  for (auto& c : out) {
    if (c == L'\\') c = L'/';
  }
  while (!out.empty() && out.front() == L'/') out.erase(out.begin());
  return out;
}

std::unique_ptr<SkinZip> SkinZip::Open(const void* data, std::size_t size, DWORD* error) {
  auto fail = [&](DWORD code) {
    if (error != nullptr) *error = code;
    SetLastError(code);
    return nullptr;
  };
  if (data == nullptr || size == 0) return fail(ERROR_RESOURCE_DATA_NOT_FOUND);
  struct archive* a = archive_read_new();
  if (a == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
  archive_read_support_format_zip(a);
  auto zip = std::unique_ptr<SkinZip>(new SkinZip());
  bool ok = archive_read_open_memory(a, data, size) == ARCHIVE_OK;
  struct archive_entry* entry = nullptr;
  while (ok) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      ok = false;
      break;
    }
    // Folders and other non-regular entries are skipped, as is an entry with no readable name; a
    // header read with ARCHIVE_WARN still counts as good.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* path = archive_entry_pathname_utf8(entry);
    if (path == nullptr) path = archive_entry_pathname(entry);
    if (path == nullptr) continue;
    Entry e;
    e.name = Utf8ToWide(path);
    char buf[16384];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof(buf));
      // A data error in any entry fails the whole Open with ERROR_BAD_FORMAT, and the partly
      // filled map is dropped with zip.
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      e.bytes.append(buf, static_cast<std::size_t>(n));
    }
    std::wstring key = FoldEntryName(e.name);
    // Two entries that fold to the same name keep only the later one.
    zip->entries_[key] = std::move(e);
  }
  archive_read_free(a);
  if (!ok) return fail(ERROR_BAD_FORMAT);
  if (error != nullptr) *error = ERROR_SUCCESS;
  return zip;
}

int SkinZip::FindItem(const std::wstring& name) const {
  auto it = entries_.find(FoldEntryName(name));
  if (it == entries_.end()) return -1;
  // The index is the entry's rank among the folded names: with "a.png" and "b.xml",
  // FindItem("B.XML") is 1. std::distance walks the map, so this is linear in the count.
  return static_cast<int>(std::distance(entries_.begin(), it));
}

const std::string* SkinZip::Read(const std::wstring& name) const {
  auto it = entries_.find(FoldEntryName(name));
  return it == entries_.end() ? nullptr : &it->second.bytes;
}

bool SkinZip::UnzipItem(const std::wstring& name, const std::wstring& windows_path) const {
  const std::string* bytes = Read(name);
  if (bytes == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  // Through the file calls: the folder's permissions apply and a new file
  // is its maker's.
  HANDLE h = CreateFileW(windows_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(h, bytes->data(), static_cast<DWORD>(bytes->size()), &written, nullptr) != FALSE;
  // The error is read before CloseHandle so that closing cannot replace it.
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok) {
    SetLastError(error);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace platform
