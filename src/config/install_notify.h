// The observer between an install job and its front end, and the hook that
// connects it to the product's IPC: other processes report the store app's
// install state, control the installation, change the installer's
// parameters, report the environment check, and ask a download-only
// installer to stop.
//
// The front ends derive from it. The most-derived front end calls InitIpc at
// the end of its construction and DetachIpc at the start of its destruction:
// the IPC handlers are registered once per process and reach whichever
// observer is attached, so a message never reaches an observer that is half
// built or half destroyed (DetachIpc waits for handlers that are running).
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/win_types.h"
#include "src/config/install_codes.h"

class IInstallNotify {
 public:
  IInstallNotify() = default;
  virtual ~IInstallNotify();
  IInstallNotify(const IInstallNotify&) = delete;
  IInstallNotify& operator=(const IInstallNotify&) = delete;

  // A job's or an IPC handler's notice; any thread.
  virtual void NotifyInstallCtrl(const InstallNotifyInfo& info) = 0;
  // The store app's install state (message 50001); an IPC thread.
  virtual void NotifyAppInstallCtrl(const InstallerAppInstallState& state) = 0;
  virtual void OnInstallerParams(const InstallerParams& params);
  virtual HWND GetWindowHandle();
  virtual void OnInstallCtrl(const InstallNotifyInfo& info) = 0;
  virtual void OnAppInstallCtrl(const InstallerAppInstallState& state) = 0;
  // User control from IPC: 0 resume, 1 pause, 2 stop.
  virtual void OnUserInstallCtrl(const InstallCtrl& ctrl) = 0;
  virtual void Reserved();

  // Registers the installer's message handlers (50001, 50002, 50004, 50005)
  // and, for a download-only run, the responder of query 50001, once per
  // process, and attaches this observer to them.
  void InitIpc();
  // Detaches this observer: handlers that run for it finish first, later
  // messages reach no observer. Safe to call more than once.
  void DetachIpc();

  // The handler bodies, as the registered callables run them.
  static bool HandleAppInstallState(IInstallNotify& notify, const nlohmann::json& data);
  static bool HandleInstallCtrl(IInstallNotify& notify, const nlohmann::json& data);
  static bool HandleInstallerParams(IInstallNotify& notify, const nlohmann::json& data);
  static bool HandleCheckEnvironmentResult(IInstallNotify& notify, const nlohmann::json& data);
  static nlohmann::json AnswerStopDownload(IInstallNotify& notify, const nlohmann::json& data);
};

// Machine-clock nanoseconds of the last environment-check result 1 (the
// check is running); 0 until one arrived.
std::int64_t LastEnvironmentCheckTime();
// Forgets the last result (LastEnvironmentCheckTime reads 0 again), as a new
// process would start. For a process that plays many runs one after another
// on machines of their own (the tests); a run never calls it.
void ForgetEnvironmentCheck();

// Monotonic time of the machine's clock in nanoseconds (time_scale applies).
std::int64_t MachineSteadyNanoseconds();
