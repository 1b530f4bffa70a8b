// Three small tools of the install pipeline: telling the SDK process where
// the installer stands (message 80005), starting the product's uninstaller to
// roll back a cancelled installation, and writing the installer's own icon
// as an icon file for the installer it hands over to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/win_types.h"
#include "src/shell/installer_state_info.h"

// Sends the record's compact JSON, as a JSON string, to client kind 20001
// (message 80005, handled by the own process too): once to its elevated and
// once to its non-elevated instance; failures are logged.
void SendInstallerState(const std::string& state, const std::string& product_id,
                        std::optional<std::int32_t> hwnd = std::nullopt);

// Starts "Uninstall.exe" of the Application folder with the cancel-install
// options, without waiting; logs and does nothing when it is missing.
void Uninstall();

// Writes the program's icon group 101 as a Windows icon file into `file`,
// an open handle written from its start (header, directory, images).
void ReleaseIconResource(HANDLE file);
