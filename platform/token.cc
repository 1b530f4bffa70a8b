/*
 * Models access tokens as handle objects that carry an elevation flag, whether the logon is split
 * into a limited and a full token, and a record of privilege changes. Every token opened on the
 * own process shares one PrivilegeChanges per machine root, so AdjustTokenPrivileges through one
 * handle shows in GetTokenInformation through another. Tokens of other processes, restricted
 * tokens and linked tokens get records of their own. Which privileges a token holds follows only
 * from its elevation and the fixed name table; the record keeps just their enabled state.
 * Impersonation is a per-thread flag that IsCallerElevated combines with the process's elevation.
 */
#include "platform/token.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/machine.h"
#include "platform/process_env.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {

// Built by AllocateAndInitializeSid and deleted by FreeSid. EqualSid compares the first six
// authority Value bytes and the sub-authorities in order.
struct SID {
  SID_IDENTIFIER_AUTHORITY authority;
  std::vector<DWORD> sub_authorities;
};

namespace {

// Whether this thread impersonates a token that is not elevated.
thread_local bool t_acts_not_elevated = false;

// Privileges whose enabled state was changed from the start, by LUID.
struct PrivilegeChanges {
  // Every read and write of enabled in this file holds this lock.
  std::mutex lock;
  // Keyed by LUID low part. A privilege missing from the map keeps the default from
  // EnabledByDefault.
  std::map<DWORD, bool> enabled;
};

// Whether the machine's logon is split in two tokens, the person's and an
// elevated one linked to it; "linked_token": false stages a logon that is
// not (UAC off, the built-in Administrator, SYSTEM).
bool LogonHasLinkedToken() { return MachineSetting<bool>("linked_token", true); }

class TokenObject : public HandleObject {
 public:
  TokenObject(bool elevated, bool split, std::shared_ptr<PrivilegeChanges> changes)
      : elevated_(elevated), split_(split), changes_(std::move(changes)) {}
  // Tokens are reported as the generic handle kind.
  HandleKind Kind() const override { return HandleKind::kOther; }
  bool elevated() const { return elevated_; }
  // Whether the token is one of a split logon's two (elevation type full or
  // limited); when not, its elevation type is default and it links none.
  bool split() const { return split_; }
  PrivilegeChanges& changes() const { return *changes_; }

