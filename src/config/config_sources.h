// What GConfig's set-up reads from the install pipeline above it: the
// app-info request (the disk space the configured app needs) and the saved
// continue-install task. The pipeline hands them over before GConfig::Init
// runs (ConnectPipelineSources, src/install/pipeline_sources.h); a source
// not handed over gives nothing (no app info, no saved task).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// A saved continue-install task as GConfig takes it over.
struct SavedContinueTask {
  std::int32_t count = 0;
  std::string installer_param;  // the install configuration as compact JSON
};

struct ConfigSources {
  // The app-detail service's "data" for an app id, as compact JSON; none on
  // any failure.
  std::function<std::optional<std::string>(const std::string& app_id)> request_app_info;
  // The saved continue-install task; none when there is none to read.
  std::function<std::optional<SavedContinueTask>()> read_continue_task;
  // Removes the taken task (its logon entry and its file) and reports it.
  std::function<void(const std::string& installer_param, std::int32_t count)> remove_continue_task;
  // Reports that a continued run found no usable task.
  std::function<void(const std::string& installer_param, std::int32_t count)> report_missing_continue_task;
};

// Thread-safe; a later call replaces every source.
void SetConfigSources(ConfigSources sources);
ConfigSources CurrentConfigSources();
