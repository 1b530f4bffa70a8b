/*
 * Registers the driver file from the application's version folder as a service, starts it, asks
 * its device for the virtualization state and removes the service again. ProbeVtDriver holds the
 * record's mutex for the whole probe, so concurrent callers wait and then see its result.
 * AskDriver saves whatever answer the device gave.
 */
#include "common/probes/vt_driver_probe.h"

#include <string>

#include "base/scoped_handle.h"
#include "base/windows_path.h"
#include "common/env/multi_inst.h"
#include "common/probes/vt_state.h"
#include "common/process/process_security.h"
#include "common/process/trusted_start.h"
#include "platform/devices.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/services.h"
#include "platform/win_error.h"

namespace {

constexpr wchar_t kServiceName[] = L"GET_VT";
constexpr wchar_t kDriverFile[] = L"cpuinfo_signed.sys";
constexpr wchar_t kDevicePath[] = L"\\\\.\\InfoDriver";
constexpr wchar_t kDebugPrivilege[] = L"SeDebugPrivilege";

// Asks the driver's device; -1 when it cannot be opened.
std::int32_t AskDriver() {
  ScopedHandle device(platform::CreateFileW(kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!device) return -1;
  const std::uint32_t command = kVtQueryCommand;
  std::uint32_t reply = 0;
  DWORD returned = 0;
  // The call's own result does not matter: a failed call leaves the word 0.
  platform::DeviceIoControl(device.get(), kVtControlCode, &command, sizeof(command), &reply, sizeof(reply), &returned,
                            nullptr);
  std::int32_t state = -1;
  // Any reply other than the two known words stays -1, including the 0 left by a failed call.
  if (reply == kVtReplyEnabled) state = 1;
  if (reply == kVtReplyDisabled) state = 0;
  param::SaveVtState(state);
  RemoveGetVtService();
  return state;
}

}  // namespace

std::int32_t ProbeVtDriver(VtProbeState& probe) {
  std::lock_guard<std::mutex> hold(probe.mutex);
  if (probe.state != -2) return probe.state;
  // Set before any step can fail, so a failed probe keeps -1 and is not run again.
  probe.state = -1;
  const std::wstring version_dir = MultiInst::Instance().ComponentVersionDir(kComponentApplication, true);
  if (version_dir.empty()) return probe.state;  // no driver of ours to register
  const std::wstring driver_path = AppendPath(version_dir, kDriverFile);
  // The debug privilege is switched on only around removing and starting the service.
  SetPrivilege(true, kDebugPrivilege);
  RemoveGetVtService();  // what an interrupted earlier probe left
  if (StartDriverService(kServiceName, driver_path)) probe.state = AskDriver();
  SetPrivilege(false, kDebugPrivilege);
  return probe.state;
}
