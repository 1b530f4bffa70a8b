/*
 * Keeps the SDK's files and text in order: folder helpers build paths under the person's roaming
 * application data, UTF-8 checks either keep text or convert it from the ANSI code page, and the
 * two settings paths are computed once per process from the configured app key. IniCache remembers
 * every value read or set under one mutex and writes all of them back together. NextLogId uses it
 * to read, increment and save a per-executable counter.
 */
#include "report/utils/utils.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/user_folder_path.h"
#include "platform/files.h"
#include "platform/ini_files.h"
#include "platform/known_folders.h"
#include "platform/module.h"
#include "platform/text.h"
#include "report/lumvar_config.h"
#include "report/lumvar_request.h"
#include "report/utils/ini_cache.h"
#include "report/utils/log/lumvar_log.h"
#include "report/utils/utf8_text.h"

namespace utils {
namespace {

// A missing path gives INVALID_FILE_ATTRIBUTES, so it counts as not a directory.
bool IsDirectory(const std::wstring& folder) {
  DWORD attributes = platform::GetFileAttributesW(folder.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Returns empty when there is no app key or no application data folder. For a folder "…\Roaming"
// and key "abc" it returns "…\Roaming\<sub_folder>abc.ini" and tries to create its parent folder,
// whose result is not checked.
std::wstring MakeIniPath(const wchar_t* sub_folder) {
  std::wstring key = platform::Utf8ToWide(lumvar::StoredConfig().app_key);
  if (key.empty()) return {};
  std::wstring folder = AppDataFolder();
  if (folder.empty()) return {};  // no application data of the person's for this run
  AddTrailingBackslash(folder);
  folder += sub_folder;
  std::wstring path = folder + key + L".ini";
  CreateParentFolder(path);
  return path;
}

}  // namespace

// Slashes become backslashes, then each doubled backslash is cut one at a time, so "a//b\\\c" ends
// as "a\b\c".
void NormalizeSeparators(std::wstring& path) {
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  std::size_t pos;
  while ((pos = path.find(L"\\\\")) != std::wstring::npos) path.erase(pos, 1);
}

// An empty path becomes a single backslash.
void AddTrailingBackslash(std::wstring& path) {
  if (path.empty() || path.back() != L'\\') path.push_back(L'\\');
}

// The path is taken by value, so the caller's string is left unchanged.
bool CreateFolderTree(std::wstring path) {
  // A network path that starts with two backslashes is refused before the
  // separators are folded.
  if (path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/')) {
    return false;
  }
  NormalizeSeparators(path);
  // Made as the installer makes its folders: a link on the way is replaced.
  return ::CreateFolderTree(path) == ERROR_SUCCESS;
}

// A bare file name with no backslash gives an empty folder path.
bool CreateParentFolder(std::wstring path) {
  NormalizeSeparators(path);
  auto cut = path.find_last_of(L'\\');
  return CreateFolderTree(cut == std::wstring::npos ? std::wstring() : path.substr(0, cut));
}

// With CSIDL_FLAG_CREATE the shell is asked to make the folder. Any other result than S_OK gives
// an empty string, which callers treat as no folder.
std::wstring AppDataFolder() {
  wchar_t buffer[MAX_PATH] = {};
  if (UserFolderPathW(CSIDL_APPDATA | CSIDL_FLAG_CREATE, buffer) != S_OK) return {};
  std::wstring folder = buffer;
  if (!folder.empty() && !IsDirectory(folder)) CreateFolderTree(folder);
  return folder;
}

// The name follows the last backslash or slash; a path with neither is returned whole.
std::wstring ExeFileName() {
  std::wstring exe = platform::OwnImagePath();
  auto cut = exe.find_last_of(L"\\/");
  return cut == std::wstring::npos ? exe : exe.substr(cut + 1);
}

// Lead bytes C0–DF, E0–EF and F0–F4 need 1, 2 or 3 continuation bytes in 80–BF. E0, ED, F0 and F4
// narrow the second byte (A0–BF, 80–9F, 90–BF, 80–8F). cont checks bounds, so a cut sequence
// fails. For example, E2 82 AC passes and moves i by 3.
bool IsValidUtf8(const std::string& bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < n && s[k] >= lo && s[k] <= hi;
  };
  while (i < n) {
    unsigned c = s[i];
    if (c <= 0x7F) {
      i += 1;
    } else if (c >= 0xC0 && c <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

Utf8Text& Utf8Text::operator=(const std::string& bytes) {
  if (!IsValidUtf8(bytes)) throw std::invalid_argument("Invalid UTF-8 string\n");
  std::size_t count = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // The length is taken from the lead byte alone, which is only sound because validation ran
    // first: "aé€" is 1+2+3 bytes and gives 3.
    i += (c & 0xF8) == 0xF0 ? 4 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xE0) == 0xC0 ? 2 : 1;
    ++count;
  }
  // The members are assigned only after validation, so a throw leaves the old bytes and length in
  // place.
  bytes_ = bytes;
  length_ = count;
  return *this;
}

std::string EnsureUtf8(const std::string& text) {
  if (text.empty()) return text;
  try {
    Utf8Text t;
    t = text;
    // Valid, non-empty text comes back unchanged; an invalid_argument throw falls through to the
    // conversion.
    if (t.length() > 0) return text;
  } catch (const std::invalid_argument&) {
  }
  // The conversion output is as long as it needs to be (a byte of the code
  // page can take three UTF-8 bytes); only the text before a NUL counts.
  std::string ansi = text.substr(0, std::strlen(text.c_str()));
  // The bytes are read in the system ANSI code page (CP_ACP) and then re-encoded as UTF-8.
  std::string converted = platform::WideToUtf8(platform::MultiByteToWide(ansi, CP_ACP));
  converted = converted.substr(0, std::strlen(converted.c_str()));
  // An empty or still invalid conversion gives the fixed text below rather than the input.
  if (!converted.empty() && IsValidUtf8(converted)) return converted;
  return "Invalid UTF-8 String";
}

void MergeParams(std::map<std::string, std::string>& target, const std::map<std::string, std::string>& source,
                 bool ensure_utf8) {
  // Keys in source overwrite the same keys in target; other keys in target stay.
  for (const auto& [k, v] : source) target[k] = ensure_utf8 ? EnsureUtf8(v) : v;
}

std::wstring Utf8ToWide(const char* text, int length) {
  if (text == nullptr) return {};
  // A negative length reads up to the first NUL; otherwise exactly length bytes are taken,
  // including any NULs.
  return platform::Utf8ToWide(length < 0 ? std::string_view(text) : std::string_view(text, length));
}

std::string WideToUtf8(const wchar_t* text, int length) {
  if (text == nullptr) return {};
  return platform::WideToUtf8(length < 0 ? std::wstring_view(text) : std::wstring_view(text, length));
}

std::wstring LumvarIniPath() {
  static std::once_flag once;
  static std::wstring path;
  // call_once keeps the computation thread-safe and makes it run once, so an empty result (no app
  // key yet) stays empty for the rest of the process.
  std::call_once(once, [] { path = MakeIniPath(L"Morvane\\LumvarConfig\\"); });
  return path;
}

std::wstring VfIniPath() {
  static std::once_flag once;
  static std::wstring path;
  std::call_once(once, [] { path = MakeIniPath(L"Morvane\\VfConfig\\"); });
  return path;
}

IniCache& IniCache::Instance() {
  static IniCache cache;
  return cache;
}

// The first read of a key fixes its value. Later reads return the cached value, ignoring a
// different default and changes to the file. An empty file name caches the default without
// touching disk.
std::wstring IniCache::Read(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                            const std::wstring& default_value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = values_[file][section];
  if (auto it = slot.find(key); it != slot.end()) return it->second;
  std::wstring value = default_value;
  if (!file.empty()) {
    wchar_t buffer[259] = {};
    // Values longer than the 259-character buffer come back truncated.
    platform::GetPrivateProfileStringW(section.c_str(), key.c_str(), default_value.c_str(), buffer, 259, file.c_str());
    value = buffer;
  }
  // The default is cached too, so Write later saves it to the file.
  slot[key] = value;
  return value;
}

void IniCache::Set(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                   const std::wstring& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[file][section][key] = value;
}

// Every cached entry is written, including defaults that were only read. The mutex is held for all
// the disk writes. If ClearLinksOnPath fails, the remaining sections of that file are skipped and
// the loop goes on to the next file.
void IniCache::Write() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [file, sections] : values_) {
    if (file.empty()) continue;
    for (const auto& [section, keys] : sections) {
      // Never written through a link on the file's way.
      if (ClearLinksOnPath(file) != ERROR_SUCCESS) break;
      for (const auto& [key, value] : keys) {
        platform::WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(), file.c_str());
      }
    }
  }
}

