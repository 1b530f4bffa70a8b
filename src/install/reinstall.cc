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
#include "src/shell/shell_integration.h"
#include "src/shell/shortcut.h"
#include "src/store/store_client.h"

namespace {

// The helper programs of the context menus each get this long (machine
// milliseconds); their exit codes are not looked at.
constexpr DWORD kContextMenuWaitMs = 15000;
constexpr std::uint64_t kAiAssistantQueryTimeoutMs = 2000;

// The SHA-256 of the store UI library an install laid down, as lower-case
// hexadecimal: REG_SZ under the application's HKLM key, where only
// administrators can write.
constexpr wchar_t kStoreUiDllDigest[] = L"StoreUiDllSha256";
// A backup larger than this is no store UI library; it is not read whole.
constexpr std::uint64_t kStoreUiDllMaxBytes = 512ull << 20;

std::string Sha256Hex(std::string_view bytes) {
  rill::Sha256State state;
  rill::Sha256Init(&state);
  rill::Sha256Update(&state, bytes.data(), bytes.size());
  unsigned char digest[32];
  rill::Sha256Final(&state, digest);
  return BytesToHexLower(digest, sizeof(digest));
}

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

std::wstring StoreUiDllBackupPath() {
  // No folder of the person's is used: there is no backup (never a bare
  // name, which the current folder would resolve).
  const std::wstring folder = MultiInst::Instance().UserDataDir(1, false);
  if (folder.empty()) return {};
  return AppendPath(folder, L"veltris.bak");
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

namespace store_ui::support {

namespace {

// Records `bytes`, the store UI library's, as the one a repair may restore.
bool WriteStoreUiDllDigest(const std::wstring& key, const std::string& bytes) {
  return RegWriteString(HKEY_LOCAL_MACHINE, key, kStoreUiDllDigest, Utf8ToWide(Sha256Hex(bytes)));
}

}  // namespace

bool RecordStoreUiDll() {
  const std::wstring key = MultiInst::Instance().ComponentRegKey(kComponentApplication);
  const std::wstring library = GetStoreUiDllPath();
  std::string bytes;
  const DWORD error = library.empty() ? ERROR_PATH_NOT_FOUND : ReadWholeFile(library, &bytes, kStoreUiDllMaxBytes);
  if (error != ERROR_SUCCESS) {
    // No record vouches for bytes of another release.
    RegDeleteValues(HKEY_LOCAL_MACHINE, key, {kStoreUiDllDigest});
    LOG("store ui dll not recorded, error: {}", error);
    return false;
  }
  return WriteStoreUiDllDigest(key, bytes);
}

bool RecordFoundStoreUiDll() {
  if (!platform::IsProcessElevated()) return false;
  const std::wstring key = MultiInst::Instance().ComponentRegKey(kComponentApplication);
  if (!RegReadString(HKEY_LOCAL_MACHINE, key, kStoreUiDllDigest, L"").empty()) return false;
  const std::wstring library = GetStoreUiDllPath();
  if (library.empty()) return false;
  // Held from the judgement to the read: neither its bytes nor its place
  // change in between.
  HeldFileCopy held;
  if (held.Open(library) != ERROR_SUCCESS) return false;  // no library: nothing to vouch for
  if (!platform::OnlyAdministratorsCanChangeByHandle(held.file())) {
    LOG("store ui dll found without a record, not recorded: users can change {}", WideToUtf8(PathParent(library)));
    return false;
  }
  std::string bytes;
  if (held.ReadAll(&bytes) != ERROR_SUCCESS || bytes.empty() || bytes.size() > kStoreUiDllMaxBytes) return false;
  if (!WriteStoreUiDllDigest(key, bytes)) return false;
  LOG("store ui dll found without a record, its digest recorded");
  return true;
}

bool RestoreStoreUiDll() {
  // The library's folder is made first, as one of the installer's own: a
  // link a user put there goes (where it can), and what is left is a folder
  // of ours or none.
  MultiInst::Instance().ComponentVersionDir(kComponentApplication, true);
  const std::wstring library = GetStoreUiDllPath();
  if (library.empty()) {
    LOG("restore store ui dll failed, no version folder of ours");
    g_config->RecordError(kInstFileNotLanded, {static_cast<std::int32_t>(ERROR_PATH_NOT_FOUND)},
                          {"store_ui_dll.dll"});
    return false;
  }
  const std::wstring backup = StoreUiDllBackupPath();
  // The backup lies where any program of the user can write it: only the
  // bytes of the library an install laid down (their digest recorded in
  // HKLM) go into the version folder, and what is written is what was
  // checked. A link on the backup's path is not read through at all.
  const std::wstring released = RegReadString(HKEY_LOCAL_MACHINE,
                                              MultiInst::Instance().ComponentRegKey(kComponentApplication),
                                              kStoreUiDllDigest, L"");
  const bool backup_is_link = !backup.empty() && HasLinkOnPath(backup);
  DWORD error = ERROR_SUCCESS;
  bool foreign = false;
  if (!backup.empty() && !backup_is_link && RetryUntilSuccess(
                             [&] {
                               std::string bytes;
                               error = ReadWholeFile(backup, &bytes, kStoreUiDllMaxBytes);
                               if (error != ERROR_SUCCESS) return false;
                               if (released.empty() || Utf8ToWide(Sha256Hex(bytes)) != released) {
                                 foreign = true;  // other bytes stay other bytes: no second try
                                 return true;
                               }
                               error = WriteWholeFile(library, bytes);
                               return error == ERROR_SUCCESS;
                             },
                             3, 1000) &&
      !foreign) {
    return true;
  }
  if (backup.empty()) {
    LOG("restore from backup skipped, no application data folder of the person's is used");
  } else if (backup_is_link) {
    LOG("restore from backup refused, the backup is a link");
  } else if (foreign) {
    LOG("restore from backup failed, the backup is not the library an install laid down");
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
  const HeldInstallRoots held_roots(root_holds_, std::move(*roots));
  if (MovedOwnFolderAside()) {
    // The folder changed after start-up judged it (which lays such a
    // product out afresh with the install job): nothing of the product is
    // at its install path any more, and a repair would report a product
    // that is not there.
    LOG("the install folder {} was moved aside: nothing is left to repair, the next run installs the product afresh",
        WideToUtf8(root));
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
