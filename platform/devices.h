// Kernel drivers and the devices they serve ("\\.\Name" paths).
//
// machine.json's "kernel_drivers" tells which driver images the machine can
// load: an object keyed by the image's file name (any case), each
// {"device": the device name it creates ("InfoDriver" for "\\.\InfoDriver"),
//  "reply": the 32-bit word it answers to every I/O control,
//  "start_error": a Win32 code that loading it fails with (a refused
//  signature, say), "ioctl_error": a Win32 code every I/O control fails
//  with}. All keys are optional; a driver without "device" serves none.
//
// A driver service (services.h) loads its image when it starts; the device
// exists while one running driver service's image names it, and goes away
// when that service stops or is deleted. An open handle keeps answering as
// the driver did when it was opened. Every I/O control is noted as one JSON
// line in "device_io.jsonl" at the root ({"code", "device", "input" in
// lower-case hex, "output_size"}), for tests to read.
#pragma once

#include <string>

#include "platform/win_types.h"

struct OVERLAPPED;

namespace platform {

// True for "\\.\Name" where Name is a device name (not "C:" and no further
// separator); such names go to OpenDevice instead of the file system.
bool IsDevicePath(const wchar_t* name);

// CreateFileW of a device path: ERROR_FILE_NOT_FOUND while no running driver
// serves it. Access, sharing and disposition are accepted as given.
HANDLE OpenDevice(const wchar_t* name, DWORD access, DWORD share, DWORD disposition);

// Sends a control code to an opened device (`overlapped` must be null). The
// driver writes its 4-byte reply word to `out` and sets `returned` to 4;
// ERROR_INSUFFICIENT_BUFFER when `out_size` is below 4, ERROR_INVALID_HANDLE
// for a handle that is not a device, or the driver's staged "ioctl_error".
// FSCTL_GET_REPARSE_POINT (no input) on a file handle reads the link it is
// open on (ReadReparsePoint, platform/symbolic_links.h); FSCTL_SET_REPARSE_POINT
// (no output) on a folder handle makes the folder a junction
// (WriteReparsePoint).
BOOL DeviceIoControl(HANDLE device, DWORD control_code, const void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned, OVERLAPPED* overlapped);

// For the service table: whether the machine can load the driver image at a
// Windows path (a "\??\" prefix is allowed; a relative path lies under the
// Windows folder). ERROR_SUCCESS, ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND when the file is missing, ERROR_BAD_EXE_FORMAT when
// the machine does not know it as a driver, or its "start_error".
DWORD LoadKernelDriver(const std::wstring& image_path);

}  // namespace platform
