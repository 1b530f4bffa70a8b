// The rights of entries and the permission checks of the file calls
// (security.h): whether this process may make, change, rename or remove an
// entry. Internal to the layer.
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

// Which entry a change concerns.
enum class FolderOf {
  kEntry,  // the entry the name itself is (a link as itself)
  kReal,   // what the name leads to, a link at it followed
};

// Makes a permission check and the change it allows one step against a
// change of permissions: while a process that is not elevated holds a scope,
// no process can change a folder's rights (the change waits for the scope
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

// The rights of an entry, as far as the file calls ask them (security.h):
// who besides Administrators and SYSTEM may change it.
struct Rights {
  enum class Who {
    kAdministrators,  // admin-only: users read and run
    kUsers,           // every local user may change it ("Modify": no delete-child)
    kAccount,         // one user alone, with full control (a profile)
  };
  Who who = Who::kUsers;
  std::wstring account;  // kAccount's
  // The entry's own rights are closed to users: they may neither delete it
  // nor change it or its rights, whatever `who` gives what lies in it (and
  // the adding of entries to it). Only ever set on the entry's own record.
  bool closed = false;
  // Whether `caller` (a user's account) may change the entry itself: write
  // it, change its attributes, delete or rename it.
  bool LetsChange(std::wstring_view caller) const;
  // Whether `caller` has full control of the entry: delete-child in it, a
  // change of its rights.
  bool LetsControl(std::wstring_view caller) const;
  // Whether `caller` may add entries to the folder.
  bool LetsAdd(std::wstring_view caller) const;
};

// The rights of the host entry `host` (its folders real, its last component
// judged as itself: a link carries none of its own and has its folder's):
// its own record, else the nearest decision up its way. `way`, when given,
// gets the folders from it up to the one that decided, both included (up to
// the drive's root when none did). An error where a record cannot be read.
DWORD RightsOf(const std::filesystem::path& host, Rights* rights, std::vector<std::filesystem::path>* way = nullptr);

// The permission checks of the file calls, each ERROR_SUCCESS for an
// elevated caller, else ERROR_ACCESS_DENIED where Windows would refuse the
// caller's user (MachineUserAccount). An owner may always grant itself any
// right: a removal or rename it could so make is made at once (security.h).
// A path whose folder is missing passes: the call fails on its own.
//
// Adding the new entry `host_entry` to its folder: the folder's rights let
// the user add; never an entry at the name of one of the system's folders.
DWORD AddEntryError(const std::filesystem::path& host_entry);
// Writing the existing entry (its data, attributes, a reparse point): the
// entry's rights (`which`: of the name itself or of what it leads to) let
// the user change it.
DWORD WriteEntryError(const std::filesystem::path& host_entry, FolderOf which);
// Deleting or renaming the entry itself (a link as itself): delete on the
// entry (its rights let the user change it, or the user owns it) or
// delete-child on its folder (the user has full control of it or owns it);
// never one of the system's folders.
DWORD DeleteEntryError(const std::filesystem::path& host_entry);

// Whether `sa` asks for admin-only permissions (AdminOnlyFolderSecurity or
// a copy of it).
bool IsAdminOnlySecurity(const SECURITY_ATTRIBUTES* sa);

// Makes a just-made folder admin-only (the caller is elevated).
DWORD MarkFolderAdminOnly(const std::filesystem::path& host_folder);

// Earlier builds kept folder rights in a store by host inode; it is still
// read (a record on the entry comes first). Drops such a mark of a folder
// an elevated process is about to remove or has just made; call with the
// folder's identity.
void ForgetFolderMark(dev_t dev, ino_t ino);

// Whether the real (canonical) host folder is admin-only, by its own rights
// or its parents'. `way` as for RightsOf: an owner of any of those folders
// could change the answer.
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
// Sets the user extended attribute `name` on the host entry `host` (not
// followed), also on one whose mode keeps it from being written.
DWORD RecordAttributeAt(const std::filesystem::path& host, const char* name, std::string_view value);
// The error for a failed extended attribute call's errno.
DWORD AttributeError(int error);

// Rights of an entry of its own are kept on its host inode as the extended
// attribute kRightsAttribute (security.cc).
inline constexpr char kRightsAttribute[] = "user.veltris.rights";

// The owner of the real (canonical) host entry `real`: the one recorded on
// it, else the nearest decision up its folders (security.h). An error where
// the host file system keeps no user attributes or the entry is gone.
DWORD OwnerOfReal(const std::filesystem::path& real, std::wstring* owner);
// The owner of the host entry `host` as itself (its folders real): a link
// has its folder's owner.
DWORD OwnerOfEntry(const std::filesystem::path& host, std::wstring* owner);

}  // namespace platform
