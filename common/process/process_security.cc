/*
 * Reads and changes the current process's token, and removes the GET_VT driver service. Each
 * function opens its own token or service handles, which ScopedHandle and ScopedServiceHandle
 * close on return, so the functions share no state and need no order of calls.
 */
#include "common/process/process_security.h"

#include "base/scoped_handle.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/token.h"

bool IsProcessElevated() {
  ScopedHandle token;
  // A token that cannot be opened for query counts as not elevated.
  if (!platform::OpenProcessToken(platform::GetCurrentProcess(), platform::TOKEN_QUERY, token.receive())) return false;
  platform::TOKEN_ELEVATION elevation;
  DWORD length = 0;
  const BOOL ok =
      platform::GetTokenInformation(token.get(), platform::TokenElevation, &elevation, sizeof(elevation), &length);
  // A failed query also gives false, so the elevation field is read only after the query
  // succeeded.
  return ok && elevation.TokenIsElevated != 0;
}

void SetPrivilege(bool enable, const std::wstring& privilege_name) {
  ScopedHandle token;
  if (!platform::OpenProcessToken(platform::GetCurrentProcess(), platform::TOKEN_ADJUST_PRIVILEGES, token.receive())) {
    return;
  }
  platform::TOKEN_PRIVILEGES privileges;
  // A name the system does not know leaves the token as it was.
  if (platform::LookupPrivilegeValueW(nullptr, privilege_name.c_str(), &privileges.Privileges[0].Luid)) {
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = enable ? platform::SE_PRIVILEGE_ENABLED : 0;
    platform::AdjustTokenPrivileges(token.get(), FALSE, &privileges, sizeof(privileges), nullptr, nullptr);
  }
}

void DisablePrivilege(const std::wstring& privilege_name) { SetPrivilege(false, privilege_name); }

bool RemoveGetVtService() {
  ScopedServiceHandle manager(platform::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return false;
  ScopedServiceHandle service(platform::OpenServiceW(manager.get(), L"GET_VT", SERVICE_ALL_ACCESS));
  if (!service) return false;
  SERVICE_STATUS status;
  // The stop request goes out before the delete.
  platform::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
  platform::DeleteService(service.get());
  return true;
}
