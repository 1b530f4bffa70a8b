/*
 * Finds running processes by executable name, and gives the folder and base name of the running
 * module. ForEachProcess takes a new snapshot on each call, so results show the processes of that
 * moment; a visitor that returns false ends the walk early.
 */
#include "common/process/process_utils.h"

#include "base/scoped_handle.h"
#include "common/system/module_files.h"
#include "platform/handles.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/toolhelp.h"
#include "platform/win_error.h"

namespace {

// Walks the process snapshot; stops when `visit` returns false.
template <typename Visit>
void ForEachProcess(Visit visit) {
  ScopedHandle snapshot(platform::CreateToolhelp32Snapshot(platform::TH32CS_SNAPPROCESS, 0));
  // Without a snapshot nothing is visited, so callers return an empty list or 0.
  if (!snapshot) return;
  platform::PROCESSENTRY32W entry;
  for (BOOL ok = platform::Process32FirstW(snapshot.get(), &entry); ok;
       ok = platform::Process32NextW(snapshot.get(), &entry)) {
    if (!visit(entry)) break;
  }
}

}  // namespace

std::vector<HANDLE> OpenProcessesByName(const std::wstring& exe_name) {
  std::vector<HANDLE> handles;
  // An empty name matches no process and takes no snapshot.
  if (exe_name.empty()) return handles;
  ForEachProcess([&](const platform::PROCESSENTRY32W& entry) {
    if (platform::EqualsNoCase(entry.szExeFile, exe_name)) {
      HANDLE process = platform::OpenProcess(platform::PROCESS_ALL_ACCESS, FALSE, entry.th32ProcessID);
      if (process != nullptr) handles.push_back(process);
    }
    // The walk goes on after a match so that every process of that name is collected.
    return true;
  });
  return handles;
}

DWORD FindProcessByName(const std::wstring& exe_name) {
  DWORD found = 0;
  if (exe_name.empty()) return 0;
  ForEachProcess([&](const platform::PROCESSENTRY32W& entry) {
    if (platform::EqualsNoCase(entry.szExeFile, exe_name)) {
      found = entry.th32ProcessID;
      // The first match in snapshot order wins.
      return false;
    }
    return true;
  });
  return found;
}

std::wstring GetModuleDirectory() {
  HMODULE module = nullptr;
  if (!platform::GetModuleHandleExW(
          platform::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | platform::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<const wchar_t*>(&GetModuleDirectory), &module)) {
    return std::wstring();
  }
  wchar_t buffer[MAX_PATH] = {};
  const DWORD length = platform::GetModuleFileNameW(module, buffer, MAX_PATH);
  if (length == 0) return std::wstring();
  // A truncated name comes back as MAX_PATH (260); only the first 259 characters are kept.
  std::wstring path(buffer, length < MAX_PATH ? length : MAX_PATH - 1);
  const std::size_t slash = path.find_last_of(L"\\/");
  // The last slash of either kind splits the path: "C:\a\b.exe" gives "C:\a". A path with no slash
  // gives an empty result.
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring GetCurrentExeName() {
  const std::wstring name = GetModuleLeafName();
  // Only the last dot counts: "setup.v2.exe" gives "setup.v2", and a name without a dot stays
  // whole.
  const std::size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? name : name.substr(0, dot);
}
