// The permission check of the file calls (security.h): whether this process
// may change what a folder holds. Internal to the layer.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

namespace platform {

// Which folder an entry's change concerns.
enum class FolderOf {
  kEntry,  // the folder the entry's own name lies in (a link as itself)
  kReal,   // the folder of what the name leads to, a link at it followed
};

// Makes a permission check and the change it allows one step against a
// change of permissions: while a process that is not elevated holds a scope,
// no process can mark a folder admin-only (the marking waits for the scope
// to end), so a change checked before a folder became admin-only cannot land
// after. Each call that checks with the functions below and then changes
// entries opens one before its check and lets it go once the change is done
// and before it waits on anything else (another process's hold or act).
// Elevated processes take nothing.
class PermissionScope {
 public:
  PermissionScope();
  ~PermissionScope() { Release(); }
  PermissionScope(const PermissionScope&) = delete;
  PermissionScope& operator=(const PermissionScope&) = delete;
  void Release();

 private:
  int fd_ = -1;
};

// The system's folders at the root of C:. They exist on every machine (the
// layer makes them with the machine, owned by their built-in accounts), and
// a process that is not elevated may not make, remove or rename an entry at
// their names.
inline constexpr const wchar_t* kSystemFolderNames[] = {L"Windows", L"Program Files", L"Program Files (x86)",
                                                         L"ProgramData"};

// ERROR_ACCESS_DENIED when the process is not elevated and the folder of
// `host_entry` (an existing entry or a new name whose parent exists) is
// admin-only, or the entry is one of the system's folders; else
// ERROR_SUCCESS. Nothing is checked unless `changes`.
// Elevated processes pay for nothing but the elevation test.
DWORD ChangeInFolderError(const std::filesystem::path& host_entry, FolderOf which, bool changes = true);

// ERROR_ACCESS_DENIED when the process is not elevated and `host_folder`
// itself is admin-only (its removal or rename by a user is refused).
DWORD ChangeOfFolderError(const std::filesystem::path& host_folder);

// Whether `sa` asks for admin-only permissions (AdminOnlyFolderSecurity or
// a copy of it).
bool IsAdminOnlySecurity(const SECURITY_ATTRIBUTES* sa);

// Marks a just-made folder admin-only (the caller is elevated).
DWORD MarkFolderAdminOnly(const std::filesystem::path& host_folder);

// Drops the mark (of either kind) of a folder an elevated process is about
// to remove; call before the removal with the folder's identity.
void ForgetFolderMark(dev_t dev, ino_t ino);

// Whether the real (canonical) host folder is admin-only, by its own kind
// or its parents'. `way`, when given, gets the folders from `real` up to
// the one whose kind decided, both included (up to the drive's root when
// none did): an owner of any of them could change the answer.
bool RealFolderIsAdminOnly(const std::filesystem::path& real, std::vector<std::filesystem::path>* way = nullptr);

// The Windows path of a real (canonical) host entry, the machine root itself
// possibly lying behind a link on the host; nothing outside every drive.
std::optional<std::wstring> WindowsPathOfReal(const std::filesystem::path& real);

// Runs `change` under the exclusive lock of the folder marks' store, the
// lock a process that is not elevated holds shared for its permission
// checks (never call it inside a PermissionScope of this thread). Returns
// what `change` returns.
DWORD UnderMarksLock(const std::function<DWORD()>& change);

// Owners (owners.cc). Each entry's owner is kept on its host inode as the
// extended attribute kOwnerAttribute (the account's name in UTF-8).
inline constexpr char kOwnerAttribute[] = "user.veltris.owner";

// The owner of what this process makes: Administrators when it is
// elevated, else the machine's user.
std::wstring CreatorOwner();

// Records `owner` on the entry open on `fd` (a descriptor with its data or
// O_PATH) or at `host` (not followed: a host link carries no owner).
// ERROR_NOT_SUPPORTED where the host file system keeps no user attributes.
DWORD RecordOwner(int fd, std::wstring_view owner);
DWORD RecordOwnerAt(const std::filesystem::path& host, std::wstring_view owner);

// The owner of the real (canonical) host entry `real`: the one recorded on
// it, else the nearest decision up its folders (security.h). An error where
// the host file system keeps no user attributes or the entry is gone.
DWORD OwnerOfReal(const std::filesystem::path& real, std::wstring* owner);

}  // namespace platform
