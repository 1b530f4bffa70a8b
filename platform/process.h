// Processes of the machine.
//
// Starting `C:\...\X.exe args` runs the host file behind that path when it is
// a program (an ELF file or a script with a "#!" line), with the Windows
// command line split by CommandLineToArgvW's rules as its arguments and the
// machine root, its Windows image path and its command line in its
// environment (see process_env.h), so that GetCommandLineW and
// GetModuleFileNameW in the child answer with them. A process handle waits
// for the process's end in the kernel (pidfd), with scaled time-outs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/handles.h"
#include "platform/win_types.h"

namespace platform {

constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
constexpr DWORD CREATE_BREAKAWAY_FROM_JOB = 0x01000000;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;

constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

struct STARTUPINFOW {
  DWORD cb = sizeof(STARTUPINFOW);
  wchar_t* lpReserved = nullptr;
  wchar_t* lpDesktop = nullptr;
  wchar_t* lpTitle = nullptr;
  DWORD dwX = 0, dwY = 0, dwXSize = 0, dwYSize = 0;
  DWORD dwXCountChars = 0, dwYCountChars = 0, dwFillAttribute = 0;
  DWORD dwFlags = 0;
  WORD wShowWindow = 0;
  WORD cbReserved2 = 0;
  BYTE* lpReserved2 = nullptr;
  HANDLE hStdInput = nullptr;
  HANDLE hStdOutput = nullptr;
  HANDLE hStdError = nullptr;
};

struct STARTUPINFOA {
  DWORD cb = sizeof(STARTUPINFOA);
  char* lpReserved = nullptr;
  char* lpDesktop = nullptr;
  char* lpTitle = nullptr;
  DWORD dwX = 0, dwY = 0, dwXSize = 0, dwYSize = 0;
  DWORD dwXCountChars = 0, dwYCountChars = 0, dwFillAttribute = 0;
  DWORD dwFlags = 0;
  WORD wShowWindow = 0;
  WORD cbReserved2 = 0;
  BYTE* lpReserved2 = nullptr;
  HANDLE hStdInput = nullptr;
  HANDLE hStdOutput = nullptr;
  HANDLE hStdError = nullptr;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess = nullptr;
  HANDLE hThread = nullptr;
  DWORD dwProcessId = 0;
  DWORD dwThreadId = 0;
};

// Starts a program. With an application name, that file runs and the command
// line (or, when null, the application name) is passed as given; without one
// the program is the command line's first token, searched as Windows does
// (".exe" added to a name without extension; a name without a folder is
// looked for in the program's folder, the current folder, System32, the
// Windows folder and the machine's PATH; an unquoted first token with blanks
// is tried at each blank). Standard handles are passed when
// STARTF_USESTDHANDLES is set and `inherit_handles` is true; window flags and
// show commands are accepted (nothing is shown). Errors: ERROR_FILE_NOT_FOUND
// (no such program), ERROR_PATH_NOT_FOUND (no such folder),
// ERROR_BAD_EXE_FORMAT (not a program), ERROR_ACCESS_DENIED (a folder, or not
// allowed to run), ERROR_DIRECTORY (bad working folder).
BOOL CreateProcessW(const wchar_t* application_name, const wchar_t* command_line,
                    const SECURITY_ATTRIBUTES* process_attributes, const SECURITY_ATTRIBUTES* thread_attributes,
                    BOOL inherit_handles, DWORD creation_flags, const void* environment,
                    const wchar_t* current_directory, const STARTUPINFOW* startup_info,
                    PROCESS_INFORMATION* process_information);
BOOL CreateProcessA(const char* application_name, const char* command_line,
                    const SECURITY_ATTRIBUTES* process_attributes, const SECURITY_ATTRIBUTES* thread_attributes,
                    BOOL inherit_handles, DWORD creation_flags, const void* environment,
                    const char* current_directory, const STARTUPINFOA* startup_info,
                    PROCESS_INFORMATION* process_information);

// How a launch sets the child's elevation: inherit this process's, mark the
// child not elevated (a restricted token), or clear the mark ("runas").
enum class ChildElevation { kInherit, kNotElevated, kElevated };

// CreateProcessW with the elevation the child gets (for tokens and the shell).
BOOL CreateProcessWithElevation(ChildElevation elevation, const wchar_t* application_name,
                                const wchar_t* command_line, BOOL inherit_handles, DWORD creation_flags,
                                const void* environment, const wchar_t* current_directory,
                                const STARTUPINFOW* startup_info, PROCESS_INFORMATION* process_information);

// Resolves the program a launch would run: its Windows path, or nothing with
// the Windows error of the launch.
std::optional<std::wstring> FindProgram(const wchar_t* application_name, const wchar_t* command_line,
                                        DWORD* error);

// The pseudo handle of the current process (-1), valid in every process call.
HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// STILL_ACTIVE (259) while the process runs; then its exit code: the full
// 32-bit code when the process ended through the layer (ExitProcess, a crash
// filter) or wrote it to its exit file, else the host exit status; the code
// given to TerminateProcess; a Windows exception code for a crash.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code);
// Ends the process (SIGKILL) with `exit_code` as its exit code.
// ERROR_ACCESS_DENIED when it has already ended.
BOOL TerminateProcess(HANDLE process, UINT exit_code);
DWORD GetProcessId(HANDLE process);
// Opens a live process of this machine by id; ERROR_INVALID_PARAMETER when
// there is none (gone, or a process of the host or of another machine).
HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id);

// Creation and exit time (FILETIME, UTC), kernel and user time (100 ns).
BOOL GetProcessTimes(HANDLE process, FILETIME* creation_time, FILETIME* exit_time, FILETIME* kernel_time,
                     FILETIME* user_time);
// The machine's idle, kernel (idle included) and user time (100 ns).
BOOL GetSystemTimes(FILETIME* idle_time, FILETIME* kernel_time, FILETIME* user_time);

// Ends the calling process with a full 32-bit exit code (written to the exit
// file its starter reads; the host status is the low 8 bits).
[[noreturn]] void ExitProcess(UINT exit_code);

// The Windows image path of a process of the machine (this one, a child or
// another process started through the layer).
std::optional<std::wstring> ProcessImagePath(HANDLE process);

// The full Windows path of a process's image (QueryFullProcessImageNameW,
// K32GetModuleFileNameExW/A with a null module). `size` is in and out for
// QueryFullProcessImageNameW; the others copy and cut as GetModuleFileNameW.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, wchar_t* buffer, DWORD* size);
DWORD K32GetModuleFileNameExW(HANDLE process, HMODULE module, wchar_t* buffer, DWORD size);
DWORD K32GetModuleFileNameExA(HANDLE process, HMODULE module, char* buffer, DWORD size);

// Creation time of a host process, as FILETIME units (from /proc).
std::optional<ULONGLONG> HostProcessCreationTime(pid_t pid);
// Parent id of a host process (from /proc), 0 when unknown.
DWORD HostParentProcessId(pid_t pid);

}  // namespace platform
