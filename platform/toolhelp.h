// A snapshot of the machine's live processes (CreateToolhelp32Snapshot).
//
// The machine's processes are this process and every host process that the
// layer started on this machine root (told apart by the environment the
// layer gave it); each is listed by its Windows image name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

namespace platform {

constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;


struct PROCESSENTRY32W {
  DWORD dwSize = sizeof(PROCESSENTRY32W);
  DWORD cntUsage = 0;
  DWORD th32ProcessID = 0;
  std::uintptr_t th32DefaultHeapID = 0;
  DWORD th32ModuleID = 0;
  DWORD cntThreads = 0;
  DWORD th32ParentProcessID = 0;
  LONG pcPriClassBase = 0;
  DWORD dwFlags = 0;
  wchar_t szExeFile[MAX_PATH] = {};
};

// One live process of the machine.
struct MachineProcess {
  DWORD process_id = 0;
  DWORD parent_process_id = 0;
  std::wstring image_path;  // "C:\...\X.exe"
  std::wstring exe_name;    // "X.exe"
  ULONGLONG creation_time = 0;  // FILETIME units, UTC
  DWORD threads = 1;
};

// The machine's live processes, ordered by process id.
std::vector<MachineProcess> ListMachineProcesses();

// Processes whose executable name equals `exe_name` without regard to case.
std::vector<MachineProcess> FindMachineProcesses(std::wstring_view exe_name);

// Only TH32CS_SNAPPROCESS is offered (others: ERROR_NOT_SUPPORTED).
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD process_id);
// ERROR_BAD_LENGTH when dwSize is too small; ERROR_NO_MORE_FILES at the end.
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);

}  // namespace platform
