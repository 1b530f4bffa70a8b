/*
 * Writes the registry values that let Windows list, uninstall and open the installed product.
 * Every path is built from the application component folder of the current install root. Each
 * function attempts all of its writes even after one fails, and it reports false when any write
 * failed. RegisterUninstallEntry writes the uninstall entry and then the URL protocol.
 * RegisterApkAssociation points the .apk extension of both the current user and the machine at one
 * class, and it tells the shell only when an extension value was rewritten. WriteAutoStartSwitch
 * copies the configuration into the store's settings key and into its own switch.
 */
#include "src/shell/shell_integration.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "common/env/client_switches.h"
#include "common/env/multi_inst.h"
#include "common/env/product_settings.h"
#include "common/env/registry_access.h"
#include "common/process/command_builder.h"
#include "base/logger.h"
#include "platform/text.h"
#include "platform/shell.h"
#include "src/config/global_config.h"

namespace {

// This key is relative to HKLM. An entry name is appended to it directly, so the trailing
// backslash is needed.
constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// This is the class that the extension's default value is pointed at; kApkClassKey below ends in
// the same name.
constexpr wchar_t kApkClass[] = L"Veltris.apk";
constexpr wchar_t kApkExtensionKey[] = L"Software\\Classes\\.apk";
constexpr wchar_t kApkClassKey[] = L"Software\\Classes\\Veltris.apk";

// Returns the full path of `name` in the application component folder; the `true` argument lets
// that folder be made when it is missing.
std::wstring ApplicationFile(const wchar_t* name) {
  return MultiInst::Instance().ComponentDir(kComponentApplication, true) + L"\\" + name;
}

// The same value under HKCU, then HKLM; true when both were written.
bool WriteBothRoots(const std::wstring& key, const std::wstring& text) {
  // Both writes run before their results are combined, so a failed HKCU write does not keep HKLM
  // from being written.
  const bool user = RegWriteString(HKEY_CURRENT_USER, key, L"", text);
  const bool machine = RegWriteString(HKEY_LOCAL_MACHINE, key, L"", text);
  return user && machine;
}

}  // namespace

std::wstring UninstallerPath() { return ApplicationFile(L"Uninstall.exe"); }
std::wstring LauncherPath() { return ApplicationFile(L"VeltrisLauncher.exe"); }
std::wstring GetApkIconPath() { return ApplicationFile(L"apk.ico"); }

bool RegisterUninstallEntry(const std::wstring& display_version, bool engine_target) {
  const std::wstring exe = UninstallerPath();
  // The command ends in --uninstall-entry=1 for an engine target and =2 otherwise, e.g.
  // "<Application>\Uninstall.exe" --oem-uninstall=0 --uninstall-entry=2, where <Application> is
  // the application folder.
  const std::wstring command =
      fmt::format(L"\"{}\" --{}={} --{}={}", exe, L"oem-uninstall", 0, L"uninstall-entry", engine_target ? 1 : 2);
  const std::wstring entry = engine_target ? L"Veltris-ms" : L"Veltris";
  const std::wstring display_name = engine_target ? L"墨岚舟匣-移动应用引擎" : L"墨岚舟匣";
  // The uninstaller's own path is passed as the icon, so the list shows the uninstaller's icon for
  // this entry.
  bool written = WriteUninstallKey(entry, command, exe, display_name, display_version, L"墨岚科技有限公司");
  if (!written) {
    // An entry written before (at another install root, perhaps) must not
    // keep starting a program this install did not name.
    const bool removed = RegDeleteValues(HKEY_LOCAL_MACHINE, kUninstallKey + entry, {L"UninstallString", L"DisplayIcon"});
    LOG("uninstall entry {} not written; its program {}", platform::WideToUtf8(entry),
        removed ? "removed" : "could not be removed");
  }
  // This runs whether or not the entry was written, and its result does not change the value
  // returned.
  RegisterUrlProtocol(L"Veltris", L"Veltris class", LauncherPath());
  return written;
}

bool WriteUninstallKey(const std::wstring& entry_name, const std::wstring& uninstall_command,
                       const std::wstring& icon_path, const std::wstring& display_name,
                       const std::wstring& display_version, const std::wstring& publisher) {
  // Because kUninstallKey ends in a backslash, an entry named "X" gives the key ...\Uninstall\X.
  const std::wstring key = kUninstallKey + entry_name;
  // `ok` stands to the right of each && so that the write on the left is always attempted, even
  // after an earlier failure.
  bool ok = RegWriteString(HKEY_LOCAL_MACHINE, key, L"DisplayIcon", icon_path);
  ok = RegWriteString(HKEY_LOCAL_MACHINE, key, L"DisplayName", display_name) && ok;
  ok = RegWriteString(HKEY_LOCAL_MACHINE, key, L"DisplayVersion", display_version) && ok;
  ok = RegWriteString(HKEY_LOCAL_MACHINE, key, L"Publisher", publisher) && ok;
  ok = RegWriteString(HKEY_LOCAL_MACHINE, key, L"UninstallString", uninstall_command) && ok;
  return ok;
}

