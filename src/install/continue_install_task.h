// The continue-install task: an install to be continued by a later run is
// saved as "task.json" in the data root's "continue_install_task" folder,
// and the launcher is registered to run at the user's next logon with the
// options that start the installer again with "auto-continue-install". A
// count inside the task ends the chain after two saves.
//
// The task is the whole install configuration of the run that takes it. An
// elevated run keeps it only where administrators alone can change it: it
// saves it in a task folder it makes admin-only (and in none that users
// could change), and takes it only as the door takes what it starts
// (common/process/trusted_start.h: the file and its folder, at their real
// place, only administrators' to change, held while it is read); a task
// anywhere else is none.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct ContinueInstallTask {
  std::int32_t count = 0;
  std::string installer_param;  // the install configuration as compact JSON
  std::string display_name;
  std::uint32_t timestamp = 0;
};

nlohmann::json ContinueInstallTaskToJson(const ContinueInstallTask& task);
// Throws the JSON library's error for a missing key or a wrong type.
ContinueInstallTask ContinueInstallTaskFromJson(const nlohmann::json& json);

// The task file's Windows path (its folder is not made).
std::wstring ContinueInstallTaskPath();

// Writes the logon entry that starts the launcher; the write's result.
bool SetInstallerAutoStart();
// The logon entry's text: the quoted launcher path and its options.
std::wstring InstallerAutoStartCommand();

void SaveContinueInstallTaskInfo(const ContinueInstallTask& task);
std::optional<ContinueInstallTask> TryGetContinueInstallTaskInfo();
// Removes the logon entry and the task file.
void RemoveContinueInstallTask(const std::string& installer_param, std::int32_t count, std::int32_t extra_code);

namespace continue_install {

// The parameters of the "auto_continue_install" event.
std::map<std::string, std::string> ReportParams(int action, int result, const std::string& installer_param,
                                                int count, int extra_code);
// Sends the "auto_continue_install" event.
void report(int action, int result, const std::string& installer_param, int count, int extra_code);

}  // namespace continue_install
