// Profile ("ini") files as the platform layer reads and writes them: the
// input is the file. Every section and key listed is read, as text and as a
// number; then a key is written and must read back.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "platform/ini_files.h"

namespace {

constexpr wchar_t kFile[] = L"C:\\fuzz.ini";

// The terminated names of a list answer.
std::vector<std::wstring> Names(const wchar_t* section) {
  std::vector<wchar_t> buffer(4096);
  DWORD n = platform::GetPrivateProfileStringW(section, nullptr, L"", buffer.data(),
                                               static_cast<DWORD>(buffer.size()), kFile);
  if (n > buffer.size()) __builtin_trap();
  std::vector<std::wstring> names;
  std::size_t i = 0;
  while (i < n) {
    std::wstring name(buffer.data() + i);
    i += name.size() + 1;
    names.push_back(name);
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Machine();
  fuzzsupport::WriteDriveC("fuzz.ini", std::string(reinterpret_cast<const char*>(data), size));
  wchar_t value[256];
  int sections = 0;
  for (const std::wstring& section : Names(nullptr)) {
    if (++sections > 16) break;
    int keys = 0;
    for (const std::wstring& key : Names(section.c_str())) {
      if (++keys > 16) break;
      DWORD n = platform::GetPrivateProfileStringW(section.c_str(), key.c_str(), L"d", value, 256, kFile);
      if (n > 255) __builtin_trap();
      (void)platform::GetPrivateProfileIntW(section.c_str(), key.c_str(), 7, kFile);
    }
  }
  if (platform::WritePrivateProfileStringW(L"fuzz", L"key", L"written value", kFile)) {
    DWORD n = platform::GetPrivateProfileStringW(L"fuzz", L"key", L"", value, 256, kFile);
    if (std::wstring(value, n) != L"written value") __builtin_trap();
  }
  return 0;
}
