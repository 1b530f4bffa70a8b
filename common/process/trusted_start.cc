#include "common/process/trusted_start.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/https_link.h"
#include "base/last_error.h"
#include "base/logger.h"
#include "base/windows_path.h"
#include "common/system/held_file.h"
#include "platform/bit7z.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/sealed_copy.h"
#include "platform/search_path.h"
#include "platform/security.h"
#include "platform/services.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "platform/token.h"
#include "platform/win_error.h"

namespace {

// How the door starts a program it let through: every start below is the
// one CreateProcess call of StartProgram, set up by these.
struct ProcessStartOptions {
  // The program's path goes to the start as the image to run; otherwise the
  // command line's first part names it (a quoted path: no search).
  bool name_program = false;
  // A restricted token the program runs with; null: the installer's own.
  HANDLE token = nullptr;
  // The sealed copy whose bytes run under the program's path (the file there
  // is never opened); null: the file at the path.
  HANDLE sealed_copy = nullptr;
  // Started without showing a window.
  bool hidden = false;
  // Standard output and error go to this inheritable handle, the program in
  // a console of its own; null: no handle is inherited.
  HANDLE output = nullptr;
};

// "\"<program>\" <arguments>": the command line of a program started by its
// quoted path.
std::wstring QuotedCommandLine(const std::wstring& program, const std::wstring& arguments) {
  return fmt::format(L"\"{}\" {}", program, arguments);
}

// Starts `program` with `command_line` as `options` say. The process handle
// (its thread's is closed), or none with the start's error in `error`.
ScopedHandle StartProgram(const std::wstring& program, std::wstring command_line, const ProcessStartOptions& options,
                          DWORD* error) {
  platform::STARTUPINFOW startup;
  if (options.hidden) {
    startup.dwFlags |= platform::STARTF_USESHOWWINDOW;
    startup.wShowWindow = static_cast<WORD>(SW_HIDE);
  }
  const BOOL inherit = options.output != nullptr ? TRUE : FALSE;
  if (inherit) {
    startup.dwFlags |= platform::STARTF_USESTDHANDLES;
    startup.hStdOutput = options.output;
    startup.hStdError = options.output;
  }
  const DWORD flags = inherit ? platform::CREATE_NEW_CONSOLE : 0;
  const wchar_t* image = options.name_program ? program.c_str() : nullptr;
  platform::PROCESS_INFORMATION process;
  BOOL started = FALSE;
  if (options.sealed_copy != nullptr) {
    started = platform::CreateProcessFromSealedCopy(options.sealed_copy, program.c_str(), command_line.c_str(), inherit,
                                                    flags, nullptr, nullptr, &startup, &process);
  } else if (options.token != nullptr) {
    started = platform::CreateProcessAsUserW(options.token, image, command_line.data(), nullptr, nullptr, inherit,
                                             flags, nullptr, nullptr, &startup, &process);
  } else {
    started = platform::CreateProcessW(image, command_line.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                                       &startup, &process);
  }
  if (!started) {
    if (error != nullptr) *error = LastErrorOr(ERROR_INVALID_FUNCTION);
    return ScopedHandle();
  }
  platform::CloseHandle(process.hThread);
  return ScopedHandle(process.hProcess);
}

// The refusal's log line, for TrustedFile::Open's refusals (a LOG does not
// build inside a lambda).
void LogRefusal(const char* refused, const std::wstring& path, DWORD error, const std::wstring& folder,
                const char* why) {
  LOG("{}: {}, folder {}: {} (error {})", refused, platform::WideToUtf8(path), platform::WideToUtf8(folder), why,
      error);
}

}  // namespace

bool IsTrustedFolder(const std::wstring& folder, std::wstring* real) {
  const std::wstring place = RealFolderPath(folder);
  if (real != nullptr) *real = place;
  return !place.empty() && platform::OnlyAdministratorsCanChange(place.c_str()) != FALSE;
}

DWORD TrustedFile::Open(const std::wstring& path, bool seal) { return Check(path, seal, "not started or loaded"); }

DWORD TrustedFile::OpenToRead(const std::wstring& path) { return Check(path, true, "not read"); }

