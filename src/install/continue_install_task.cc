#include "src/install/continue_install_task.h"

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/hex_text.h"
#include "base/json_depth.h"
#include "base/json_fields.h"
#include "base/json_numbers.h"
#include "base/logger.h"
#include "common/env/installer_entries.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/process/command_builder.h"
#include "common/process/process_utils.h"
#include "common/process/trusted_start.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/security.h"
#include "platform/win_error.h"
#include "src/report/reporter.h"

namespace {

using json = nlohmann::json;

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValue[] = L"VeltrisInstaller";
constexpr std::int32_t kCountLimit = 3;
// A task larger than this is none; it is not read whole.
constexpr std::uint64_t kTaskMaxBytes = 1u << 20;

std::wstring JoinPath(std::wstring dir, const std::wstring& name) {
  if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  return dir + name;
}

// The data root, or nothing when it does not exist or cannot be read. A save
// makes it first (the task is written there); a read or a removal only looks,
// so a run that saved no task (a window quit at its start) leaves no data
// root behind.
std::optional<std::wstring> ExistingDataRoot(bool make) {
  std::wstring root = MultiInst::Instance().DataRoot(make);
  DWORD attributes = platform::GetFileAttributesW(root.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::nullopt;
  return root;
}

std::wstring TaskFolder(const std::wstring& data_root) { return ContinueInstallTaskFolderIn(data_root); }

}  // namespace

json ContinueInstallTaskToJson(const ContinueInstallTask& task) {
  return json{{"count", task.count},
              {"display_name", task.display_name},
              {"installer_param", task.installer_param},
              {"timestamp", task.timestamp}};
}

ContinueInstallTask ContinueInstallTaskFromJson(const json& j) {
  ContinueInstallTask task;
  const json& count = json_fields::NumberField(j, "count");
  const json& timestamp = json_fields::NumberField(j, "timestamp");
  // Numbers of a file anyone who can write the data folder can change: an
  // integer is narrowed, a floating-point value truncated, one that no 64-bit
  // integer holds throws (out-of-range error 406) and the task reads as none.
  task.count = static_cast<std::int32_t>(json_fields::WholeInt64(count, "count"));
  task.display_name = j.at("display_name").get<std::string>();
  task.installer_param = j.at("installer_param").get<std::string>();
  task.timestamp = static_cast<std::uint32_t>(json_fields::WholeUint64(timestamp, "timestamp"));
  return task;
}

std::wstring ContinueInstallTaskPath() {
  return JoinPath(TaskFolder(MultiInst::Instance().DataRoot()), L"task.json");
}

std::wstring InstallerAutoStartCommand() {
  const std::wstring launcher = JoinPath(MultiInst::Instance().ComponentDir(1, true), L"VeltrisLauncher.exe");
  const std::wstring options = BuildCommandLine({{"auto-continue-install", "1"},
                                                 {"launch-proc-name", "VeltrisInstaller.exe"},
                                                 {"from", "9"}});
  return L"\"" + launcher + L"\" " + options;
}

bool SetInstallerAutoStart() {
  return RegWriteString(HKEY_CURRENT_USER, kRunKey, kRunValue, InstallerAutoStartCommand());
}

void SaveContinueInstallTaskInfo(const ContinueInstallTask& task) {
  if (task.count >= kCountLimit) {
    LOG("save continue install task limit! {} {}", task.count, kCountLimit);
    continue_install::report(2, 1, task.installer_param, task.count, 0);
    return;
  }
  std::optional<std::wstring> root = ExistingDataRoot(true);
  if (!root) {
    LOG("data dir not exist");
    continue_install::report(2, 2, task.installer_param, task.count, 0);
    return;
  }
  const std::wstring folder = TaskFolder(*root);
  // The task folder is the installer's own: a link planted on its way is
  // replaced by a folder, never written into (nor is one at "task.json",
  // which WriteWholeFile replaces). It is made one level below the data
  // root, which exists; a file in its place is an error.
  // An elevated run reads the task back only from where administrators
  // alone can change it: it makes the folder so, and saves nothing in one
  // that users could change (the run that reads it would not take it).
  const bool elevated = platform::IsProcessElevated();
  bool ready = ClearLinksOnPath(folder) == ERROR_SUCCESS;
  if (ready) {
    const DWORD attributes = platform::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      ready = platform::CreateDirectoryW(folder.c_str(), elevated ? platform::AdminOnlyFolderSecurity() : nullptr) !=
              FALSE;
    } else {
      ready = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
  }
  if (ready && elevated && !platform::OnlyAdministratorsCanChange(folder.c_str())) {
    LOG("the task folder {} is not only administrators' to change: no task is saved there", WideToUtf8(folder));
    ready = false;
  }
  if (!ready) {
    continue_install::report(2, 0, task.installer_param, task.count, 0);
    return;
  }
  const std::wstring path = JoinPath(folder, L"task.json");
  const std::string path_text = WideToUtf8(path);
  // A task that cannot be written whole (a full or read-only drive) is not
  // saved; what was written goes.
  if (WriteWholeFile(path, ContinueInstallTaskToJson(task).dump()) != ERROR_SUCCESS) {
    LOG("file save fail {}", path_text);
    return;
  }
  LOG("save task info {}", path_text);
  continue_install::report(2, 1, task.installer_param, task.count, 0);
}

std::optional<ContinueInstallTask> TryGetContinueInstallTaskInfo() {
  std::optional<std::wstring> root = ExistingDataRoot(false);
  if (!root) return std::nullopt;
  const std::wstring path = JoinPath(TaskFolder(*root), L"task.json");
  std::string text;
  // An elevated run takes its whole install configuration from the task:
  // only a file administrators alone can change, at its real place, held
  // while it is read (common/process/trusted_start.h); anything else is no
  // task (logged).
  const DWORD error = platform::IsProcessElevated() ? ReadTrustedFile(path, &text, kTaskMaxBytes)
                                                     : ReadWholeFile(path, &text, kTaskMaxBytes);
  if (error != ERROR_SUCCESS) return std::nullopt;
  ContinueInstallTask task;
  try {
    task = ContinueInstallTaskFromJson(json_fields::ParseBounded(text));
  } catch (const json::exception& e) {
    LOG("try get task info. parse json failed e:{}", e.what());
    return std::nullopt;
  }
  continue_install::report(3, 1, task.installer_param, task.count, 0);
  return task;
}

void RemoveContinueInstallTask(const std::string& installer_param, std::int32_t count, std::int32_t extra_code) {
  RegDeleteValues(kRunKey, {kRunValue});
  std::optional<std::wstring> root = ExistingDataRoot(false);
  if (!root) {
    LOG("data dir not exist");
    return;
  }
  const std::wstring path = JoinPath(TaskFolder(*root), L"task.json");
  const int code = static_cast<int>(DeleteOwnFile(path));
  LOG("remove continue install task file. path {} code {}", WideToUtf8(path), code);
  continue_install::report(1, code, installer_param, count, extra_code);
}

namespace continue_install {
namespace {

// The "app_id" of the install configuration; empty, with the JSON library's
// message in `error`, when the text is not JSON or has no such string.
std::string PackageNameOf(const std::string& installer_param, std::string* error) {
  try {
    return json_fields::ParseBounded(installer_param).at("app_id").get<std::string>();
  } catch (const json::exception& e) {
    *error = e.what();
    return {};
  }
}

std::map<std::string, std::string> EventParams(int action, int result, const std::string& installer_param,
                                               int count, const std::string& pkgname, int extra_code) {
  return {{"action", std::to_string(action)},
          {"proc_name", WideToUtf8(GetCurrentExeName())},
          {"result", std::to_string(result)},
          {"from_source", installer_param},
          {"count", std::to_string(count)},
          {"pkgname", pkgname},
          {"extra_code", std::to_string(extra_code)}};
}

}  // namespace

std::map<std::string, std::string> ReportParams(int action, int result, const std::string& installer_param,
                                                int count, int extra_code) {
  std::string error;
  return EventParams(action, result, installer_param, count, PackageNameOf(installer_param, &error), extra_code);
}

void report(int action, int result, const std::string& installer_param, int count, int extra_code) {
  std::string error;
  const std::string pkgname = PackageNameOf(installer_param, &error);
  if (!error.empty()) LOG("auto continue install. report. parse json failed e:{}", error);
  veltris_report::Reporter::Instance().Report(
      "auto_continue_install", EventParams(action, result, installer_param, count, pkgname, extra_code));
}

}  // namespace continue_install
