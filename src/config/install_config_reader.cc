// GConfig's reading of the install configuration: the block appended to the
// program's file (or the saved continue-install task), merged with the
// from-source JSON of the command line.
#include <nlohmann/json.hpp>

#include "base/hex_text.h"
#include "base/logger.h"
#include "common/env/multi_inst.h"
#include "platform/module.h"
#include "src/config/config_block.h"
#include "src/config/config_sources.h"
#include "src/config/global_config.h"

namespace {

using json = nlohmann::json;

// Merges `from` into `into`: objects under the same key merge key by key,
// anything else replaces or is added. Both must be objects.
void MergeJson(json& into, const json& from) {
  // Only the top-level call can throw, because the recursion happens only when both sides are
  // objects; the from-source merge catches the error as json::exception.
  if (!into.is_object() || !from.is_object()) throw json::type_error::create(312, "cannot merge non-objects", &from);
  for (auto it = from.begin(); it != from.end(); ++it) {
    auto existing = into.find(it.key());
    // Example: merging {"a":{"y":3},"b":{"z":1}} into {"a":{"x":1,"y":2},"b":1} gives
    // {"a":{"x":1,"y":3},"b":{"z":1}}. Nested objects combine, and any other value is replaced.
    if (existing != into.end() && existing->is_object() && it->is_object()) {
      MergeJson(*existing, *it);
    } else {
      into[it.key()] = *it;
    }
  }
}

}  // namespace

void GConfig::ReadInstallConfig() {
  wchar_t own_path[MAX_PATH] = {};
  DWORD n = platform::GetModuleFileNameW(nullptr, own_path, MAX_PATH);
  // A result of zero is a failure, and a count of MAX_PATH means the path was truncated; in either
  // case install_json stays as it was.
  if (n == 0 || n >= MAX_PATH) {
    LOG("GetFileSizeEx failed.");
    return;
  }
  config_block::ReadResult block = config_block::ReadBlock(std::wstring(own_path, n));
  switch (block.status) {
    // Only a block that passes every check is stored, into both install_json and its copy. Every
    // other status logs and leaves both untouched.
    case config_block::ReadStatus::kOk:
      install_json = block.json;
      install_json_copy = block.json;
      return;
    case config_block::ReadStatus::kSizeFailed:
      LOG("GetFileSizeEx failed.");
      return;
    case config_block::ReadStatus::kTrailerFailed:
      LOG("ReadFile read magic block failed.");
      return;
    case config_block::ReadStatus::kBadMagic:
      LOG("compare magic failed.");
      return;
    case config_block::ReadStatus::kBlockFailed:
      LOG("ReadFile failed.");
      return;
    case config_block::ReadStatus::kMd5Mismatch:
      LOG("install json md5 mismatch");
      return;
  }
}

bool GConfig::InitInstallConfig() {
  if (parser.exist(L"auto-continue-install")) {
    app_from_caller = true;
    const ConfigSources sources = CurrentConfigSources();
    std::optional<SavedContinueTask> task;
    if (sources.read_continue_task) task = sources.read_continue_task();
    // Only task counts 1 and 2 are accepted. A missing task or any other count reports whatever
    // parameter text and count were found, then makes initialisation return false.
    if (!task || (task->count != 1 && task->count != 2)) {
      LOG("auto continue install but not find task info. abort!!");
      if (sources.report_missing_continue_task) {
        sources.report_missing_continue_task(task ? task->installer_param : std::string(), task ? task->count : 0);
      }
      return false;
    }
    install_json = task->installer_param;
    install_json_copy = task->installer_param;
    continue_task_count = task->count;
    // The saved task is removed only after its parameters are held in install_json.
    if (sources.remove_continue_task) sources.remove_continue_task(install_json, task->count);
  } else {
    ReadInstallConfig();
  }
  LOG("install source: {}", install_json);

  json merged;  // null at first
  try {
    merged = json::parse(install_json);
  } catch (const json::exception& e) {
    LOG("parse install json failed: {} raw: {}", e.what(), install_json);
    // Unparsable text leaves merged null, so the conversion below keeps every default.
    merged = json();
  }

  if (parser.exist(L"from-source")) {
    const std::string from_source = WideToUtf8(parser.get_text(L"from-source").value_or(L""));
    LOG("from source cmd: {}", from_source);
    try {
      json source = json::parse(from_source);
      // A from-source object that names app_id marks the app as coming from the caller, as the
      // continue-install path does.
      if (source.is_object() && source.contains("app_id")) app_from_caller = true;
      // Lets a from-source object stand alone when the install JSON was missing or unparsable. If
      // merged parsed to something other than an object, MergeJson throws and the merge is
      // skipped.
      if (merged.is_null()) merged = json::object();
      MergeJson(merged, source);
    } catch (const json::exception&) {
      LOG("merge install json failed. raw: {}", from_source);
    }
  }

  try {
    // Converting into a fresh struct means install_config and install_json change only when the
    // whole conversion succeeds. A null merged value converts to all defaults and dumps as the
    // text null.
    InstallConfig fresh;
    InstallConfigFromJson(merged, fresh);
    std::string text = merged.dump();
    install_config = std::move(fresh);
    install_json = std::move(text);
    install_json_copy = install_json;
  } catch (const json::exception&) {
    LOG("json to struct error");
  }
  LOG("install source after merge: {}", install_json);

  if (install_config.carousel_image_url) {
    // Each URL is appended after any entries carousel_images already holds.
    for (const auto& url : *install_config.carousel_image_url) carousel_images.push_back({false, url, L""});
  }

  const std::string link = install_config.client_pseudo_protocol.value_or("");
  if (!link.empty()) {
    // Removes only the first occurrence of the protocol text from the stored JSON string, then
    // brings the copy back in line.
    auto at = install_json.find(link);
    if (at != std::string::npos) install_json.erase(at, link.size());
    install_json_copy = install_json;
  }

  // A missing or still-default main version is replaced by the installed instance's version, but
  // only when the app is installed.
  if ((!install_config.veltris_main_version || *install_config.veltris_main_version == "1.0.0.0") &&
      IsInstalled()) {
    install_config.veltris_main_version = WideToUtf8(MultiInst::Instance().MainVersion());
  }

  // A missing ctrl_code gives no flags.
  ctrl_flags = install_config.ctrl_code.value_or(0);
  return true;
}
