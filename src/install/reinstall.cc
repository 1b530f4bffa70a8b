#include "src/install/reinstall.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <future>

#include "base/file_io.h"
#include "base/hex_text.h"
#include "base/logger.h"
#include "base/retry.h"
#include "base/windows_path.h"
#include "common/env/multi_inst.h"
#include "common/process/process_utils.h"
#include "common/system/module_files.h"
#include "ipc/client_type.h"
#include "ipc/ipc_sender.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/search_path.h"
#include "platform/system_facts.h"
#include "platform/win_error.h"
#include "src/config/global_config.h"
#include "src/shell/shell_integration.h"
#include "src/shell/shortcut.h"
#include "src/store/store_client.h"

namespace {

// The helper programs of the context menus each get this long (machine
// milliseconds); their exit codes are not looked at.
constexpr DWORD kContextMenuWaitMs = 15000;
constexpr std::uint64_t kAiAssistantQueryTimeoutMs = 2000;

std::wstring ApplicationVersionFile(const wchar_t* name) {
  return AppendPath(MultiInst::Instance().ComponentVersionDir(kComponentApplication, false), name);
}

struct WindowsVersion {
  DWORD major = 0;
  DWORD minor = 0;
  DWORD build = 0;  // the lower 16 bits
};

WindowsVersion ReadWindowsVersion() {
  WindowsVersion v;
  platform::RtlGetNtVersionNumbers(&v.major, &v.minor, &v.build);
  v.build &= 0xFFFF;
  return v;
}

}  // namespace

NormalModeOptions MakeNormalModeOptions() {
  const InstallConfig& c = g_config->install_config;
  const std::int32_t pullup = c.pullup_type.value_or(1);
  NormalModeOptions options;
  options.create_desktop_link = c.create_desktop_link.value_or(1) == 1;
  options.create_start_menu_link = c.create_start_menu_link.value_or(1) == 1;
  options.show_main_window = pullup == 1;
  options.show_tray = pullup != 3;
  return options;
}

std::wstring StoreUiDllBackupPath() {
  return AppendPath(MultiInst::Instance().UserDataDir(1, false), L"veltris.bak");
}

std::wstring Win11ContextMenuAppPath() {
  const std::wstring folder =
      AppendPath(MultiInst::Instance().ComponentVersionDir(kComponentApplication, true), L"win11_context_menu");
  CreateFolderTree(folder);
  return AppendPath(folder, L"PCzqxContextMenuApp.exe");
}

std::wstring ContextMenuExtDllPath() { return ApplicationVersionFile(L"context_menu_ext.dll"); }

std::wstring AiAssistantContextMenuDllPath() { return ApplicationVersionFile(L"VeltrisAiAssistantContextMenu.dll"); }

namespace store_ui::support {

bool RestoreStoreUiDll() {
  const std::wstring library = GetStoreUiDllPath();
  const std::wstring backup = StoreUiDllBackupPath();
  // A link anywhere on either path is no backup of ours and no library of
  // ours: the copy neither reads through the one nor writes through the
  // other (CopyOwnFile replaces a link on the library's path).
  const bool backup_is_link = HasLinkOnPath(backup);
  DWORD error = ERROR_SUCCESS;
  if (!backup_is_link && RetryUntilSuccess(
                             [&] {
                               error = CopyOwnFile(backup, library);
                               return error == ERROR_SUCCESS;
                             },
                             3, 1000)) {
    return true;
  }
  if (backup_is_link) {
    LOG("restore from backup refused, the backup is a link");
  } else {
    LOG("restore from backup failed, error: {}", error);
  }
  CreateFolderTree(PathParent(library));
  error = WriteWholeFile(library, {});
  if (error != ERROR_SUCCESS) {
    LOG("create empty store ui dll failed, error: {}", error);
    // A failure that records no code of its own would end the job as a
    // success: the library that must exist is missing.
    g_config->RecordError(kInstFileNotLanded, {static_cast<std::int32_t>(error)}, {WideToUtf8(PathLeaf(library))});
    return false;
  }
  return true;
}

}  // namespace store_ui::support

bool RegisterContextMenus() {
  WindowsVersion v = ReadWindowsVersion();
  if (v.major == 10 && v.build > 21999) {
    ShellOpen(Win11ContextMenuAppPath(), L"/i", true, L"", SW_HIDE, kContextMenuWaitMs);
  }
  v = ReadWindowsVersion();
  if (v.major > 9 || (v.major == 6 && v.minor == 4)) {
    // System32's regsvr32 by its full path: a bare name would be searched
    // for, beside the installer first.
    const std::wstring regsvr32 = AppendPath(platform::System32Folder(), L"regsvr32.exe");
    ShellOpen(regsvr32, fmt::format(L"/s \"{}\"", ContextMenuExtDllPath()), true, L"", SW_HIDE, kContextMenuWaitMs);
  }
  const std::wstring ai_extension = AiAssistantContextMenuDllPath();
  if (FileExists(ai_extension)) RegisterDllSilently(ai_extension);
  return true;
}

bool SwitchToNormalMode(const std::wstring& main_version, const NormalModeOptions& options) {
  if (!store_ui::support::RestoreStoreUiDll()) return false;
  if (options.create_desktop_link) CreateSdkDesktopLinkOnce();
  if (options.create_start_menu_link) CreateShortcut(PlaceStartMenuLink, kLaunchFromStartMenuLink);
  RegisterApkAssociation();
  RegisterContextMenus();
  RegisterUninstallEntry(main_version, false);
  SendStoreSwitchToNormalMode(NormalModeMessage{options.show_tray, options.show_main_window});
  // The query runs on a task of its own; the job waits for it to end.
  ipc::IpcQuerier::Query(ipc::ClientType::kAiAssistant, ipc::QueryId::kAiAssistant, nlohmann::json(nullptr),
                         kAiAssistantQueryTimeoutMs)
      .wait();
  return true;
}

InstErrorCode Reinstall::Main() {
  NotifyStart();
  // The product is where its install root says.
  const std::wstring root = MultiInst::Instance().InstallRoot(false);
  std::optional<std::vector<PathHold>> roots = PrepareInstallRoots(root, root);
  if (!roots) return BadExit("prepare install folder fail", kInstExtractFailed);
  root_holds_ = std::move(*roots);
  struct LetGo {
    std::vector<PathHold>& holds;
    ~LetGo() { holds.clear(); }
  } let_go{root_holds_};
  NotifyInstallStart();
  const HRESULT hr = platform::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) LOG("CoInitialize failed {}", hr);
  const NormalModeOptions options = MakeNormalModeOptions();
  const std::wstring version = Utf8ToWide(g_config->install_config.veltris_main_version.value_or(""));
  if (!SwitchToNormalMode(version, options)) {
    // RestoreStoreUiDll recorded code 9; the fallback keeps any other path
    // to this exit from ending as a success.
    return BadExit("switch to normal mode fail", kInstFileNotLanded);
  }
  NotifyInstallEnd();
  NotifyComplete();
  return kInstSuccess;
}
