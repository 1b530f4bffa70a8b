#include "common/process/process_security.h"

#include "platform/handles.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/token.h"

bool IsProcessElevated() {
  HANDLE token = nullptr;
  if (!platform::OpenProcessToken(platform::GetCurrentProcess(), platform::TOKEN_QUERY, &token)) return false;
  platform::TOKEN_ELEVATION elevation;
  DWORD length = 0;
  const BOOL ok = platform::GetTokenInformation(token, platform::TokenElevation, &elevation, sizeof(elevation), &length);
  platform::CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

void SetPrivilege(bool enable, const std::wstring& privilege_name) {
  HANDLE token = nullptr;
  if (!platform::OpenProcessToken(platform::GetCurrentProcess(), platform::TOKEN_ADJUST_PRIVILEGES, &token)) return;
  platform::TOKEN_PRIVILEGES privileges;
  if (platform::LookupPrivilegeValueW(nullptr, privilege_name.c_str(), &privileges.Privileges[0].Luid)) {
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = enable ? platform::SE_PRIVILEGE_ENABLED : 0;
    platform::AdjustTokenPrivileges(token, FALSE, &privileges, sizeof(privileges), nullptr, nullptr);
  }
  platform::CloseHandle(token);
}

void DisablePrivilege(const std::wstring& privilege_name) { SetPrivilege(false, privilege_name); }

bool RemoveGetVtService() {
  SC_HANDLE manager = platform::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service = platform::OpenServiceW(manager, L"GET_VT", SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    platform::CloseServiceHandle(manager);
    return false;
  }
  SERVICE_STATUS status;
  platform::ControlService(service, SERVICE_CONTROL_STOP, &status);
  platform::DeleteService(service);
  platform::CloseServiceHandle(service);
  platform::CloseServiceHandle(manager);
  return true;
}
