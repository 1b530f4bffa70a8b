// The installer's entry: start-up, the choice of front end and install job,
// and shut-down. WinMain returns the process exit code: GConfig's error code,
// or 0 when start-up ends the process early.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/win_types.h"
#include "src/config/install_notify.h"
#include "src/install/install_impl.h"

// What WinMain needs of a front end. The program's main names the maker
// (MakeFrontEnd, front_end_maker.h: the silent front end of install/ or the
// window of ui/) before WinMain runs; a program without one runs no front
// end.
struct FrontEnd {
  std::shared_ptr<IInstallNotify> observer;  // the jobs hold it weakly
  std::function<void(std::shared_ptr<InstallImpl>)> set_job;
  std::function<void()> exec;
};
// Makes the silent (true) or the window front end; nothing for a front end
// that is not built.
using FrontEndMaker = std::function<std::optional<FrontEnd>(bool silent)>;
void SetFrontEndMaker(FrontEndMaker maker);

// Tells the user that another installer runs and waits for the answer
// (`sdk`: the software-manager SDK started this one). The program's main
// names it before WinMain; without one start-up shows nothing.
using OtherInstallerNotice = std::function<void(bool sdk)>;
void SetOtherInstallerNotice(OtherInstallerNotice notice);

int WinMain(HINSTANCE instance);

// True when the installer may go on; false when the configuration failed or
// another installer already runs.
bool Initialize(HINSTANCE instance);
// Stops what Initialize started; safe after a failed or partial Initialize.
// Every road of the run ends here (the window's quit, the silent end, a
// failure): what the run made in its own temporary folder is removed
// (RemoveWhatTheRunMadeInOwnTemp, common/env/own_temp.h), unless another
// installer runs.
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
// For an installed product, one that needs a repair or nothing: whether what
// the installer laid down in its folders (where its product key says) must
// be laid out afresh before anything of it is used (InstallersEntries
// NeedLayingOutAfresh, src/install/moved_aside.h), `*why` saying why. Only
// an elevated process judges (one that is not elevated has no rights to
// lend); false otherwise.
bool InstalledFolderUsersCanChange(std::string* why);
// Aims the install job at the installed product's install and data folders
// to lay out afresh there what the installer lays down (GConfig's folders
// set to them, logged with `why`; GConfig::lay_out_afresh set).
void InstallAfreshAtInstalledFolders(const std::string& why);
// Whether the silent front end is chosen (else the window).
bool ChooseSilentFrontEnd();
