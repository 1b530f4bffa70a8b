// A ZIP archive held in memory, as the window kit keeps the skin: entries are found
// by name without regard to case ('\' and '/' both separate).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/win_types.h"

namespace platform {

class SkinZip {
 public:
  // Reads every entry of the archive. Fails (nullptr, `error` set) on no data
  // (ERROR_RESOURCE_DATA_NOT_FOUND) or data that is not a readable ZIP
  // (ERROR_BAD_FORMAT).
  static std::unique_ptr<SkinZip> Open(const void* data, std::size_t size, DWORD* error = nullptr);

  std::size_t Count() const { return entries_.size(); }
  // Index of the entry in name order, or -1.
  int FindItem(const std::wstring& name) const;
  bool Has(const std::wstring& name) const { return FindItem(name) >= 0; }
  // The bytes of an entry, or nullptr.
  const std::string* Read(const std::wstring& name) const;
  // Writes an entry to a file at a Windows path of the machine; false with
  // the last error set when the entry is missing or the file cannot be
  // written.
  bool UnzipItem(const std::wstring& name, const std::wstring& windows_path) const;

 private:
  struct Entry {
    std::wstring name;
    std::string bytes;
  };
  std::map<std::wstring, Entry> entries_;  // by folded name
};

// The folded form of an entry name: lower case, '/' separators, no leading '/'.
std::wstring FoldEntryName(const std::wstring& name);

}  // namespace platform
