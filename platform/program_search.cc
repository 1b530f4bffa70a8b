// Finding the program a launch runs, as Windows finds it: an application
// name from the current folder, or the command line's first token with
// ".exe" added and searched in the program's folder, the current folder,
// System32, the Windows folders and the machine's PATH.
#include "platform/process.h"

#include <filesystem>
#include <vector>

#include "platform/module.h"
#include "platform/paths.h"
#include "platform/search_path.h"
#include "platform/win_error.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// Where a Windows path leads: a file, a folder, or the error Windows gives.
DWORD ProbeProgramFile(std::wstring_view windows_path) {
  DWORD error = 0;
  auto parsed = ParseWindowsPath(windows_path, &error);
  if (!parsed) return error ? error : ERROR_INVALID_NAME;
  auto host = HostPath(windows_path, &error);
  if (!host) return error ? error : ERROR_PATH_NOT_FOUND;
  std::error_code ec;
  auto st = fs::status(*host, ec);
  if (st.type() == fs::file_type::regular) return ERROR_SUCCESS;
  if (st.type() == fs::file_type::directory) return ERROR_ACCESS_DENIED;
  if (!fs::is_directory(host->parent_path(), ec)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

// `search`: a name from a command line (".exe" added, searched when it has no
// folder); otherwise an application name, taken from the current folder.
std::optional<std::wstring> ResolveName(std::wstring name, bool search, DWORD* error) {
  const bool add_exe = search;
  if (name.empty()) {
    *error = ERROR_FILE_NOT_FOUND;
    return std::nullopt;
  }
  if (add_exe && !HasExtension(name)) {
    if (name.back() == L'.') {
      name.pop_back();
    } else {
      name += L".exe";
    }
  }
  if (!search && !HasFolderPart(name)) {
    std::wstring cwd = GetCurrentDirectoryW();
    if (!cwd.empty() && cwd.back() != L'\\') cwd.push_back(L'\\');
    name = cwd + name;
  }
  if (HasFolderPart(name)) {
    DWORD code = ProbeProgramFile(name);
    if (code != ERROR_SUCCESS) {
      *error = code;
      return std::nullopt;
    }
    return DiskSpelling(name);
  }
  std::vector<std::wstring> folders{ApplicationFolder(), GetCurrentDirectoryW(), System32Folder(),
                                    WindowsFolder() + L"\\System", WindowsFolder()};
  for (auto& f : MachinePathFolders()) folders.push_back(f);
  if (auto found = FindInFolders(folders, name)) return DiskSpelling(*found);
  *error = ERROR_FILE_NOT_FOUND;
  return std::nullopt;
}

}  // namespace

std::optional<std::wstring> FindProgram(const wchar_t* application_name, const wchar_t* command_line, DWORD* error) {
  DWORD dummy = 0;
  if (error == nullptr) error = &dummy;
  if (application_name != nullptr && *application_name != L'\0') {
    return ResolveName(application_name, /*search=*/false, error);
  }
  if (command_line == nullptr || *command_line == L'\0') {
    *error = ERROR_INVALID_PARAMETER;
    return std::nullopt;
  }
  std::wstring_view line(command_line);
  if (line[0] == L'"') {
    size_t close = line.find(L'"', 1);
    return ResolveName(std::wstring(line.substr(1, close == std::wstring_view::npos ? line.npos : close - 1)), true,
                       error);
  }
  // An unquoted name with blanks: try the text up to each blank in turn.
  std::optional<DWORD> first_error;
  size_t pos = 0;
  for (;;) {
    size_t blank = line.find_first_of(L" \t", pos);
    std::wstring candidate(line.substr(0, blank));
    DWORD e = 0;
    if (auto found = ResolveName(candidate, true, &e)) return found;
    if (!first_error) first_error = e;
    if (blank == std::wstring_view::npos) break;
    pos = line.find_first_not_of(L" \t", blank);
    if (pos == std::wstring_view::npos) break;
  }
  *error = *first_error;
  return std::nullopt;
}

}  // namespace platform
