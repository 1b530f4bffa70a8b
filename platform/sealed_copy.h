// Sealed copies: the bytes of a file, read once through a handle into memory
// that no process can change afterwards, and what runs from them.
//
// A check that reads a file by its path and a load or start that opens the
// path again can act on two different files: a program that can write the
// folder may rename another file over it, or write it in place, in between.
// A sealed copy closes that gap: the caller checks the copy's bytes, and the
// library loaded or the program started is exactly those bytes, whatever
// happens to the file afterwards, whoever does it (a process of the machine
// or one on the host).
#pragma once

#include "platform/process.h"
#include "platform/module.h"
#include "platform/win_types.h"

namespace platform {

// A sealed copy of `file` (a file handle with read access): every byte from
// its start to its end as it is read now. The copy is a file handle of its
// own (HandleKind::kFile): ReadFile, SetFilePointerEx and GetFileSizeEx work
// on it, from position 0; WriteFile, SetEndOfFile and any change fail with
// ERROR_ACCESS_DENIED. Closed with CloseHandle. INVALID_HANDLE_VALUE on
// failure (the read's error).
HANDLE CreateSealedCopy(HANDLE file);

// Loads the library whose bytes a sealed copy holds. `image_path` is the
// Windows path the module answers for (GetModuleFileNameW); the file there is
// never opened. Errors as LoadLibraryW's (ERROR_INVALID_HANDLE for a handle
// that is no sealed copy, ERROR_BAD_EXE_FORMAT for bytes that are no
// loadable shared object).
HMODULE LoadLibraryFromSealedCopy(HANDLE sealed, const wchar_t* image_path);

// CreateProcessW of the program whose bytes a sealed copy holds:
// `application_name` is the Windows image path the child gets (its
// GetModuleFileNameW, its process snapshot name); the file there is never
// opened. The other arguments and the errors as CreateProcessW's.
BOOL CreateProcessFromSealedCopy(HANDLE sealed, const wchar_t* application_name, const wchar_t* command_line,
                                 BOOL inherit_handles, DWORD creation_flags, const void* environment,
                                 const wchar_t* current_directory, const STARTUPINFOW* startup_info,
                                 PROCESS_INFORMATION* process_information);

}  // namespace platform
