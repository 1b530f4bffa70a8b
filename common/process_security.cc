/*
 * Queries and adjusts the current process's access token. Each function opens the token with only
 * the access it needs, makes one query or adjustment, and closes the handle before returning, so
 * no token handle outlives a call.
 */
#include "common/process_security.h"

#include "platform/handles.h"
#include "platform/process.h"
#include "platform/token.h"

bool IsProcessElevated() {
  HANDLE token = nullptr;
  if (!platform::OpenProcessToken(platform::GetCurrentProcess(), platform::TOKEN_QUERY, &token)) return false;
  platform::TOKEN_ELEVATION elevation;
  DWORD length = 0;
  const BOOL ok = platform::GetTokenInformation(token, platform::TokenElevation, &elevation, sizeof(elevation), &length);
  platform::CloseHandle(token);
  // The result is false when the token cannot be opened or the elevation query fails, and also
  // when the query succeeds but TokenIsElevated is zero.
  return ok && elevation.TokenIsElevated != 0;
}

void SetPrivilege(bool enable, const std::wstring& privilege_name) {
  HANDLE token = nullptr;
  if (!platform::OpenProcessToken(platform::GetCurrentProcess(), platform::TOKEN_ADJUST_PRIVILEGES, &token)) return;
  platform::TOKEN_PRIVILEGES privileges;
  // A privilege name the system does not know leaves the token unchanged, and the handle is still
  // closed below.
  if (platform::LookupPrivilegeValueW(nullptr, privilege_name.c_str(), &privileges.Privileges[0].Luid)) {
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = enable ? platform::SE_PRIVILEGE_ENABLED : 0;
    platform::AdjustTokenPrivileges(token, FALSE, &privileges, sizeof(privileges), nullptr, nullptr);
  }
  platform::CloseHandle(token);
}

void DisablePrivilege(const std::wstring& privilege_name) { SetPrivilege(false, privilege_name); }
