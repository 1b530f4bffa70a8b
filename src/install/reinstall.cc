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
#include "common/env/registry_access.h"
#include "common/process/process_utils.h"
#include "common/process/trusted_start.h"
#include "common/system/held_file.h"
#include "common/system/module_files.h"
#include "downloader/file_hash.h"
#include "ipc/client_type.h"
#include "ipc/ipc_sender.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/machine.h"
#include "platform/search_path.h"
#include "platform/security.h"
#include "platform/system_facts.h"
#include "platform/win_error.h"
#include "src/config/global_config.h"
#include "src/install/moved_aside.h"
#include "src/shell/shell_integration.h"
#include "src/shell/shortcut.h"
#include "src/store/store_client.h"

namespace {

// The helper programs of the context menus each get this long (machine
// milliseconds); their exit codes are not looked at.
constexpr DWORD kContextMenuWaitMs = 15000;
constexpr std::uint64_t kAiAssistantQueryTimeoutMs = 2000;

// Empty when there is no version folder of ours.
std::wstring ApplicationVersionFile(const wchar_t* name) {
  const std::wstring dir = MultiInst::Instance().ComponentVersionDir(kComponentApplication, false);
  return dir.empty() ? dir : AppendPath(dir, name);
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

std::wstring Win11ContextMenuAppPath() {
  const std::wstring version_dir = MultiInst::Instance().ComponentVersionDir(kComponentApplication, true);
  if (version_dir.empty()) return version_dir;
  const std::wstring folder = AppendPath(version_dir, L"win11_context_menu");
  CreateFolderTree(folder);
  return AppendPath(folder, L"PCzqxContextMenuApp.exe");
}

std::wstring ContextMenuExtDllPath() { return ApplicationVersionFile(L"context_menu_ext.dll"); }

std::wstring AiAssistantContextMenuDllPath() { return ApplicationVersionFile(L"VeltrisAiAssistantContextMenu.dll"); }

bool RegisterContextMenus() {
  WindowsVersion v = ReadWindowsVersion();
  if (v.major == 10 && v.build > 21999) {
    const std::wstring program = Win11ContextMenuAppPath();
    if (!program.empty()) ShellOpen(program, L"/i", true, L"", SW_HIDE, kContextMenuWaitMs);
  }
  v = ReadWindowsVersion();
  if (v.major > 9 || (v.major == 6 && v.minor == 4)) {
    // System32's regsvr32 by its full path: a bare name would be searched
    // for, beside the installer first.
    const std::wstring regsvr32 = AppendPath(platform::System32Folder(), L"regsvr32.exe");
    const std::wstring extension = ContextMenuExtDllPath();
    TrustedFile library;
    if (!extension.empty() && HoldLibraryToRegister(extension, &library)) {
      ShellOpen(regsvr32, fmt::format(L"/s \"{}\"", extension), true, L"", SW_HIDE, kContextMenuWaitMs);
    }
  }
  const std::wstring ai_extension = AiAssistantContextMenuDllPath();
  if (FileExists(ai_extension)) RegisterDllSilently(ai_extension);
  return true;
}

bool SwitchToNormalMode(const std::wstring& main_version, const NormalModeOptions& options) {
  if (!store_ui::support::RestoreStoreUiDll()) return false;
  std::uint32_t missing = 0;
  if (options.create_desktop_link && !CreateSdkDesktopLinkOnce()) missing |= kOwedDesktopLink;
  if (options.create_start_menu_link && !CreateShortcut(PlaceStartMenuLink, kLaunchFromStartMenuLink)) {
    missing |= kOwedStartMenuLink;
  }
  missing |= SettleFormerLinks();
  if (missing != 0) RecordOwedLinks(OwedLinks() | missing);
  RegisterApkAssociation();
  RegisterContextMenus();
  if (!RegisterUninstallEntry(main_version, false)) {
    g_config->RecordError(kInstRegistryFailed);
    return false;
  }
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
  const HeldInstallRoots held_roots(root_holds_, std::move(*roots));
  std::wstring moved;
  if (MovedOwnFolderAside() || AnyOpenMovedAside(&moved)) {
    // What the installer laid down changed after start-up judged it (which
    // lays such a product out afresh with the install job): what was moved
    // aside is not there to repair, and a repair would report a product
    // that is not there. It goes back (BadExit), and the next run lays the
    // product out afresh.
    LOG("{} was moved aside: nothing is left to repair, the next run installs the product afresh",
        WideToUtf8(moved.empty() ? root : moved));
    g_config->RecordError(kInstExtractFailed, {static_cast<std::int32_t>(ERROR_ACCESS_DENIED)}, {WideToUtf8(root)});
    return BadExit("install folder moved aside", kInstExtractFailed);
  }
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
  // The product is whole: what the installer moved aside earlier goes.
  RemoveMovedAside();
  NotifyInstallEnd();
  NotifyComplete();
  return kInstSuccess;
}
