// The calling thread's last Win32 error, for a call that failed.
#pragma once

#include "platform/win_error.h"
#include "platform/win_types.h"

// The last error of the call that just failed, or `fallback` when that call
// set none (ERROR_SUCCESS): a failure is never reported as a success. Read it
// right after the failing call, before anything else can set it.
inline DWORD LastErrorOr(DWORD fallback) {
  const DWORD error = platform::GetLastError();
  return error != ERROR_SUCCESS ? error : fallback;
}
