#include "platform/symbolic_links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/drives.h"
#include "platform/folder_security.h"
#include "platform/machine.h"
#include "platform/open_files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

bool IsAbsoluteWindowsPath(std::wstring_view p) {
  return (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) ||
         (p.size() >= 4 && p.substr(0, 4) == L"\\\\?\\");
}

}  // namespace

BOOL CreateSymbolicLinkW(const wchar_t* link, const wchar_t* target, DWORD flags) {
  PermissionScope permission;  // the check below and the change it allows are one step
  if (link == nullptr || target == nullptr || *target == L'\0' ||
      (flags & ~(SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (!IsCallerElevated() && (flags & SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) == 0) {
    return Fail(ERROR_PRIVILEGE_NOT_HELD);
  }
  DWORD error = ERROR_SUCCESS;
  auto parsed = ParseWindowsPath(link, &error);
  if (!parsed || parsed->parts.empty()) return Fail(error != ERROR_SUCCESS ? error : ERROR_INVALID_NAME);
  auto host = HostPath(link, &error);
  if (!host) return Fail(error != ERROR_SUCCESS ? error : ERROR_PATH_NOT_FOUND);
  struct stat st {};
  if (::lstat(host->c_str(), &st) == 0) return Fail(ERROR_ALREADY_EXISTS);
  if (::stat(host->parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_PATH_NOT_FOUND);
  if (DWORD e = DriveWriteError(parsed->drive); e != ERROR_SUCCESS) return Fail(e);

  std::filesystem::path to;
  std::wstring_view t(target);
  if (IsAbsoluteWindowsPath(t)) {
    auto target_host = HostPath(t, &error);
    if (!target_host) return Fail(error != ERROR_SUCCESS ? error : ERROR_PATH_NOT_FOUND);
    to = *target_host;
  } else {
    std::wstring relative(t);
    for (auto& c : relative) {
      if (c == L'\\') c = L'/';
    }
    to = WideToUtf8(relative);
  }
  // The link keeps the name as given (the new entry's case).
  std::filesystem::path at = host->parent_path() / WideToUtf8(parsed->parts.back());
  if (DWORD e = ChangeInFolderError(at, FolderOf::kEntry); e != ERROR_SUCCESS) return Fail(e);
  FolderEntryChange change(at);
  if (::symlink(to.c_str(), at.c_str()) != 0) return Fail(Win32ErrorFromErrno(errno));
  change.Done(true);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ReadReparsePoint(HANDLE file, void* out, DWORD out_size, DWORD* returned) {
  if (returned != nullptr) *returned = 0;
  auto f = FileFromHandle(file);
  if (!f) return FALSE;
  if (f->kind() != OpenKind::kLink) return Fail(ERROR_NOT_A_REPARSE_POINT);
  std::string host(4096, '\0');
  const ssize_t n = ::readlinkat(f->fd(), "", host.data(), host.size());
  if (n < 0) return Fail(Win32ErrorFromErrno(errno));
  if (static_cast<std::size_t>(n) >= host.size()) return Fail(ERROR_INVALID_REPARSE_DATA);
  host.resize(static_cast<std::size_t>(n));
  std::wstring substitute;
  std::wstring print;
  ULONG flags = 0;
  if (!host.empty() && host.front() == '/') {
    const std::optional<std::wstring> win = WindowsPathOfReal(host);
    if (!win) return Fail(ERROR_INVALID_REPARSE_DATA);
    print = *win;
    substitute = L"\\??\\" + print;
  } else {
    print = Utf8ToWide(host);
    for (wchar_t& c : print) {
      if (c == L'/') c = L'\\';
    }
    substitute = print;
    flags = SYMLINK_FLAG_RELATIVE;
  }
  const std::u16string substitute16 = WideToUtf16(substitute);
  const std::u16string print16 = WideToUtf16(print);
  const std::size_t header = offsetof(REPARSE_DATA_BUFFER, SymbolicLinkReparseBuffer.PathBuffer);
  const std::size_t names = (substitute16.size() + print16.size()) * sizeof(char16_t);
  if (names > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) return Fail(ERROR_INVALID_REPARSE_DATA);
  if (out == nullptr || out_size < header) return Fail(ERROR_INSUFFICIENT_BUFFER);
  auto* data = static_cast<REPARSE_DATA_BUFFER*>(out);
  std::memset(out, 0, header);
  data->ReparseTag = IO_REPARSE_TAG_SYMLINK;
  data->ReparseDataLength =
      static_cast<WORD>(header - offsetof(REPARSE_DATA_BUFFER, SymbolicLinkReparseBuffer) + names);
  auto& link = data->SymbolicLinkReparseBuffer;
  link.SubstituteNameOffset = 0;
  link.SubstituteNameLength = static_cast<WORD>(substitute16.size() * sizeof(char16_t));
  link.PrintNameOffset = link.SubstituteNameLength;
  link.PrintNameLength = static_cast<WORD>(print16.size() * sizeof(char16_t));
  link.Flags = flags;
  if (out_size < header + names) {
    if (returned != nullptr) *returned = static_cast<DWORD>(header);
    return Fail(ERROR_MORE_DATA);
  }
  char* path_buffer = static_cast<char*>(out) + header;
  std::memcpy(path_buffer, substitute16.data(), link.SubstituteNameLength);
  std::memcpy(path_buffer + link.PrintNameOffset, print16.data(), link.PrintNameLength);
  if (returned != nullptr) *returned = static_cast<DWORD>(header + names);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD ReparsePointAttribute(const std::filesystem::path& host) {
  struct stat st {};
  return ::lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT : 0;
}

}  // namespace platform