DWORD TrustedFile::Check(const std::wstring& path, bool seal, const char* refused) {
  *this = TrustedFile();
  path_ = path;
  auto refuse = [&path, refused](DWORD error, const std::wstring& folder, const char* why) {
    LogRefusal(refused, path, error, folder, why);
    return error;
  };
  if (TrustedRootOf(path).empty()) return refuse(ERROR_BAD_PATHNAME, PathParent(path), "no absolute drive path");
  // The door changes nothing on the way: a user's link there (one the walk
  // would remove or refuse) is a refusal.
  if (HasLinkOnPath(path)) {
    const std::wstring link = UserLinkAboveOwnNames(path);
    return refuse(ERROR_STOPPED_ON_SYMLINK, link.empty() ? PathParent(path) : link,
                  "a link on the way that is no administrator's");
  }
  // Every folder on the way that users can write is held, so that what is
  // checked below is what is started or loaded.
  hold_ = HoldPath(path);
  if (!hold_.ok()) return refuse(hold_.error(), PathParent(path), "a link on the way that is no administrator's");
  if (!hold_.whole()) return refuse(ERROR_PATH_NOT_FOUND, PathParent(path), "the folder is missing");
  // The file itself: no write or delete sharing until the start or load
  // returned.
  ScopedHandle file(platform::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return refuse(LastErrorOr(ERROR_FILE_NOT_FOUND), PathParent(path), "the file cannot be opened");
  // Where the file really lies, every link followed: only administrators
  // may change that folder (platform::OnlyAdministratorsCanChange: its
  // rights and its owner) and the file, and the file has no second name
  // elsewhere.
  const std::wstring real_file = RealPathOf(file.get());
  real_folder_ = PathParent(real_file);
  if (real_file.empty()) return refuse(LastErrorOr(ERROR_PATH_NOT_FOUND), PathParent(path), "no real place");
  if (platform::OnlyAdministratorsCanChange(real_folder_.c_str()) == FALSE) {
    return refuse(ERROR_ACCESS_DENIED, real_folder_, "users can write this folder");
  }
  // The file itself, as held: a file a user owns (or could otherwise
  // change) is refused wherever it lies.
  if (platform::OnlyAdministratorsCanChangeByHandle(file.get()) == FALSE) {
    return refuse(ERROR_ACCESS_DENIED, real_folder_, "the file is not only administrators' to change");
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!platform::GetFileInformationByHandle(file.get(), &info)) {
    return refuse(LastErrorOr(ERROR_ACCESS_DENIED), real_folder_, "the file cannot be read");
  }
  if (info.nNumberOfLinks > 1) return refuse(ERROR_ACCESS_DENIED, real_folder_, "the file has a second name");
  if (seal) {
    copy_.reset(platform::CreateSealedCopy(file.get()));
    if (!copy_) return refuse(LastErrorOr(ERROR_READ_FAULT), real_folder_, "the file cannot be read");
  }
  file_ = std::move(file);
  return ERROR_SUCCESS;
}

DWORD ReadTrustedFile(const std::wstring& path, std::string* bytes, std::uint64_t limit) {
  bytes->clear();
  TrustedFile file;
  if (const DWORD error = file.OpenToRead(path); error != ERROR_SUCCESS) return error;
  if (!platform::SetFilePointerEx(file.copy(), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
    return LastErrorOr(ERROR_READ_FAULT);
  }
  std::string block(1 << 16, '\0');
  for (;;) {
    DWORD read = 0;
    if (!platform::ReadFile(file.copy(), block.data(), static_cast<DWORD>(block.size()), &read, nullptr)) {
      bytes->clear();
      return LastErrorOr(ERROR_READ_FAULT);
    }
    if (read == 0) return ERROR_SUCCESS;
    if (bytes->size() + read > limit) {
      bytes->clear();
      return ERROR_INVALID_DATA;
    }
    bytes->append(block.data(), read);
  }
}

DWORD ShellOpen(const std::wstring& file, const std::wstring& parameters, bool wait, const std::wstring& directory,
                int show_command, DWORD timeout_ms) {
  ScopedHandle process;
  {
    TrustedFile program;
    if (const DWORD error = program.Open(file); error != ERROR_SUCCESS) return error;
    platform::SHELLEXECUTEINFOW info;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
    info.nShow = show_command;
    info.fMask = platform::SEE_MASK_FLAG_NO_UI | (wait ? platform::SEE_MASK_NOCLOSEPROCESS : 0);
    if (!platform::ShellExecuteExW(&info)) return platform::GetLastError();
    process.reset(info.hProcess);
  }
  if (!process) return 0;
  platform::WaitForSingleObject(process.get(), timeout_ms);
  DWORD exit_code = STILL_ACTIVE;
  if (!platform::GetExitCodeProcess(process.get(), &exit_code)) exit_code = STILL_ACTIVE;
  return exit_code;
}

DWORD ShellOpenAndWait(const std::wstring& file, const std::wstring& parameters, const std::wstring& directory) {
  return ShellOpen(file, parameters, true, directory, SW_SHOWNORMAL, 5000);
}

DWORD OpenWebPage(const std::wstring& url) {
  if (!IsHttpsLink(platform::WideToUtf8(url))) {
    LOG("not opened: {} is no https link", platform::WideToUtf8(url));
    return ERROR_INVALID_PARAMETER;
  }
  platform::SHELLEXECUTEINFOW info;
  info.lpVerb = L"open";
  info.lpFile = url.c_str();
  info.lpParameters = L"";
  info.nShow = SW_SHOWNORMAL;
  info.fMask = platform::SEE_MASK_FLAG_NO_UI;
  if (!platform::ShellExecuteExW(&info)) return platform::GetLastError();
  if (info.hProcess != nullptr) platform::CloseHandle(info.hProcess);
  return 0;
}

DWORD RunAsStandardUser(const std::wstring& executable, const std::wstring& arguments, DWORD* exit_code) {
  if (platform::GetFileAttributesW(executable.c_str()) == INVALID_FILE_ATTRIBUTES) return ERROR_FILE_NOT_FOUND;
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
  ScopedHandle child;
  if (!platform::CreateRestrictedToken(own_token.get(), platform::DISABLE_MAX_PRIVILEGE, 1, &disable, 0, nullptr, 0,
                                       nullptr, restricted.receive())) {
    result = platform::GetLastError();
  } else {
    TrustedFile program;
    result = program.Open(executable);
    if (result == ERROR_SUCCESS) {
      child = StartProgram(executable, QuotedCommandLine(executable, arguments), {.token = restricted.get()}, &result);
    }
  }
  platform::FreeSid(administrators);
  if (child) {
    platform::WaitForSingleObject(child.get(), 5000);
    if (exit_code != nullptr && !platform::GetExitCodeProcess(child.get(), exit_code)) *exit_code = STILL_ACTIVE;
  }
  return result;
}

HANDLE LaunchProcess(const std::wstring& executable, const std::wstring& arguments) {
  TrustedFile program;
  if (program.Open(executable) != ERROR_SUCCESS) return nullptr;
  return StartProgram(executable, QuotedCommandLine(executable, arguments), {}, nullptr).release();
}

HANDLE LaunchProcessFromCopy(HANDLE sealed_copy, const std::wstring& executable, const std::wstring& arguments) {
  return StartProgram(executable, QuotedCommandLine(executable, arguments), {.sealed_copy = sealed_copy}, nullptr)
      .release();
}

HANDLE LaunchWithOutput(const std::wstring& program, const std::wstring& command_line, HANDLE output) {
  TrustedFile file;
  if (file.Open(program) != ERROR_SUCCESS) return nullptr;
  return StartProgram(program, command_line, {.name_program = true, .hidden = true, .output = output}, nullptr)
      .release();
}

bool HoldLibraryToRegister(const std::wstring& library, TrustedFile* held) {
  if (platform::GetFileAttributesW(library.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
  return held->Open(library) == ERROR_SUCCESS;
}

int RegisterDllSilently(const std::wstring& library_path) {
  // The command line is the one regsvr32 expects (the path quoted to the end
  // of the line); the program itself is System32's, never one found by a
  // search that would also look beside the installer.
  const std::wstring program = AppendPath(platform::System32Folder(), L"regsvr32.exe");
  TrustedFile library;
  if (!HoldLibraryToRegister(library_path, &library)) return -1;
  ScopedHandle child;
  {
    TrustedFile file;
    if (file.Open(program) != ERROR_SUCCESS) return -1;
    child = StartProgram(program, L"regsvr32 /s \"" + library_path, {.name_program = true, .hidden = true}, nullptr);
    if (!child) return -1;
  }
  platform::WaitForSingleObject(child.get(), INFINITE);
  DWORD exit_code = 0;
  platform::GetExitCodeProcess(child.get(), &exit_code);
  return static_cast<int>(exit_code);
}

HMODULE LoadTrustedLibrary(const std::wstring& path) {
  TrustedFile file;
  if (const DWORD error = file.Open(path, true); error != ERROR_SUCCESS) {
    platform::SetLastError(error);
    return nullptr;
  }
  return platform::LoadLibraryFromSealedCopy(file.copy(), path.c_str());
}

std::unique_ptr<bit7z::Bit7zLibrary> LoadTrustedEngine(const std::wstring& path) {
  TrustedFile file;
  if (const DWORD error = file.Open(path, true); error != ERROR_SUCCESS) {
    throw bit7z::BitException(error, "the engine library " + platform::WideToUtf8(path) + " is not let through");
  }
  return std::make_unique<bit7z::Bit7zLibrary>(file.copy(), path);
}

std::unique_ptr<bit7z::Bit7zLibrary> LoadEngineFromCopy(const HeldFileCopy& held, const std::wstring& path) {
  return std::make_unique<bit7z::Bit7zLibrary>(held.copy(), path);
}

bool StartDriverService(const wchar_t* name, const std::wstring& image) {
  ScopedServiceHandle manager(platform::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return false;
  // The image stays held until the service started: the system loads it
  // by its path.
  TrustedFile file;
  if (file.Open(image) != ERROR_SUCCESS) return false;
  ScopedServiceHandle service(platform::CreateServiceW(manager.get(), name, name, SERVICE_ALL_ACCESS,
                                                       SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                                       SERVICE_ERROR_IGNORE, image.c_str(), nullptr, nullptr, nullptr,
                                                       nullptr, nullptr));
  if (!service && platform::GetLastError() == ERROR_SERVICE_EXISTS) {
    service.reset(platform::OpenServiceW(manager.get(), name, SERVICE_ALL_ACCESS));
  }
  if (!service) return false;
  return platform::StartServiceW(service.get(), 0, nullptr) ||
         platform::GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
}