std::wstring NextLogId() {
  std::wstring file = LumvarIniPath();
  std::wstring section = ExeFileName();
  std::wstring current = IniCache::Instance().Read(file, section, L"logid", L"0");
  long long n = 0;
  try {
    // Unparseable text falls back to 0, so the next id is "1". A leading number is kept as it is,
    // so "41x" gives "42".
    n = std::stoll(platform::WideToUtf8(current));
  } catch (const std::exception&) {
    n = 0;
  }
  std::wstring next = platform::Utf8ToWide(std::to_string(n + 1));
  IniCache::Instance().Set(file, section, L"logid", next);
  // Each call writes the whole cache back, not only the counter.
  IniCache::Instance().Write();
  return next;
}

std::wstring SeqTimeStamp() { return IniCache::Instance().Read(VfIniPath(), L"seq_time", L"timestamp", L"0"); }

void LogRequest(const char* status, const std::shared_ptr<LumvarRequest>& request) {
  // The early return skips building the parameters while logging is off. A missing log_id or
  // event_time parameter logs as empty.
  if (!Lumvar::LogEnabled() || !request) return;
  auto param = [&](const char* key) {
    auto it = request->params.find(key);
    return it == request->params.end() ? std::string() : it->second;
  };
  LUMVAR_LOG(1, fmt::format("{}, event_code={}, log_id={}, event_time={}, report_count={}", status,
                            request->event_code, param("log_id"), param("event_time"),
                            request->report_count.load()));
}

}  // namespace utils
