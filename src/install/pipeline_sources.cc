/*
 * Gives the config set-up its four links into the install pipeline (the app-info request, and
 * reading, removing and reporting a missing continue-install task) as callbacks in one
 * ConfigSources passed to SetConfigSources.
 */
#include "src/install/pipeline_sources.h"

#include "src/config/config_sources.h"
#include "src/install/app_info_request.h"
#include "src/install/continue_install_task.h"

void ConnectPipelineSources() {
  ConfigSources sources;
  sources.request_app_info = [](const std::string& app_id) { return RequestAppInfo(app_id); };
  sources.read_continue_task = []() -> std::optional<SavedContinueTask> {
    // With no saved task the callback yields nullopt; otherwise only its count and installer_param
    // are passed on.
    std::optional<ContinueInstallTask> task = TryGetContinueInstallTaskInfo();
    if (!task) return std::nullopt;
    return SavedContinueTask{task->count, task->installer_param};
  };
  sources.remove_continue_task = [](const std::string& installer_param, std::int32_t count) {
    RemoveContinueInstallTask(installer_param, count, 0);
  };
  sources.report_missing_continue_task = [](const std::string& installer_param, std::int32_t count) {
    continue_install::report(5, 0, installer_param, count, 0);
  };
  SetConfigSources(std::move(sources));
}
