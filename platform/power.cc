/*
 * Fills SYSTEM_POWER_STATUS from the machine's staged "power" settings, one setting per field,
 * each with its own default. A staged error code makes the call fail before any field is read.
 */
#include "platform/power.h"

#include "platform/machine.h"
#include "platform/win_error.h"

namespace platform {

BOOL GetSystemPowerStatus(SYSTEM_POWER_STATUS* status) {
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Checked first, so a failing call leaves `status` untouched.
  const DWORD error = MachineSetting<DWORD>("power/error", ERROR_SUCCESS);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  status->ACLineStatus = MachineSetting<BYTE>("power/ac_line_status", 1);
  status->BatteryFlag = MachineSetting<BYTE>("power/battery_flag", 128);
  status->BatteryLifePercent = MachineSetting<BYTE>("power/battery_life_percent", 255);
  status->SystemStatusFlag = MachineSetting<BYTE>("power/system_status_flag", 0);
  status->BatteryLifeTime = MachineSetting<DWORD>("power/battery_life_time", 0xFFFFFFFFu);
  status->BatteryFullLifeTime = MachineSetting<DWORD>("power/battery_full_life_time", 0xFFFFFFFFu);
  return TRUE;
}

}  // namespace platform
