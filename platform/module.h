// Modules: the program's own Windows path and libraries.
//
// A library is an ELF shared object at a Windows path of the machine;
// loading it opens the host file behind that path. An HMODULE is the
// module's base address, as on Windows, so that the module holding an
// address can be found from the address.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/paths.h"
#include "platform/win_types.h"

namespace platform {

// The program's own Windows path: the one its starter gave when it was
// started through the layer; else the Windows path of its file when that lies
// inside the machine root; else machine.json's "program_path"; else
// C:\Users\<user>\Downloads\<its file name> (user: "windows/user_name",
// default "User").
std::wstring OwnImagePath();
// The program's Windows path when the layer assigned it, its file lying
// outside the machine; nothing otherwise.
std::optional<std::wstring> AssignedOwnImagePath();

// For the file calls: when `path` is the Windows path the layer assigned to
// this program (its file lies outside the machine) and no file was staged
// there, the host file the file calls use for it: the running image itself,
// which reads as the program's file and, like a running program's image on
// Windows, cannot be written (ERROR_SHARING_VIOLATION) or deleted
// (ERROR_ACCESS_DENIED). Nothing otherwise.
std::optional<std::filesystem::path> OwnImageFileBehind(const std::wstring& path);
std::optional<std::filesystem::path> OwnImageFileBehind(const WinPath& path);

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x00000001;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
constexpr DWORD LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR = 0x00000100;
constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200;
constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
constexpr DWORD LOAD_LIBRARY_SEARCH_DEFAULT_DIRS = 0x00001000;

using FARPROC = void (*)();

// Loads the shared object behind a Windows path. A name without a folder is
// searched in the program's folder, System32, the Windows folder, the current
// folder and the machine's PATH; ".dll" is added to a name without an
// extension. ERROR_MOD_NOT_FOUND when there is no such file,
// ERROR_BAD_EXE_FORMAT when it is not a loadable shared object. Loading one
// library twice gives the same module, counted.
HMODULE LoadLibraryW(const wchar_t* file_name);
HMODULE LoadLibraryExW(const wchar_t* file_name, HANDLE reserved, DWORD flags);
HMODULE LoadLibraryA(const char* file_name);
// ERROR_PROC_NOT_FOUND when the module exports no such name.
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

// Null names the program itself; otherwise a loaded library by its file name
// (case-insensitive), ERROR_MOD_NOT_FOUND when none is loaded.
HMODULE GetModuleHandleW(const wchar_t* module_name);
// With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS `module_name` is an address and
// the module holding it is returned (any mapped ELF object of the process).
BOOL GetModuleHandleExW(DWORD flags, const wchar_t* module_name, HMODULE* module);

// The Windows path of a module (null: the program). Copies at most `size`
// characters with the terminator; a longer path is cut, returns `size` and
// sets ERROR_INSUFFICIENT_BUFFER. Returns 0 on failure.
DWORD GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD size);
DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size);

struct MODULEINFO {
  void* lpBaseOfDll = nullptr;
  DWORD SizeOfImage = 0;
  void* EntryPoint = nullptr;
};
// For the current process only (others fail with ERROR_ACCESS_DENIED).
BOOL K32GetModuleInformation(HANDLE process, HMODULE module, MODULEINFO* info, DWORD size);

}  // namespace platform
