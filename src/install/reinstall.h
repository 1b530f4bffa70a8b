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
#include "src/install/store_ui_library.h"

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

// Runs the Windows 11 context-menu program ("/i") on Windows 11, registers
// the shell context-menu extension with System32's regsvr32 on Windows 10
// and later, and the AI assistant's extension when it is on disk. Exit
// codes are not looked at; always true.
bool RegisterContextMenus();

// "PCzqxContextMenuApp.exe" in "win11_context_menu" of the application
// version folder (made when missing).
std::wstring Win11ContextMenuAppPath();
// "context_menu_ext.dll" in the application version folder.
std::wstring ContextMenuExtDllPath();
// "VeltrisAiAssistantContextMenu.dll" in the application version folder.
// Each of the three is empty when there is no version folder of ours
// (MultiInst::ComponentVersionDir); its step is then left out.
std::wstring AiAssistantContextMenuDllPath();
