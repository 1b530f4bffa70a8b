#include "common/system/system_utils.h"

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/hex_text.h"
#include "base/scoped_handle.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/system/module_files.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/random.h"
#include "platform/win_error.h"

std::string NewGuidString() {
  GUID guid;
  if (FAILED(platform::CoCreateGuid(&guid))) guid = GUID();
  return GuidText(guid);
}

std::string UrlEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::mutex& EngineLibraryFileMutex() {
  // Never destroyed: a detached diagnosis may hold it while the process ends.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

DWORD ExtractResourceToFile(HMODULE module, const wchar_t* name, const std::wstring& path,
                            const std::wstring& type) {
  // The program itself is the null module here, so only the name is checked.
  if (name == nullptr || path.empty() || type.empty()) return 0;
  const std::size_t slash = path.find_last_of(L"\\/");
  if (slash != std::wstring::npos) {
    const std::wstring folder = path.substr(0, slash);
    if (!folder.empty() && !platform::PathFileExistsW(folder.c_str())) EnsureDirectory(folder);
  }
  HRSRC resource = platform::FindResourceW(module, name, type.c_str());
  if (resource == nullptr) {
    const DWORD error = platform::GetLastError();
    return error != ERROR_SUCCESS ? error : ERROR_RESOURCE_NAME_NOT_FOUND;
  }
  const DWORD size = platform::SizeofResource(module, resource);
  if (size == 0) return ERROR_RESOURCE_DATA_NOT_FOUND;
  HGLOBAL loaded = platform::LoadResource(module, resource);
  if (loaded == nullptr) {
    const DWORD error = platform::GetLastError();
    return error != ERROR_SUCCESS ? error : ERROR_RESOURCE_DATA_NOT_FOUND;
  }
  const void* bytes = platform::LockResource(loaded);
  if (bytes == nullptr) {
    const DWORD error = platform::GetLastError();
    platform::FreeResource(loaded);
    return error != ERROR_SUCCESS ? error : ERROR_INVALID_HANDLE;
  }
  // A link planted at the path is replaced, never written through.
  if (const DWORD error = RemoveLinkAt(path); error != ERROR_SUCCESS) {
    platform::FreeResource(loaded);
    return error;
  }
  ScopedHandle file(platform::CreateFileW(path.c_str(), GENERIC_ALL, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD error = platform::GetLastError();
    platform::FreeResource(loaded);
    return error;
  }
  DWORD written = 0;
  const BOOL ok = platform::WriteFile(file.get(), bytes, size, &written);
  const DWORD error = ok ? ERROR_SUCCESS : platform::GetLastError();
  file.reset();
  platform::FreeResource(loaded);
  return ok ? 0 : error;
}

RegistryDuration::RegistryDuration(const std::wstring& name) : name_(name) {
  if (!name.empty()) key_ = MultiInst::Instance().ComponentRegKey(kComponentProductData) + L"\\" + L"Duration";
}

std::uint64_t RegistryDuration::Get() const {
  if (key_.empty()) return default_value_;
  return RegReadQword(HKEY_CURRENT_USER, key_, name_, default_value_);
}
