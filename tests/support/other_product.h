// Another product's top folder, as an administrator makes it where new
// folders inherit "users can change" (a drive's root): the top folder any
// user's program may rename, an admin-only "App" with the product's program
// and settings that no user's program may change, and a "Component" of its
// own data beside it. Nothing of it is the installer's: tests rename it onto
// a name the installer works on and check that nothing of "App" changes.
#pragma once

#include <string>

#include "platform/files.h"
#include "platform/security.h"
#include "tests/support/temp_machine.h"

namespace testsupport {

// Makes the other product at `top` (a missing folder) through the layer's
// calls of the test's elevated process; false when a step failed.
inline bool StageOtherProduct(const TempMachine& machine, const std::wstring& top) {
  const std::wstring app = top + L"\\App";
  if (!platform::CreateDirectoryW(top.c_str(), nullptr)) return false;
  if (!platform::CreateDirectoryW(app.c_str(), platform::AdminOnlyFolderSecurity())) return false;
  machine.WriteFile(app + L"\\tool.exe", "the other product's program");
  machine.WriteFile(app + L"\\data\\settings.ini", "the other product's settings");
  machine.WriteFile(top + L"\\Component\\shared.dat", "the other product's data");
  return platform::OnlyAdministratorsCanChange(app.c_str()) && !platform::OnlyAdministratorsCanChange(top.c_str());
}

}  // namespace testsupport
