#include "common/system/system_utils.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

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

namespace {

// A module's resource, loaded for as long as this lives.
class ResourceBytes {
 public:
  ResourceBytes(HMODULE module, const wchar_t* name, const std::wstring& type) {
    HRSRC resource = platform::FindResourceW(module, name, type.c_str());
    if (resource == nullptr) {
      error_ = Failed(ERROR_RESOURCE_NAME_NOT_FOUND);
      return;
    }
    const DWORD size = platform::SizeofResource(module, resource);
    if (size == 0) {
      error_ = ERROR_RESOURCE_DATA_NOT_FOUND;
      return;
    }
    loaded_ = platform::LoadResource(module, resource);
    if (loaded_ == nullptr) {
      error_ = Failed(ERROR_RESOURCE_DATA_NOT_FOUND);
      return;
    }
    const void* bytes = platform::LockResource(loaded_);
    if (bytes == nullptr) {
      error_ = Failed(ERROR_INVALID_HANDLE);
      return;
    }
    bytes_ = std::string_view(static_cast<const char*>(bytes), size);
  }
  ~ResourceBytes() {
    if (loaded_ != nullptr) platform::FreeResource(loaded_);
  }
  ResourceBytes(const ResourceBytes&) = delete;
  ResourceBytes& operator=(const ResourceBytes&) = delete;

  // 0 when the bytes are there, else the Win32 error of the failing step.
  DWORD error() const { return error_; }
  std::string_view bytes() const { return bytes_; }

 private:
  static DWORD Failed(DWORD fallback) {
    const DWORD error = platform::GetLastError();
    return error != ERROR_SUCCESS ? error : fallback;
  }

  HGLOBAL loaded_ = nullptr;
  DWORD error_ = 0;
  std::string_view bytes_;
};

}  // namespace

DWORD ExtractResourceToFile(HMODULE module, const wchar_t* name, const std::wstring& path,
                            const std::wstring& type) {
  // The program itself is the null module here, so only the name is checked.
  if (name == nullptr || path.empty() || type.empty()) return 0;
  const std::size_t slash = path.find_last_of(L"\\/");
  if (slash != std::wstring::npos) {
    const std::wstring folder = path.substr(0, slash);
    if (!folder.empty()) EnsureDirectory(folder);
  }
  const ResourceBytes resource(module, name, type);
  if (resource.error() != 0) return resource.error();
  // A link planted on the way is replaced, never written through; the
  // folders on the way are held while the file is made. What stood at the
  // name goes first, so that a file sharing its bytes with another name (a
  // hard link) keeps them: the new file is one of its own, and a link that
  // comes at the name meanwhile is not followed.
  PathHold way = HoldPath(path);
  if (!way.ok()) return way.error();
  ScopedHandle file;
  for (int attempt = 0; attempt < 4 && !file; ++attempt) {
    if (!platform::DeleteFileW(path.c_str()) && platform::GetLastError() != ERROR_FILE_NOT_FOUND) {
      return platform::GetLastError();
    }
    file.reset(platform::CreateFileW(path.c_str(), GENERIC_ALL, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file && platform::GetLastError() != ERROR_FILE_EXISTS) return platform::GetLastError();
  }
  if (!file) return ERROR_FILE_EXISTS;
  DWORD written = 0;
  const std::string_view bytes = resource.bytes();
  if (!platform::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written)) {
    return platform::GetLastError();
  }
  return 0;
}

DWORD CheckResourceFile(HMODULE module, const wchar_t* name, const std::wstring& path, const std::wstring& type,
                        HeldFileCopy* held) {
  held->Reset();
  if (name == nullptr || path.empty() || type.empty()) return ERROR_INVALID_PARAMETER;
  if (HasLinkOnPath(path)) return ERROR_ACCESS_DENIED;
  const ResourceBytes resource(module, name, type);
  if (resource.error() != 0) return resource.error();
  if (const DWORD error = held->Open(path); error != ERROR_SUCCESS) return error;
  std::string bytes;
  DWORD error = held->ReadAll(&bytes);
  // A link made while the file was opened: what the handle holds may lie
  // elsewhere; the file is checked again on a later call.
  if (error == ERROR_SUCCESS && HasLinkOnPath(path)) error = ERROR_ACCESS_DENIED;
  if (error == ERROR_SUCCESS && bytes != resource.bytes()) error = ERROR_INVALID_DATA;
  if (error != ERROR_SUCCESS) held->Reset();
  return error;
}

DWORD CheckResourceFile(HMODULE module, const wchar_t* name, const std::wstring& path, const std::wstring& type) {
  HeldFileCopy held;
  return CheckResourceFile(module, name, path, type, &held);
}

RegistryDuration::RegistryDuration(const std::wstring& name) : name_(name) {
  if (!name.empty()) key_ = MultiInst::Instance().ComponentRegKey(kComponentProductData) + L"\\" + L"Duration";
}

std::uint64_t RegistryDuration::Get() const {
  if (key_.empty()) return default_value_;
  return RegReadQword(HKEY_CURRENT_USER, key_, name_, default_value_);
}
