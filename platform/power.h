// The system power status, as GetSystemPowerStatus reports it, staged by
// machine.json's "power" object:
//
//   "power": {"ac_line_status", "battery_flag", "battery_life_percent",
//             "system_status_flag", "battery_life_time",
//             "battery_full_life_time", "error"}
//
// Every field is optional; the defaults describe a desktop without a system
// battery: on AC (1), battery flag 128 (no system battery), percent 255
// (unknown), status flag 0 (battery saver off), both life times 0xFFFFFFFF
// (unknown). "error" is a Win32 code with which the call fails.
#pragma once

#include "platform/win_types.h"

struct SYSTEM_POWER_STATUS {
  BYTE ACLineStatus = 0;         // 0 offline, 1 online, 255 unknown
  BYTE BatteryFlag = 0;          // 1 high, 2 low, 4 critical, 8 charging, 128 no system battery, 255 unknown
  BYTE BatteryLifePercent = 0;   // 0..100, 255 unknown
  BYTE SystemStatusFlag = 0;     // 1 battery saver on
  DWORD BatteryLifeTime = 0;     // seconds left, 0xFFFFFFFF unknown
  DWORD BatteryFullLifeTime = 0; // seconds on a full charge, 0xFFFFFFFF unknown
};

namespace platform {

// FALSE with the last error set when the machine makes the call fail or the
// pointer is null (ERROR_INVALID_PARAMETER).
BOOL GetSystemPowerStatus(SYSTEM_POWER_STATUS* status);

}  // namespace platform