bool RegisterUrlProtocol(const std::wstring& protocol, const std::wstring& description,
                         const std::wstring& launcher_path) {
  // The protocol name itself is the key under HKEY_CLASSES_ROOT; for example, protocol "abc" gives
  // "abc\shell\open\command" below.
  const std::wstring& key = protocol;
  bool ok = RegWriteString(HKEY_CLASSES_ROOT, key, L"", description);
  // The shell treats a class as a URL protocol when this value is present; here it holds the
  // launcher path.
  ok = RegWriteString(HKEY_CLASSES_ROOT, key, L"URL Protocol", launcher_path) && ok;
  // ",1" selects the icon at index 1 among the launcher's resources.
  ok = RegWriteString(HKEY_CLASSES_ROOT, key + L"\\DefaultIcon", L"", launcher_path + L",1") && ok;
  ok = RegWriteString(HKEY_CLASSES_ROOT, key + L"\\shell", L"", L"") && ok;
  ok = RegWriteString(HKEY_CLASSES_ROOT, key + L"\\shell\\open", L"", L"") && ok;
  // %1 is quoted so that a URL containing blanks reaches the launcher as one argument.
  ok = RegWriteString(HKEY_CLASSES_ROOT, key + L"\\shell\\open\\command", L"",
                      fmt::format(L"\"{}\" \"%1\"", launcher_path)) &&
       ok;
  return ok;
}

bool SetApkExtensionClass(HKEY root, const std::wstring& class_name, bool& changed) {
  // The extension's current default value is compared exactly with class_name; when they are equal
  // there is no write and `changed` stays untouched.
  const std::wstring current = RegReadString(root, kApkExtensionKey, L"", L"DEFAULT_VALUE");
  if (current == class_name) return true;
  // `changed` is only ever set, never cleared, so one flag can collect the outcome over several
  // roots.
  changed = true;
  return RegWriteString(root, kApkExtensionKey, L"", class_name);
}

std::wstring BuildApkOpenCommand() {
  // The "from" value "13" equals kLaunchFromApkFile. The shell replaces %1 with the path of the
  // opened .apk file.
  const std::wstring options =
      BuildCommandLine({{"from", "13"}, {"launch-proc-name", "VeltrisStore.exe"}, {"local-install", "%1"}});
  return fmt::format(L"\"{}\" {}", LauncherPath(), options);
}

bool RegisterApkAssociation() {
  const std::int32_t client_type = GetClientType();
  if (client_type != 0 && client_type != 2) return false;
  bool changed = false;
  // The same `changed` flag goes to both roots, so a rewrite under either one triggers the
  // notification below.
  bool ok = SetApkExtensionClass(HKEY_CURRENT_USER, kApkClass, changed);
  ok = SetApkExtensionClass(HKEY_LOCAL_MACHINE, kApkClass, changed) && ok;
  const std::wstring class_key = kApkClassKey;
  // The icon and both commands are written under the HKCU and the HKLM classes, to match the two
  // extension values.
  ok = WriteBothRoots(class_key + L"\\DefaultIcon", GetApkIconPath()) && ok;
  const std::wstring command = BuildApkOpenCommand();
  ok = WriteBothRoots(class_key + L"\\shell\\open\\command", command) && ok;
  // This second, separately named verb runs the same command, giving the context menu its own
  // entry beside "open".
  ok = WriteBothRoots(class_key + L"\\shell\\使用墨岚舟匣打开\\command", command) && ok;
  // SHCNE_ASSOCCHANGED makes the shell refresh its icons and handlers, and SHCNF_FLUSH waits until
  // that is done. No notice is sent when both extension values already named the class, even if
  // the icon or the commands were rewritten.
  if (changed) platform::SHChangeNotify(platform::SHCNE_ASSOCCHANGED, platform::SHCNF_DWORD | platform::SHCNF_FLUSH,
                                        nullptr, nullptr);
  return ok;
}

void WriteAutoStartSwitch() {
  // A missing auto_start_market counts as on, and any nonzero value is on; for example, 5 gives 1.
  const bool on = g_config->install_config.auto_start_market.value_or(1) != 0;
  RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().StoreSettingsRegKey(), L"VeltrisAutoStartSwitch",
                on ? 1 : 0);
  SetAppStoreAutoStart(on ? 1 : 0);
}
