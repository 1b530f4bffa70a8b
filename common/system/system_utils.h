// Small utilities: GUID text, URL encoding, writing a resource out to a
// file, and durations kept in the registry.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/system/held_file.h"
#include "platform/kernel_objects.h"
#include "platform/resources.h"
#include "platform/win_types.h"

// The process-wide NULL-DACL security attributes (one implementation, in the
// platform layer).
using platform::GetNullDaclSecurityAttributes;

// A new GUID as 36 upper-case characters without braces; the all-zero GUID
// when none can be made.
std::string NewGuidString();

// Letters, digits and "-._~" copied; every other byte as %XX (upper case).
std::string UrlEncode(std::string_view bytes);

// Writes a resource of the module (null: the program) to a file, making the
// file's folder. 0 when written; the Win32 error of the failing step
// otherwise, also for a resource that is missing or empty. 0 without doing
// anything for a null name, an empty path or an empty type.
DWORD ExtractResourceToFile(HMODULE module, const wchar_t* name, const std::wstring& path,
                            const std::wstring& type);

// Whether the file at `path` is the one ExtractResourceToFile writes: 0 when
// it holds exactly the resource's bytes and no link stands on its path;
// ERROR_ACCESS_DENIED for a link on the path, ERROR_INVALID_DATA for other
// bytes, else the Win32 error of the failing step (a missing resource or
// file). A library written out of the resources is checked so right before
// it is loaded: what is loaded is what was written.
DWORD CheckResourceFile(HMODULE module, const wchar_t* name, const std::wstring& path, const std::wstring& type);

// CheckResourceFile, done on a sealed copy made through a handle that holds
// the file (held_file.h): on 0 `held` holds the file and the copy whose
// bytes were found equal to the resource's, which is what the caller loads
// (and it keeps the file held until the load returned). The same codes, and
// those of the open (ERROR_SHARING_VIOLATION while another handle writes
// the file). On failure `held` holds nothing.
DWORD CheckResourceFile(HMODULE module, const wchar_t* name, const std::wstring& path, const std::wstring& type,
                        HeldFileCopy* held);

// The 7-Zip engine library "7za.dll" the program carries as its resource
// CUSTOM 103. The install writes it into the install-resources folder before
// it unpacks, every run; a diagnosis writes it there before it packs when it
// is not there yet. The mutex guards that file: whoever writes it holds it,
// and a diagnosis holds it while it packs with the library loaded, so the
// install never rewrites the file under a loaded copy.
inline constexpr unsigned kEngineLibraryResource = 103;
std::mutex& EngineLibraryFileMutex();

// A named 64-bit value under HKCU <product key>\Duration.
class RegistryDuration {
 public:
  explicit RegistryDuration(const std::wstring& name);
  // The stored value, or the default (0) when absent or the key is empty.
  std::uint64_t Get() const;

  const std::wstring& name() const { return name_; }
  const std::wstring& key() const { return key_; }

 private:
  std::wstring name_;
  std::wstring key_;
  std::uint64_t default_value_ = 0;
};
