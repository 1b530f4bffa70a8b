/*
 * Wraps Windows calls for shell folder paths, making folder trees, testing paths, the running
 * executable's path and leaf name, and reading a file's FileVersion text. The functions keep no
 * state, and failures come back as empty text, nullopt or false rather than error codes.
 */
#include "common/system/module_files.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <vector>

#include "base/file_io.h"
#include "base/user_folder_path.h"
#include "platform/file_version.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/module.h"
#include "platform/win_error.h"

std::optional<std::wstring> ShellFolderPath(int csidl) {
  wchar_t buffer[1024] = {};
  // The HRESULT of UserFolderPathW decides the result, so a failed lookup is told apart from a
  // path.
  if (FAILED(UserFolderPathW(csidl, buffer))) return std::nullopt;
  return std::wstring(buffer);
}

std::wstring CachedShellFolderPath(int csidl) { return ShellFolderPath(csidl).value_or(std::wstring()); }

bool EnsureDirectory(const std::wstring& path) {
  const DWORD error = CreateFolderTree(path);
  // A folder that already exists counts as success, just as a newly made one does.
  return error == ERROR_SUCCESS || error == ERROR_ALREADY_EXISTS;
}

bool FileExists(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return platform::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != FALSE;
}

std::wstring GetModulePath() {
  wchar_t buffer[MAX_PATH] = {};
  const DWORD length = platform::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  if (length == 0) return std::wstring();
  // A length of MAX_PATH means the name was cut short, so only MAX_PATH - 1 characters are kept as
  // text.
  return std::wstring(buffer, length < MAX_PATH ? length : MAX_PATH - 1);
}

std::wstring GetModuleLeafName() {
  const std::wstring path = GetModulePath();
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring GetFileVersionString(const std::wstring& path) {
  DWORD handle = 0;
  const DWORD size = platform::GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return std::wstring();
  std::vector<unsigned char> block(size);
  if (!platform::GetFileVersionInfoW(path.c_str(), handle, size, block.data())) return std::wstring();
  void* translation = nullptr;
  UINT translation_bytes = 0;
  if (!platform::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &translation, &translation_bytes) ||
      translation_bytes < 4) {
    return std::wstring();
  }
  const WORD* words = static_cast<const WORD*>(translation);
  // Example: words 0x0409 and 0x04B0 give 0x040904B0, formatted as "040904b0" in the sub-block
  // path.
  const unsigned long lang_cp = static_cast<unsigned long>(words[0]) * 0x10000ul + words[1];
  const std::wstring sub_block = fmt::format(L"\\StringFileInfo\\{:08x}\\FileVersion", lang_cp);
  void* value = nullptr;
  UINT chars = 0;
  if (!platform::VerQueryValueW(block.data(), sub_block.c_str(), &value, &chars) || value == nullptr) {
    return std::wstring();
  }
  // chars can count a terminating NUL, which the loop below strips.
  std::wstring text(static_cast<const wchar_t*>(value), chars);
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}
