// A program built on the platform layer that makes one file call of the
// machine, given on its command line, prints the call's Win32 error (0 when
// it succeeded) and ends with it as its exit code. Tests start it through
// the layer (elevated or not) or as a plain second process.
//
//   file_call create PATH             CreateFileW for writing, CREATE_NEW
//   file_call write PATH              CreateFileW for writing, OPEN_EXISTING
//   file_call truncate PATH           CreateFileW, TRUNCATE_EXISTING
//   file_call read PATH               CreateFileW for reading, OPEN_EXISTING
//   file_call mkdir PATH              CreateDirectoryW
//   file_call mkdir-admin PATH        CreateDirectoryW, AdminOnlyFolderSecurity
//   file_call mkdirs PATH             SHCreateDirectoryExW
//   file_call rmdir PATH              RemoveDirectoryW
//   file_call delete PATH             DeleteFileW
//   file_call move FROM TO            MoveFileExW, no flags
//   file_call replace FROM TO         MoveFileExW, MOVEFILE_REPLACE_EXISTING
//   file_call relocate FROM TO        MoveFileW (a copy allowed, across drives)
//   file_call copy FROM TO            CopyFileW over an existing target
//   file_call readonly PATH           SetFileAttributesW, read-only
//   file_call link LINK TARGET        CreateSymbolicLinkW (unprivileged)
//   file_call junction LINK TARGET    CreateDirectoryW, then the folder made a
//                                     junction to TARGET (FSCTL_SET_REPARSE_POINT)
//   file_call overwrite PATH          CreateFileW for writing, CREATE_ALWAYS
//   file_call mark FOLDER             SetFolderAdminOnly
//   file_call unmark FOLDER           SetFolderUsersCanWrite
//   file_call close FOLDER            CloseFolderToUsers
//   file_call owner PATH              GetFileOwner; prints the owner first
//   file_call take PATH OWNER         SetFileOwner
//   file_call extract ENGINE ARCHIVE FOLDER
//                                     the 7z kit extracts ARCHIVE into FOLDER
//                                     with the engine library ENGINE; the
//                                     error is the kit's code
//   file_call hold PATH SHARE         opens PATH (a folder too) with the share
//                                     mode SHARE (decimal), prints "held",
//                                     and keeps it open until killed
// Every share mode of the opens above is FILE_SHARE_READ | FILE_SHARE_WRITE
// | FILE_SHARE_DELETE, so that only other handles' holds refuse them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/bit7z.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/junction.h"

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool Open(const std::wstring& path, DWORD access, DWORD disposition, DWORD share = kShareAll,
          DWORD flags = FILE_ATTRIBUTE_NORMAL, bool keep = false) {
  HANDLE h = platform::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD e = platform::GetLastError();
  if (!keep) platform::CloseHandle(h);
  platform::SetLastError(e == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : e);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string op = argv[1];
  const std::wstring a = platform::Utf8ToWide(argv[2]);
  const std::wstring b = argc > 3 ? platform::Utf8ToWide(argv[3]) : std::wstring();
  bool ok = false;
  if (op == "create") {
    ok = Open(a, GENERIC_WRITE, CREATE_NEW);
  } else if (op == "write") {
    ok = Open(a, GENERIC_WRITE, OPEN_EXISTING);
  } else if (op == "truncate") {
    ok = Open(a, GENERIC_WRITE, TRUNCATE_EXISTING);
  } else if (op == "read") {
    ok = Open(a, GENERIC_READ, OPEN_EXISTING);
  } else if (op == "mkdir") {
    ok = platform::CreateDirectoryW(a.c_str(), nullptr);
  } else if (op == "mkdir-admin") {
    ok = platform::CreateDirectoryW(a.c_str(), platform::AdminOnlyFolderSecurity());
  } else if (op == "mkdirs") {
    ok = platform::SHCreateDirectoryExW(nullptr, a.c_str(), nullptr) == ERROR_SUCCESS;
  } else if (op == "rmdir") {
    ok = platform::RemoveDirectoryW(a.c_str());
  } else if (op == "delete") {
    ok = platform::DeleteFileW(a.c_str());
  } else if (op == "move" && argc > 3) {
    ok = platform::MoveFileExW(a.c_str(), b.c_str(), 0);
  } else if (op == "replace" && argc > 3) {
    ok = platform::MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING);
  } else if (op == "relocate" && argc > 3) {
    ok = platform::MoveFileW(a.c_str(), b.c_str());
  } else if (op == "copy" && argc > 3) {
    ok = platform::CopyFileW(a.c_str(), b.c_str(), FALSE);
  } else if (op == "readonly") {
    ok = platform::SetFileAttributesW(a.c_str(), FILE_ATTRIBUTE_READONLY);
  } else if (op == "link" && argc > 3) {
    ok = platform::CreateSymbolicLinkW(a.c_str(), b.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  } else if (op == "junction" && argc > 3) {
    const DWORD error = testsupport::MakeJunction(a, b);
    ok = error == ERROR_SUCCESS;
    platform::SetLastError(error);
  } else if (op == "overwrite") {
    ok = Open(a, GENERIC_WRITE, CREATE_ALWAYS);
  } else if (op == "mark") {
    ok = platform::SetFolderAdminOnly(a.c_str());
  } else if (op == "unmark") {
    ok = platform::SetFolderUsersCanWrite(a.c_str());
  } else if (op == "close") {
    ok = platform::CloseFolderToUsers(a.c_str());
  } else if (op == "owner") {
    std::wstring owner;
    ok = platform::GetFileOwner(a.c_str(), &owner);
    if (ok) std::printf("%s\n", platform::WideToUtf8(owner).c_str());
  } else if (op == "take" && argc > 3) {
    ok = platform::SetFileOwner(a.c_str(), b.c_str());
  } else if (op == "extract" && argc > 4) {
    try {
      bit7z::Bit7zLibrary library(a);
      bit7z::BitExtractor extractor(library, bit7z::BitFormat::SevenZip);
      extractor.extract(b, platform::Utf8ToWide(argv[4]));
      ok = true;
    } catch (const bit7z::BitException& e) {
      platform::SetLastError(e.code());
    }
  } else if (op == "hold" && argc > 3) {
    DWORD share = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
    ok = Open(a, GENERIC_READ, OPEN_EXISTING, share, FILE_FLAG_BACKUP_SEMANTICS, /*keep=*/true);
    if (ok) {
      std::printf("held\n");
      std::fflush(stdout);
      for (;;) ::pause();
    }
  } else {
    return 2;
  }
  DWORD error = ok ? ERROR_SUCCESS : platform::GetLastError();
  if (!ok && error == ERROR_SUCCESS) error = ERROR_INVALID_FUNCTION;
  std::printf("%u\n", static_cast<unsigned>(error));
  return static_cast<int>(error);
}
