#include "common/process/process_utils.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/scoped_handle.h"
#include "common/system/module_files.h"
#include "platform/handles.h"
#include "platform/known_folders.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/sealed_copy.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "platform/token.h"
#include "platform/toolhelp.h"
#include "platform/win_error.h"

namespace {

// Walks the process snapshot; stops when `visit` returns false.
template <typename Visit>
void ForEachProcess(Visit visit) {
  ScopedHandle snapshot(platform::CreateToolhelp32Snapshot(platform::TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return;
  platform::PROCESSENTRY32W entry;
  for (BOOL ok = platform::Process32FirstW(snapshot.get(), &entry); ok;
       ok = platform::Process32NextW(snapshot.get(), &entry)) {
    if (!visit(entry)) break;
  }
}

std::wstring SystemFolder() {
  wchar_t buffer[MAX_PATH] = {};
  const UINT length = platform::GetSystemDirectoryW(buffer, MAX_PATH);
  return length == 0 || length >= MAX_PATH ? std::wstring(L"C:\\Windows\\System32") : std::wstring(buffer, length);
}

}  // namespace

std::vector<HANDLE> OpenProcessesByName(const std::wstring& exe_name) {
  std::vector<HANDLE> handles;
  if (exe_name.empty()) return handles;
  ForEachProcess([&](const platform::PROCESSENTRY32W& entry) {
    if (platform::EqualsNoCase(entry.szExeFile, exe_name)) {
      HANDLE process = platform::OpenProcess(platform::PROCESS_ALL_ACCESS, FALSE, entry.th32ProcessID);
      if (process != nullptr) handles.push_back(process);
    }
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
  std::wstring path(buffer, length < MAX_PATH ? length : MAX_PATH - 1);
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring GetCurrentExeName() {
  const std::wstring name = GetModuleLeafName();
  const std::size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? name : name.substr(0, dot);
}

DWORD ShellOpen(const std::wstring& file, const std::wstring& parameters, bool wait, const std::wstring& directory,
                int show_command, DWORD timeout_ms) {
  platform::SHELLEXECUTEINFOW info;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
  info.nShow = show_command;
  info.fMask = platform::SEE_MASK_FLAG_NO_UI | (wait ? platform::SEE_MASK_NOCLOSEPROCESS : 0);
  if (!platform::ShellExecuteExW(&info)) return platform::GetLastError();
  ScopedHandle process(info.hProcess);
  if (!process) return 0;
  platform::WaitForSingleObject(process.get(), timeout_ms);
  DWORD exit_code = STILL_ACTIVE;
  if (!platform::GetExitCodeProcess(process.get(), &exit_code)) exit_code = STILL_ACTIVE;
  return exit_code;
}

DWORD ShellOpenAndWait(const std::wstring& file, const std::wstring& parameters, const std::wstring& directory) {
  return ShellOpen(file, parameters, true, directory, SW_SHOWNORMAL, 5000);
}

DWORD RunAsStandardUser(const std::wstring& executable, const std::wstring& arguments, DWORD* exit_code) {
  if (!FileExists(executable)) return ERROR_FILE_NOT_FOUND;
  ScopedHandle own_token;
  if (!platform::OpenProcessToken(platform::GetCurrentProcess(),
                                  platform::TOKEN_ASSIGN_PRIMARY | platform::TOKEN_DUPLICATE |
                                      platform::TOKEN_QUERY | platform::READ_CONTROL,
                                  own_token.receive())) {
    return platform::GetLastError();
  }
  platform::PSID administrators = nullptr;
  if (!platform::AllocateAndInitializeSid(&platform::SECURITY_NT_AUTHORITY, 2, platform::SECURITY_BUILTIN_DOMAIN_RID,
                                          platform::DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators)) {
    return ERROR_OUTOFMEMORY;
  }
  platform::SID_AND_ATTRIBUTES disable;
  disable.Sid = administrators;
  ScopedHandle restricted;
  DWORD result = ERROR_SUCCESS;
  if (!platform::CreateRestrictedToken(own_token.get(), platform::DISABLE_MAX_PRIVILEGE, 1, &disable, 0, nullptr, 0,
                                       nullptr, restricted.receive())) {
    result = platform::GetLastError();
  } else {
    std::wstring command_line = fmt::format(L"\"{}\" {}", executable, arguments);
    platform::STARTUPINFOW startup;
    platform::PROCESS_INFORMATION process;
    if (!platform::CreateProcessAsUserW(restricted.get(), nullptr, command_line.data(), nullptr, nullptr, FALSE, 0,
                                        nullptr, nullptr, &startup, &process)) {
      result = platform::GetLastError();
    } else {
      ScopedHandle child(process.hProcess);
      ScopedHandle thread(process.hThread);
      platform::WaitForSingleObject(child.get(), 5000);
      if (exit_code != nullptr && !platform::GetExitCodeProcess(child.get(), exit_code)) {
        *exit_code = STILL_ACTIVE;
      }
    }
  }
  platform::FreeSid(administrators);
  return result;
}

HANDLE LaunchProcess(const std::wstring& executable, const std::wstring& arguments) {
  std::wstring command_line = fmt::format(L"\"{}\" {}", executable, arguments);
  platform::STARTUPINFOW startup;
  platform::PROCESS_INFORMATION process;
  if (!platform::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                &process)) {
    return nullptr;
  }
  ScopedHandle thread(process.hThread);
  return process.hProcess;
}

HANDLE LaunchProcessFromCopy(HANDLE sealed_copy, const std::wstring& executable, const std::wstring& arguments) {
  const std::wstring command_line = fmt::format(L"\"{}\" {}", executable, arguments);
  platform::STARTUPINFOW startup;
  platform::PROCESS_INFORMATION process;
  if (!platform::CreateProcessFromSealedCopy(sealed_copy, executable.c_str(), command_line.c_str(), FALSE, 0, nullptr,
                                             nullptr, &startup, &process)) {
    return nullptr;
  }
  ScopedHandle thread(process.hThread);
  return process.hProcess;
}

int RegisterDllSilently(const std::wstring& library_path) {
  // The command line is the one regsvr32 expects (the path quoted to the end
  // of the line); the program itself is System32's, never one found by a
  // search that would also look beside the installer.
  const std::wstring program = SystemFolder() + L"\\regsvr32.exe";
  std::wstring command_line = L"regsvr32 /s \"" + library_path;
  platform::STARTUPINFOW startup;
  startup.dwFlags = platform::STARTF_USESHOWWINDOW;
  startup.wShowWindow = static_cast<WORD>(SW_HIDE);
  platform::PROCESS_INFORMATION process;
  if (!platform::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &startup, &process)) {
    return -1;
  }
  ScopedHandle child(process.hProcess);
  ScopedHandle thread(process.hThread);
  platform::WaitForSingleObject(child.get(), INFINITE);
  DWORD exit_code = 0;
  platform::GetExitCodeProcess(child.get(), &exit_code);
  return static_cast<int>(exit_code);
}