 private:
  bool elevated_;
  bool split_;
  // Never null here: each construction in this file passes a record it just made, copied or looked
  // up.
  std::shared_ptr<PrivilegeChanges> changes_;
};

// The current process's token, one per machine the process has used.
std::shared_ptr<PrivilegeChanges> OwnProcessChanges() {
  static std::mutex lock;
  static auto* by_machine = new std::map<std::string, std::shared_ptr<PrivilegeChanges>>();
  std::lock_guard<std::mutex> hold(lock);
  // Keyed by the machine's root path. Switching machines inside one process gives a fresh record,
  // while later calls for the same machine get the same one back; the record is created on first
  // use under the lock.
  auto& changes = (*by_machine)[MachineRoot().string()];
  if (!changes) changes = std::make_shared<PrivilegeChanges>();
  return changes;
}

// A snapshot taken under the source's lock; after it, adjustments on either side no longer reach
// the other.
std::shared_ptr<PrivilegeChanges> CopyChanges(PrivilegeChanges& from) {
  auto copy = std::make_shared<PrivilegeChanges>();
  std::lock_guard<std::mutex> hold(from.lock);
  copy->enabled = from.enabled;
  return copy;
}

bool IsAdministratorsSid(const SID* sid) {
  // True only for NT authority with exactly the sub-authorities SECURITY_BUILTIN_DOMAIN_RID then
  // DOMAIN_ALIAS_RID_ADMINS; a null SID is never a match.
  return sid != nullptr && std::memcmp(sid->authority.Value, SECURITY_NT_AUTHORITY.Value, 6) == 0 &&
         sid->sub_authorities == std::vector<DWORD>{SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS};
}

const std::map<std::wstring, DWORD>& Privileges() {
  // Maps each name to its LUID low part and is read by LookupPrivilegeValueW, HeldBy and the
  // privilege listing. std::map iterates in name order, so listings come out sorted by name.
  static const auto* names = new std::map<std::wstring, DWORD>{
      {L"SeIncreaseQuotaPrivilege", 5},  {L"SeSecurityPrivilege", 8},     {L"SeTakeOwnershipPrivilege", 9},
      {L"SeLoadDriverPrivilege", 10},    {L"SeSystemtimePrivilege", 12},  {L"SeBackupPrivilege", 17},
      {L"SeRestorePrivilege", 18},       {L"SeShutdownPrivilege", 19},    {L"SeDebugPrivilege", 20},
      {L"SeChangeNotifyPrivilege", 23},  {L"SeImpersonatePrivilege", 29}, {L"SeCreateGlobalPrivilege", 30}};
  return *names;
}

// Privileges every user holds; the others belong to administrators.
bool IsUserPrivilege(DWORD luid) { return luid == 19 || luid == 23; }

// Example: SeDebugPrivilege (20) is held only by an elevated token, SeShutdownPrivilege (19) by
// every token, and a LUID not in the table by none.
bool HeldBy(const TokenObject& token, DWORD luid) {
  bool known = false;
  for (const auto& entry : Privileges()) known = known || entry.second == luid;
  return known && (token.elevated() || IsUserPrivilege(luid));
}

bool EnabledByDefault(const TokenObject& token, DWORD luid) {
  // SeChangeNotifyPrivilege starts enabled for every token, and SeImpersonatePrivilege and
  // SeCreateGlobalPrivilege for elevated ones. Every other privilege starts disabled, including
  // SeShutdownPrivilege, which every token holds.
  return luid == 23 || (token.elevated() && (luid == 29 || luid == 30));
}

}  // namespace

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  // One to eight sub-authorities, and only the first count of s0..s7 are kept: a count of 2 with
  // 32, 544 keeps {32, 544}.
  if (authority == nullptr || sid == nullptr || count == 0 || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD all[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  auto* made = new SID{*authority, std::vector<DWORD>(all, all + count)};
  *sid = made;
  return TRUE;
}

void* FreeSid(PSID sid) {
  // Deleting a null SID does nothing, and the result is null in every case.
  delete sid;
  return nullptr;
}

BOOL EqualSid(PSID a, PSID b) {
  // A null on either side compares unequal, even when both are null.
  if (a == nullptr || b == nullptr) return FALSE;
  return std::memcmp(a->authority.Value, b->authority.Value, 6) == 0 && a->sub_authorities == b->sub_authorities;
}

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool elevated;
  std::shared_ptr<PrivilegeChanges> changes;
  // The desired access is ignored. The current-process pseudo-handle and a real handle to the own
  // pid both reach the shared record.
  if (process == GetCurrentProcess()) {
    elevated = IsProcessElevated();
    changes = OwnProcessChanges();
  } else {
    DWORD pid = GetProcessId(process);
    // A pid of 0 ends the call with FALSE; no error is set here.
    if (pid == 0) return FALSE;
    if (pid == GetCurrentProcessId()) {
      elevated = IsProcessElevated();
      changes = OwnProcessChanges();
    } else {
      auto env = ReadProcessEnvironment(static_cast<pid_t>(pid));
      auto mark = env.find(kEnvNotElevated);
      // Another process counts as elevated unless its environment has kEnvNotElevated set to "1",
      // and only while the machine's "elevated" setting (default true) allows it. Its record is
      // fresh, so adjustments made through this token do not reach that process.
      elevated = !(mark != env.end() && mark->second == "1") && MachineSetting<bool>("elevated", true);
      changes = std::make_shared<PrivilegeChanges>();
    }
  }
  *token = InsertHandle(std::make_shared<TokenObject>(elevated, LogonHasLinkedToken(), std::move(changes)));
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class, void* information, DWORD length,
                         DWORD* return_length) {
  auto t = GetHandleAs<TokenObject>(token);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (information_class == TokenElevation) {
    // Each class sets return_length before checking the buffer, so a call with a null buffer still
    // learns the size it needs.
    if (return_length) *return_length = sizeof(TOKEN_ELEVATION);
    if (information == nullptr || length < sizeof(TOKEN_ELEVATION)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    TOKEN_ELEVATION e;
    e.TokenIsElevated = t->elevated() ? 1 : 0;
    std::memcpy(information, &e, sizeof(e));
    return TRUE;
  }
  if (information_class == TokenElevationType) {
    // TokenElevationTypeDefault (1) for a token of a logon that is not split,
    // else TokenElevationTypeFull (2) or TokenElevationTypeLimited (3).
    if (return_length) *return_length = sizeof(DWORD);
    if (information == nullptr || length < sizeof(DWORD)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    // Example: a split logon's token that is not elevated answers 3, limited.
    DWORD type = !t->split() ? 1 : t->elevated() ? 2 : 3;
    std::memcpy(information, &type, sizeof(type));
    return TRUE;
  }
  if (information_class == TokenLinkedToken) {
    if (return_length) *return_length = sizeof(TOKEN_LINKED_TOKEN);
    // Only an elevated token of a split logon has a linked token. All others fail with
    // ERROR_NO_SUCH_LOGON_SESSION before the buffer is even checked.
    if (!t->elevated() || !t->split()) {
      SetLastError(ERROR_NO_SUCH_LOGON_SESSION);
      return FALSE;
    }
    if (information == nullptr || length < sizeof(TOKEN_LINKED_TOKEN)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    TOKEN_LINKED_TOKEN linked;
    // Each call adds a new handle to a split token that is not elevated and has its own empty
    // record.
    linked.LinkedToken =
        InsertHandle(std::make_shared<TokenObject>(false, true, std::make_shared<PrivilegeChanges>()));
    std::memcpy(information, &linked, sizeof(linked));
    return TRUE;
  }
  if (information_class == TokenPrivileges) {
    std::vector<LUID_AND_ATTRIBUTES> held;
    {
      // The lock is held while reading, so the listing never mixes states from an adjustment
      // running at the same time.
      std::lock_guard<std::mutex> hold(t->changes().lock);
      for (const auto& [name, luid] : Privileges()) {
        if (!HeldBy(*t, luid)) continue;
        LUID_AND_ATTRIBUTES entry;
        entry.Luid.LowPart = luid;
        const bool by_default = EnabledByDefault(*t, luid);
        auto changed = t->changes().enabled.find(luid);
        const bool enabled = changed != t->changes().enabled.end() ? changed->second : by_default;
        // Example: an elevated token lists SeImpersonatePrivilege with both flags; once disabled,
        // only SE_PRIVILEGE_ENABLED_BY_DEFAULT remains.
        entry.Attributes = (by_default ? SE_PRIVILEGE_ENABLED_BY_DEFAULT : 0) | (enabled ? SE_PRIVILEGE_ENABLED : 0);
        held.push_back(entry);
      }
    }
    // A header plus one entry per held privilege. A token that is not elevated holds two entries,
    // SeChangeNotifyPrivilege and SeShutdownPrivilege.
    const DWORD needed =
        static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) + held.size() * sizeof(LUID_AND_ATTRIBUTES));
    if (return_length) *return_length = needed;
    if (information == nullptr || length < needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    auto* out = static_cast<BYTE*>(information);
    const DWORD count = static_cast<DWORD>(held.size());
    // Written at the struct's offsets with memcpy, so the caller's buffer need not be aligned.
    std::memcpy(out + offsetof(TOKEN_PRIVILEGES, PrivilegeCount), &count, sizeof(count));
    std::memcpy(out + offsetof(TOKEN_PRIVILEGES, Privileges), held.data(), held.size() * sizeof(LUID_AND_ATTRIBUTES));
    return TRUE;
  }
  // Any other information class fails.
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL ImpersonateLoggedOnUser(HANDLE token) {
  auto t = GetHandleAs<TokenObject>(token);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A process that is not elevated cannot take on an elevated token.
  if (t->elevated() && !IsProcessElevated()) {
    SetLastError(ERROR_BAD_TOKEN_TYPE);
    return FALSE;
  }
  // Impersonating an elevated token in an elevated process clears the flag, leaving the thread as
  // RevertToSelf would.
  t_acts_not_elevated = !t->elevated();
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL RevertToSelf() {
  t_acts_not_elevated = false;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// A thread counts as elevated only when its process is elevated and the thread is not
// impersonating a limited token.
bool IsCallerElevated() { return !t_acts_not_elevated && IsProcessElevated(); }

BOOL CreateRestrictedToken(HANDLE existing_token, DWORD flags, DWORD disable_sid_count,
                           const SID_AND_ATTRIBUTES* sids_to_disable, DWORD, const LUID_AND_ATTRIBUTES*, DWORD,
                           const SID_AND_ATTRIBUTES*, HANDLE* new_token) {
  auto t = GetHandleAs<TokenObject>(existing_token);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (new_token == nullptr || (disable_sid_count > 0 && sids_to_disable == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool elevated = t->elevated();
  // Elevation is dropped by either flag or by disabling the Administrators SID. Other disabled
  // SIDs, deleted privileges and restricting SIDs are ignored.
  if (flags & (DISABLE_MAX_PRIVILEGE | LUA_TOKEN)) elevated = false;
  for (DWORD k = 0; k < disable_sid_count; ++k) {
    if (IsAdministratorsSid(sids_to_disable[k].Sid)) elevated = false;
  }
  *new_token = InsertHandle(std::make_shared<TokenObject>(elevated, t->split(), CopyChanges(t->changes())));
  return TRUE;
}

BOOL CreateProcessAsUserW(HANDLE token, const wchar_t* application_name, const wchar_t* command_line,
                          const SECURITY_ATTRIBUTES*, const SECURITY_ATTRIBUTES*, BOOL inherit_handles,
                          DWORD creation_flags, const void* environment, const wchar_t* current_directory,
                          const STARTUPINFOW* startup_info, PROCESS_INFORMATION* process_information) {
  auto t = GetHandleAs<TokenObject>(token);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Only elevation passes to the child: an elevated token lets it inherit the process's elevation,
  // any other token starts it not elevated. The security attributes are ignored.
  ChildElevation elevation = t->elevated() ? ChildElevation::kInherit : ChildElevation::kNotElevated;
  return CreateProcessWithElevation(elevation, application_name, command_line, inherit_handles, creation_flags,
                                    environment, current_directory, startup_info, process_information);
}

BOOL LookupPrivilegeValueW(const wchar_t*, const wchar_t* name, LUID* luid) {
  if (name == nullptr || luid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The system name is ignored, and the name matches without regard to case. HighPart is always 0.
  for (const auto& [known, value] : Privileges()) {
    if (EqualsNoCase(known, name)) {
      luid->LowPart = value;
      luid->HighPart = 0;
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, const TOKEN_PRIVILEGES* new_state, DWORD,
                           TOKEN_PRIVILEGES*, DWORD* return_length) {
  auto t = GetHandleAs<TokenObject>(token);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!disable_all && new_state == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The previous state is never written; return_length is always 0.
  if (return_length) *return_length = 0;
  bool all_assigned = true;
  // The lock is held across the whole adjustment, so a listing never sees it half done.
  std::lock_guard<std::mutex> hold(t->changes().lock);
  if (disable_all) {
    for (const auto& [name, luid] : Privileges()) {
      // Every held privilege is switched off, and new_state is ignored.
      if (HeldBy(*t, luid)) t->changes().enabled[luid] = false;
    }
  } else {
    // The entries follow one another as the caller laid them out.
    const LUID_AND_ATTRIBUTES* entries = new_state->Privileges;
    for (DWORD k = 0; k < new_state->PrivilegeCount; ++k) {
      const DWORD luid = entries[k].Luid.LowPart;
      // An entry for a privilege the token does not hold is skipped while the rest still apply.
      // The call still returns TRUE, so callers must read the last error to see
      // ERROR_NOT_ALL_ASSIGNED.
      if (!HeldBy(*t, luid)) {
        all_assigned = false;
        continue;
      }
      // Only LowPart picks the privilege. Any attributes without SE_PRIVILEGE_ENABLED disable it.
      t->changes().enabled[luid] = (entries[k].Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
  }
  // ERROR_SUCCESS is set explicitly so that a stale error is not mistaken for
  // ERROR_NOT_ALL_ASSIGNED.
  SetLastError(all_assigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

}  // namespace platform
