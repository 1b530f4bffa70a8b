// Access tokens, as far as the installer uses them: its own token's
// elevation, privileges, and a restricted copy under which a program starts
// de-elevated.
//
// Elevation comes from the machine ("elevated" in machine.json) and from the
// not-elevated mark a de-elevated launch puts on its child (IsProcessElevated
// in machine.h); a token remembers it, and a restricted token that disables
// the Administrators group is not elevated.
#pragma once

#include "platform/process.h"
#include "platform/win_types.h"

namespace platform {

constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
constexpr DWORD TOKEN_DUPLICATE = 0x0002;
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr DWORD READ_CONTROL = 0x00020000;
constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;

constexpr DWORD DISABLE_MAX_PRIVILEGE = 0x1;
constexpr DWORD SANDBOX_INERT = 0x2;
constexpr DWORD LUA_TOKEN = 0x4;

constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;

enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenGroups = 2, TokenPrivileges = 3, TokenElevationType = 18,
                               TokenLinkedToken = 19, TokenElevation = 20 };

constexpr DWORD ERROR_NO_SUCH_LOGON_SESSION = 1312;
constexpr DWORD ERROR_BAD_TOKEN_TYPE = 1349;

struct TOKEN_ELEVATION {
  DWORD TokenIsElevated = 0;
};

struct TOKEN_LINKED_TOKEN {
  HANDLE LinkedToken = nullptr;
};

// Security identifiers: only well-known ones built from authority and
// sub-authorities (S-1-5-32-544 is BUILTIN\Administrators).
struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6] = {};
};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY{{0, 0, 0, 0, 0, 5}};
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;

struct SID;
using PSID = SID*;

struct SID_AND_ATTRIBUTES {
  PSID Sid = nullptr;
  DWORD Attributes = 0;
};

struct LUID {
  DWORD LowPart = 0;
  LONG HighPart = 0;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes = 0;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount = 0;
  LUID_AND_ATTRIBUTES Privileges[1];
};

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE sub_authority_count, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid);
void* FreeSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);

// The token of a process of this machine (the current process's pseudo
// handle, or a process handle).
BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* token);

// TokenElevation (a TOKEN_ELEVATION of 4 bytes), TokenElevationType (a
// DWORD: 2 full, 3 limited; 1 default when the machine stages a logon with no
// linked token, "linked_token": false in machine.json, as with UAC off, the
// built-in Administrator or SYSTEM), TokenLinkedToken (a TOKEN_LINKED_TOKEN:
// for an elevated token of a split logon a new handle to the person's own
// token, not elevated, which the caller closes; a token that is not elevated,
// and any token of a logon with no linked token, has none:
// ERROR_NO_SUCH_LOGON_SESSION, as Windows answers for a default token) and
// TokenPrivileges (a TOKEN_PRIVILEGES with one entry per privilege the token
// holds, followed by the further entries; attributes SE_PRIVILEGE_ENABLED and
// SE_PRIVILEGE_ENABLED_BY_DEFAULT); ERROR_INSUFFICIENT_BUFFER with the needed
// size when the buffer is short, ERROR_INVALID_PARAMETER for other classes.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class, void* information, DWORD length,
                         DWORD* return_length);

// A restricted copy of a token. Disabling the Administrators SID (deny-only)
// or asking DISABLE_MAX_PRIVILEGE / LUA_TOKEN gives a token that is not
// elevated; a program started under it carries the not-elevated mark.
BOOL CreateRestrictedToken(HANDLE existing_token, DWORD flags, DWORD disable_sid_count,
                           const SID_AND_ATTRIBUTES* sids_to_disable, DWORD delete_privilege_count,
                           const LUID_AND_ATTRIBUTES* privileges_to_delete, DWORD restricted_sid_count,
                           const SID_AND_ATTRIBUTES* sids_to_restrict, HANDLE* new_token);

// CreateProcessW under a token: the child is elevated as the token is.
BOOL CreateProcessAsUserW(HANDLE token, const wchar_t* application_name, const wchar_t* command_line,
                          const SECURITY_ATTRIBUTES* process_attributes,
                          const SECURITY_ATTRIBUTES* thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                          const void* environment, const wchar_t* current_directory,
                          const STARTUPINFOW* startup_info, PROCESS_INFORMATION* process_information);

// Impersonation: the calling thread acts under `token` until RevertToSelf.
// The layer's checks of what a call may change (files, folders, owners, the
// registry, links) ask the thread's token (IsCallerElevated, machine.h): a
// thread that impersonates a token that is not elevated meets the checks a
// process that is not elevated meets, and what it makes is the person's.
// Impersonating an elevated token needs an elevated process
// (ERROR_BAD_TOKEN_TYPE otherwise).
BOOL ImpersonateLoggedOnUser(HANDLE token);
// Ends the calling thread's impersonation (none is no error).
BOOL RevertToSelf();

// Privileges by name ("SeDebugPrivilege", "SeShutdownPrivilege", ...).
BOOL LookupPrivilegeValueW(const wchar_t* system_name, const wchar_t* name, LUID* luid);
// Enabling or disabling succeeds for an elevated token; a token that is not
// elevated holds none of the administrators' privileges, so the call
// succeeds with ERROR_NOT_ALL_ASSIGNED, as Windows reports it, and changes
// nothing for them. Every token of the current process (of one machine)
// shares one set of enabled privileges, as the process has one token;
// SeChangeNotifyPrivilege, and for an elevated token SeImpersonatePrivilege
// and SeCreateGlobalPrivilege, start enabled.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, const TOKEN_PRIVILEGES* new_state, DWORD buffer_length,
                           TOKEN_PRIVILEGES* previous_state, DWORD* return_length);

}  // namespace platform
