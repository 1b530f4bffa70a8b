// The machine's service control table (OpenSCManagerW, OpenServiceW,
// CreateServiceW, StartServiceW, QueryServiceStatus, ControlService,
// DeleteService).
//
// The services a machine starts with come from machine.json's "services":
// a list of {"name", "state": "running" (default) or "stopped",
// "stop_fails": true (a stop request times out)}. Changes (a creation, a
// start, a stop, a deletion) are kept in "services.json" at the root, which
// then holds the whole table; every process of the machine sees them, and
// changes are made under a machine-wide lock so that none is lost. A
// created service also keeps "display_name", "type", "start_type",
// "error_control" and "image_path". Names compare without regard to case.
// Opening the manager for anything beyond connecting and enumerating needs an
// elevated process (ERROR_ACCESS_DENIED otherwise).
//
// A kernel driver service starts only when its image file exists and the
// machine knows the driver (see devices.h); while it runs, the device the
// driver serves can be opened. Stopping or deleting it takes the device away.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

using SC_HANDLE = HANDLE;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

constexpr DWORD SERVICE_CONTROL_STOP = 0x00000001;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x00000004;

constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;

constexpr DWORD SERVICE_BOOT_START = 0x00000000;
constexpr DWORD SERVICE_SYSTEM_START = 0x00000001;
constexpr DWORD SERVICE_AUTO_START = 0x00000002;
constexpr DWORD SERVICE_DEMAND_START = 0x00000003;
constexpr DWORD SERVICE_DISABLED = 0x00000004;

constexpr DWORD SERVICE_ERROR_IGNORE = 0x00000000;
constexpr DWORD SERVICE_ERROR_NORMAL = 0x00000001;
constexpr DWORD SERVICE_ERROR_SEVERE = 0x00000002;
constexpr DWORD SERVICE_ERROR_CRITICAL = 0x00000003;

constexpr DWORD SERVICE_STOPPED = 0x00000001;
constexpr DWORD SERVICE_RUNNING = 0x00000004;

constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;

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
// Registers a stopped service. Needs a manager opened with
// SC_MANAGER_CREATE_SERVICE (ERROR_ACCESS_DENIED). ERROR_SERVICE_EXISTS when
// the name is taken, ERROR_INVALID_NAME for an empty name,
// ERROR_INVALID_PARAMETER for an empty image path or an unknown type, start
// type or error control. The load-order group, tag, dependencies, account
// and password are accepted and not kept.
SC_HANDLE CreateServiceW(SC_HANDLE manager, const wchar_t* service_name, const wchar_t* display_name,
                         DWORD desired_access, DWORD service_type, DWORD start_type, DWORD error_control,
                         const wchar_t* binary_path_name, const wchar_t* load_order_group, DWORD* tag_id,
                         const wchar_t* dependencies, const wchar_t* service_start_name, const wchar_t* password);
// Starts a stopped service (arguments are accepted and not used). Needs a
// handle opened with SERVICE_START (ERROR_ACCESS_DENIED);
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED, and for a kernel
// driver the error of loading its image (devices.h: ERROR_FILE_NOT_FOUND
// for a missing file, ERROR_PATH_NOT_FOUND for a missing folder,
// ERROR_BAD_EXE_FORMAT for a file the machine does not know as a driver, or
// the driver's staged error).
BOOL StartServiceW(SC_HANDLE service, DWORD argc, const wchar_t** argv);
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

// For the device layer: the image paths (Windows paths) of the kernel driver
// services that run now.
std::vector<std::wstring> RunningKernelDriverImages();

}  // namespace platform
