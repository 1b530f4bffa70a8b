/*
 * Supplies the folders and name tests a Windows-style search for programs and libraries uses,
 * mapping Windows paths to host files to test existence and spelling.
 */
#include "platform/search_path.h"

#include <filesystem>

#include "platform/environment.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace platform {

std::wstring WindowsFolder() { return L"C:\\Windows"; }
std::wstring System32Folder() { return L"C:\\Windows\\System32"; }

std::wstring ApplicationFolder() {
  std::wstring own = OwnImagePath();
  // Cuts at the last separator: "C:\App\x.exe" gives "C:\App"; a path without one gives an empty
  // string.
  size_t cut = own.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : own.substr(0, cut);
}

std::vector<std::wstring> MachinePathFolders() {
  std::vector<std::wstring> folders;
  // The process's Windows PATH when one is set, else the machine's.
  std::wstring path = GetEnvironmentValue(L"PATH").value_or(
      Utf8ToWide(MachineSetting<std::string>("environment/PATH", "")));
  size_t start = 0;
  // Using <= also handles the part after the last ';': "A;;B;" yields A and B, empty parts being
  // dropped.
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(start, end - start);
    if (!folder.empty()) folders.push_back(folder);
    start = end + 1;
  }
  return folders;
}

bool HasFolderPart(std::wstring_view name) { return name.find_first_of(L"\\/:") != std::wstring_view::npos; }

bool HasExtension(std::wstring_view name) {
  size_t sep = name.find_last_of(L"\\/:");
  std::wstring_view file = sep == std::wstring_view::npos ? name : name.substr(sep + 1);
  size_t dot = file.rfind(L'.');
  // The dot needs something after it: "a.txt" counts, "a." does not, and neither does
  // "dir.d\file", since only the part after the last separator is examined.
  return dot != std::wstring_view::npos && dot + 1 < file.size();
}

std::wstring DiskSpelling(std::wstring_view windows_path) {
  if (auto host = HostPath(windows_path)) {
    std::error_code ec;
    if (std::filesystem::exists(*host, ec)) {
      if (auto spelled = WindowsPathFromHost(*host)) return *spelled;
    }
  }
  auto parsed = ParseWindowsPath(windows_path);
  // When the host entry is missing or maps back to no Windows path, the normalised form is
  // returned, or the text as given when it does not parse.
  return parsed ? parsed->ToString() : std::wstring(windows_path);
}

bool IsExistingFile(std::wstring_view windows_path) {
  DWORD error = 0;
  auto host = HostPath(windows_path, &error);
  if (!host) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(*host, ec);
}

std::optional<std::wstring> FindInFolders(const std::vector<std::wstring>& folders, std::wstring_view name) {
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    std::wstring candidate = folder;
    // A folder ending in a separator gets no second one; folders are tried in order and the first
    // regular file wins.
    if (candidate.back() != L'\\' && candidate.back() != L'/') candidate.push_back(L'\\');
    candidate += name;
    if (IsExistingFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace platform
