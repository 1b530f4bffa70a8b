// The installer's entry: start-up, the choice of front end and install job,
// and shut-down. WinMain returns the process exit code: GConfig's error code,
// or 0 when start-up ends the process early.
#pragma once

#include <map>
#include <string>

#include "platform/win_types.h"

int WinMain(HINSTANCE instance);

// True when the installer may go on; false when the configuration failed or
// another installer already runs.
bool Initialize(HINSTANCE instance);
// Stops what Initialize started; safe after a failed or partial Initialize.
void Uninitialize();

// Writes the device id as "svid" under the product's Env key in HKLM, then
// HKCU; failures are ignored.
void SaveDeviceIdToRegistry(const std::string& device_id);

// Removes the "install-resources" temporary folder, ignoring every error.
void RemoveInstallResourcesFolder();

// The parameters of the "env_status" event.
std::map<std::string, std::string> EnvironmentStateParams(const std::string& source);
void ReportEnvironmentState(const std::string& source);

// The environment-report thread runs detached; the process waits for it at
// most `ms` machine milliseconds before it ends, so nothing it uses is
// destroyed under it. True when it has finished (or never started).
void StartEnvironmentReportThread();
bool WaitEnvironmentReportThread(DWORD ms);

// The job WinMain chooses.
enum class InstallJobKind { kNone, kInstall, kReinstall };
InstallJobKind ChooseInstallJob();
// Whether the silent front end is chosen (else the window).
bool ChooseSilentFrontEnd();
