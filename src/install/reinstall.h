// The install job of a product that is installed but not fully: the
// components are on disk, the store's UI library is missing. It downloads
// and unpacks nothing: it puts the UI library back from its backup,
// recreates the links, the ".apk" association, the shell context menus and
// the uninstall entry, and tells the store client to show itself ("switch
// to normal mode").
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "src/install/install_impl.h"

// What the switch to normal mode does beyond restoring the UI library, taken
// from the install configuration.
struct NormalModeOptions {
  bool create_desktop_link = false;
  bool create_start_menu_link = false;
  std::optional<bool> show_main_window;
  std::optional<bool> show_tray;
};

// create_desktop_link and create_start_menu_link are 1; the store's main
// window when pullup_type is 1, its tray unless pullup_type is 3.
NormalModeOptions MakeNormalModeOptions();

class Reinstall : public InstallImpl {
 public:
  using InstallImpl::InstallImpl;

  // Start and install-start notices, the switch to normal mode, then the
  // install-end and complete notices and 0; a failed switch ends through
  // BadExit with a recorded failure code.
  InstErrorCode Main() override;
  // The job cannot be interrupted: user control does nothing.
  void Cancel() override {}
  void Pause() override {}
  void Resume() override {}
};

// Restores the store UI library, then (best effort) the links, the ".apk"
// association, the context menus, the uninstall entry, the message to the
// store and the query to the AI assistant. False only when the library could
// be neither restored nor created; the failure is then recorded in GConfig
// (code 9, the library's file name, the Windows error).
bool SwitchToNormalMode(const std::wstring& main_version, const NormalModeOptions& options);

namespace store_ui::support {
// Records the SHA-256 of the store UI library in the version folder, as an
// install laid it down, under the application's HKLM key (only
// administrators can write it); without a library, removes the record.
// Whether a record was written.
bool RecordStoreUiDll();
// For a product installed before the record was kept: when this process is
// elevated, no record is there and the version folder holds a store UI
// library that is not empty in a folder only administrators can change
// (platform::OnlyAdministratorsCanChange, judged on the file held without
// write or delete sharing while it is read), records that library's digest
// as RecordStoreUiDll does. An empty library (what a repair without a backup
// makes) vouches for nothing and is not recorded. Whether a record was
// written.
bool RecordFoundStoreUiDll();
// Puts the backup's bytes in place of the store UI library (3 tries, 1
// second apart) when they are the recorded library's; a backup with other
// bytes (any program of the user can write it) or without a record is not
// used. Otherwise creates an empty library file (with its folder). Whether
// the library is there now.
bool RestoreStoreUiDll();
}  // namespace store_ui::support

// Runs the Windows 11 context-menu program ("/i") on Windows 11, registers
// the shell context-menu extension with System32's regsvr32 on Windows 10
// and later, and the AI assistant's extension when it is on disk. Exit
// codes are not looked at; always true.
bool RegisterContextMenus();

// "veltris.bak" in the app-data folder; empty when the run uses no such
// folder of the person's.
std::wstring StoreUiDllBackupPath();
// "PCzqxContextMenuApp.exe" in "win11_context_menu" of the application
// version folder (made when missing).
std::wstring Win11ContextMenuAppPath();
// "context_menu_ext.dll" in the application version folder.
std::wstring ContextMenuExtDllPath();
// "VeltrisAiAssistantContextMenu.dll" in the application version folder.
// Each of the three is empty when there is no version folder of ours
// (MultiInst::ComponentVersionDir); its step is then left out.
std::wstring AiAssistantContextMenuDllPath();
