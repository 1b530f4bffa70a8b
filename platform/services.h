// The machine's service control table (OpenSCManagerW, OpenServiceW,
// QueryServiceStatus, ControlService, DeleteService).
//
// The services a machine starts with come from machine.json's "services":
// a list of {"name", "state": "running" (default) or "stopped",
// "stop_fails": true (a stop request times out)}. Changes (a stop, a
// deletion) are kept in "services.json" at the root, which then holds the
// whole table; every process of the machine sees them. Names compare without
// regard to case. Opening the manager for anything beyond connecting and
// enumerating needs an elevated process (ERROR_ACCESS_DENIED otherwise).
#pragma once

#include "platform/win_types.h"

using SC_HANDLE = HANDLE;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

constexpr DWORD SERVICE_CONTROL_STOP = 0x00000001;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x00000004;

constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
constexpr DWORD SERVICE_STOPPED = 0x00000001;
constexpr DWORD SERVICE_RUNNING = 0x00000004;

constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

namespace platform {

// Only the local machine (null `machine_name`) and the active database.
SC_HANDLE OpenSCManagerW(const wchar_t* machine_name, const wchar_t* database_name, DWORD desired_access);
// ERROR_SERVICE_DOES_NOT_EXIST for a name the table does not hold.
SC_HANDLE OpenServiceW(SC_HANDLE manager, const wchar_t* service_name, DWORD desired_access);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// SERVICE_CONTROL_STOP stops a running service (ERROR_SERVICE_NOT_ACTIVE when
// stopped, ERROR_SERVICE_REQUEST_TIMEOUT when staged to fail);
// SERVICE_CONTROL_INTERROGATE reports the state; others are
// ERROR_INVALID_SERVICE_CONTROL.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
// Removes the service from the table; ERROR_SERVICE_MARKED_FOR_DELETE when
// another handle already deleted it.
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

}  // namespace platform
