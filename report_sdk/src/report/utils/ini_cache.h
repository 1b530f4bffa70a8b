// A process-wide cache of ini values: file -> section -> key -> value. Each
// value is read from its file at most once; Write puts every cached value
// back into its file.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace utils {

class IniCache {
 public:
  static IniCache& Instance();
  std::wstring Read(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                    const std::wstring& default_value);
  void Set(const std::wstring& file, const std::wstring& section, const std::wstring& key, const std::wstring& value);
  void Write();

 private:
  std::mutex mutex_;
  std::map<std::wstring, std::map<std::wstring, std::map<std::wstring, std::wstring>>> values_;
};

}  // namespace utils
