// The front ends as start-up asks for them.
#pragma once

#include <optional>

#include "src/app/entry.h"

// The silent front end for `silent`, else the installer window.
std::optional<FrontEnd> MakeFrontEnd(bool silent);

// The box telling the user that another installer runs
// ("existing_install_card" on the page "none_card", no parent); `sdk` when
// the software-manager SDK started this installer.
void ShowOtherInstallerBox(bool sdk);
