// vpath: where a Windows path of the machine that VELTRIS_MACHINE names lies
// on the host, and who may change what lies there.
//
//   vpath host WINDOWS_PATH
//   vpath owner WINDOWS_PATH
//
// Each %NAME% is first replaced as the machine's Windows environment answers
// it (%TEMP%, %USERPROFILE%, %LOCALAPPDATA%, ...: the staged user's folders).
// `host` prints the host path on one line; nothing needs to exist there.
// `owner` prints, for an existing file or folder (links followed: the real
// entry), four lines:
//   owner: <account's name> (<account>)
//   rights: admin-only | users can write | <user's name> alone   (a file: its folder's)
//           followed by ", closed to users" for a folder closed in place
//   only administrators can change it: yes | no
//   users could move or change it: yes | no   (the entry at the path as
//           itself, a link at its end not followed)
// Exit codes: 0 printed, 1 the path has no host path (a UNC path, a missing
// drive, a name Windows forbids) or, for `owner`, names nothing, 2 bad
// arguments.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/path_links.h"
#include "base/scoped_handle.h"
#include "base/windows_path.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/security.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

int Fails(const std::wstring& path, const char* what) {
  std::fprintf(stderr, "vpath: %s %s (error %u)\n", what, platform::WideToUtf8(path).c_str(),
               static_cast<unsigned>(platform::GetLastError()));
  return 1;
}

int Owner(const std::wstring& path) {
  std::wstring owner;
  if (!platform::GetFileOwner(path.c_str(), &owner)) return Fails(path, "no owner for");
  const DWORD attributes = platform::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fails(path, "nothing at");
  std::wstring folder = path;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // A file's rights are those of the folder it really lies in.
    const ScopedHandle file(platform::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                  OPEN_EXISTING, 0, nullptr));
    if (!file) return Fails(path, "cannot open");
    const std::wstring real = RealPathOf(file.get());
    if (real.empty()) return Fails(path, "no real path for");
    folder = PathParent(real);
  }
  std::wstring who;
  BOOL closed = FALSE;
  if (!platform::GetFolderRights(folder.c_str(), &who, &closed)) return Fails(folder, "no rights for");
  const BOOL only_administrators = platform::OnlyAdministratorsCanChange(path.c_str());
  if (!only_administrators && platform::GetLastError() != ERROR_SUCCESS) return Fails(path, "cannot judge");
  const BOOL users_could = platform::UsersCouldMoveOrChange(path.c_str());
  if (!users_could && platform::GetLastError() != ERROR_SUCCESS) return Fails(path, "cannot judge");
  const std::string rights = who.empty()         ? "admin-only"
                             : who == L"users"   ? "users can write"
                                                 : platform::WideToUtf8(platform::AccountName(who)) + " alone";
  std::printf("owner: %s (%s)\n", platform::WideToUtf8(platform::AccountName(owner)).c_str(),
              platform::WideToUtf8(owner).c_str());
  std::printf("rights: %s%s\n", rights.c_str(), closed && folder == path ? ", closed to users" : "");
  std::printf("only administrators can change it: %s\n", only_administrators ? "yes" : "no");
  std::printf("users could move or change it: %s\n", users_could ? "yes" : "no");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool host = argc == 3 && std::strcmp(argv[1], "host") == 0;
  const bool owner = argc == 3 && std::strcmp(argv[1], "owner") == 0;
  if (!host && !owner) {
    std::fprintf(stderr, "usage: vpath host WINDOWS_PATH\n       vpath owner WINDOWS_PATH\n");
    return 2;
  }
  const std::wstring path = platform::ExpandEnvironmentText(platform::Utf8ToWide(argv[2]));
  if (owner) return Owner(path);
  auto host_path = platform::HostPath(path);
  if (!host_path) {
    std::fprintf(stderr, "vpath: no host path for %s\n", platform::WideToUtf8(path).c_str());
    return 1;
  }
  std::printf("%s\n", host_path->c_str());
  return 0;
}
