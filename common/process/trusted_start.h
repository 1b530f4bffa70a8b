// The one door through which the installer starts a program, loads a library
// or opens a web page. The installer runs elevated: whatever it starts or
// loads runs with its rights, so the door lets a file through only when no
// program of the user can have put it there or change it before it runs:
//  - the file's folder, at its real place (every link on the way followed,
//    RealFolderPath in base/path_walk.h), and the file itself, as held,
//    are only administrators' to change (platform::
//    OnlyAdministratorsCanChange, platform/security.h: the rights admit only
//    administrators and the owner is Administrators, SYSTEM or
//    TrustedInstaller): System32 and Program Files by default, an install
//    root the installer made. A file a user owns is refused wherever it
//    lies, and so is one in a folder a user made "admin-only" (its owner
//    can change it back);
//  - every folder on the way that users can write is held (HoldPath) and the
//    file itself is open without write or delete sharing from the check
//    until the start or load returned, so nothing is swapped in between.
// Anything else is refused: not started or loaded, a log line names the file,
// its folder and why, and the caller gets an error (ERROR_ACCESS_DENIED for a
// folder users can write, the walk's error for a link on the way,
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND for what is not there,
// ERROR_BAD_PATHNAME for a path that is no absolute drive path).
//
// Two kinds of file are let through on their bytes instead: the engine
// library and the self-update's newer installer, which the caller has held
// in a sealed copy and checked (against the program's own resource, by the
// policy's MD5) and which run from that copy (LoadEngineFromCopy,
// LaunchProcessFromCopy).
//
// Programs pass by the path the caller names, held, so that their image path
// and command line stay what the product's peers expect; libraries are loaded
// from a sealed copy of the held file (the module answers for the path).
//
// The build refuses a call of the layer's process-start, shell-open and
// library-load functions anywhere else above platform/
// (cmake/check_layers.cmake).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/path_walk.h"
#include "base/scoped_handle.h"
#include "platform/win_types.h"

class HeldFileCopy;
namespace bit7z {
class Bit7zLibrary;
}

// The door's check of one file, held while the object lives.
class TrustedFile {
 public:
  TrustedFile() = default;
  TrustedFile(TrustedFile&&) = default;
  TrustedFile& operator=(TrustedFile&&) = default;

  // Checks and holds the file at `path`, and with `seal` reads its bytes into
  // a sealed copy (copy()). ERROR_SUCCESS, or the refusal's error (logged,
  // naming `path`, its folder and why).
  DWORD Open(const std::wstring& path, bool seal = false);
  // Open for a file the run reads and acts on rather than starts: the same
  // check, the file sealed, a refusal logged "not read: ...".
  DWORD OpenToRead(const std::wstring& path);

  bool ok() const { return file_.valid(); }
  const std::wstring& path() const { return path_; }
  // The real place of the file's folder.
  const std::wstring& real_folder() const { return real_folder_; }
  HANDLE copy() const { return copy_.get(); }

 private:
  DWORD Check(const std::wstring& path, bool seal, const char* refused);

  std::wstring path_;
  std::wstring real_folder_;
  PathHold hold_;
  ScopedHandle file_;
  ScopedHandle copy_;
};

// What an elevated run reads back and acts on (the continue-install task):
// the file at `path` let through as the door lets through what it starts,
// and its bytes (at most `limit`) read from the sealed copy. ERROR_SUCCESS,
// or the refusal's error (logged "not read: <file>, folder <folder>:
// <why>"), ERROR_INVALID_DATA past `limit`.
DWORD ReadTrustedFile(const std::wstring& path, std::string* bytes, std::uint64_t limit);

// Whether the folder at `folder`, at its real place, may hold what the
// installer starts: only administrators can change it (the predicate above). The real place is
// given in `real` (empty when the folder is missing).
bool IsTrustedFolder(const std::wstring& folder, std::wstring* real = nullptr);

// Starts `file` as ShellExecuteExW "open" would, without error dialogs, once
// the door let it through. With `wait`, the process's exit code (259 while it
// still runs after `timeout_ms`, -1 = no limit); otherwise 0. The refusal's
// or the start's Win32 error when nothing started.
DWORD ShellOpen(const std::wstring& file, const std::wstring& parameters, bool wait, const std::wstring& directory,
                int show_command, DWORD timeout_ms);
// ShellOpen with wait, SW_SHOWNORMAL and 5000 ms.
DWORD ShellOpenAndWait(const std::wstring& file, const std::wstring& parameters, const std::wstring& directory);

// Hands an https link (IsHttpsLink, base/https_link.h) to the shell (the
// user's browser opens it). Anything else (a file, a folder, another scheme)
// is refused with ERROR_INVALID_PARAMETER and logged; 0 or the shell's error.
DWORD OpenWebPage(const std::wstring& url);

// Starts a program de-elevated (Administrators disabled in a restricted copy
// of the own token), waits up to 5000 ms and gives its exit code (259 while
// it runs). 0 or a Win32 error; 2 for a missing program.
DWORD RunAsStandardUser(const std::wstring& executable, const std::wstring& arguments, DWORD* exit_code);

// "\"X\" A" started plainly; the process handle (the caller waits and
// closes it), or null when the door refused it or the start failed.
HANDLE LaunchProcess(const std::wstring& executable, const std::wstring& arguments);
// The same start, of the program whose bytes a sealed copy holds
// (platform/sealed_copy.h) and the caller checked: the child's image path and
// command line are those LaunchProcess gives; the file at `executable` is
// never opened.
HANDLE LaunchProcessFromCopy(HANDLE sealed_copy, const std::wstring& executable, const std::wstring& arguments);

// Starts `program` with `command_line` as it is, its standard output and
// error written to `output` (an inheritable pipe end), hidden. The process
// handle, or null (the door's refusal, or the start's error).
HANDLE LaunchWithOutput(const std::wstring& program, const std::wstring& command_line, HANDLE output);

// regsvr32 loads the library it registers with the installer's rights: a
// library that is there must pass the door, and `held` holds it until the
// registration ended. One that is not there passes (regsvr32 finds nothing
// to load). Whether the registration may go on.
bool HoldLibraryToRegister(const std::wstring& library, TrustedFile* held);

// Registers a COM library silently with System32's regsvr32 and waits for
// it, the library held as HoldLibraryToRegister says; its exit code, or -1
// when it was refused or could not start.
int RegisterDllSilently(const std::wstring& library_path);

// Loads the library at `path` once the door let it through, from a sealed
// copy of its bytes; null with the last error set when refused or not loaded.
HMODULE LoadTrustedLibrary(const std::wstring& path);

// The 7z kit over the engine library at `path`, once the door let it through
// (a sealed copy of its held bytes is loaded). Throws bit7z::BitException
// with the refusal's or the load's code.
std::unique_ptr<bit7z::Bit7zLibrary> LoadTrustedEngine(const std::wstring& path);
// The 7z kit over the engine library whose bytes `held` holds and the caller
// checked against the program's own resource; `path` is what the module
// answers for. Throws bit7z::BitException as the kit does.
std::unique_ptr<bit7z::Bit7zLibrary> LoadEngineFromCopy(const HeldFileCopy& held, const std::wstring& path);

// Registers (or reuses) the kernel-driver service `name` for the driver image
// at `image` and starts it, once the door let the image through; the image
// stays held until the start returned. Whether the service runs.
bool StartDriverService(const wchar_t* name, const std::wstring& image);
