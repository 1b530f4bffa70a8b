/*
 * Finds the running program's Windows path: the machine's mapping of /proc/self/exe, else the
 * configured "program_path", else a Downloads path built from the host file's name.
 */
#include "platform/module_path.h"

#include <filesystem>
#include <system_error>

#include "platform/known_folders.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace platform {

std::wstring ModuleFileName() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    if (auto win = WindowsPathFromHost(self)) return *win;
  }
  std::string configured = MachineSetting<std::string>("program_path", "");
  if (!configured.empty()) return Utf8ToWide(configured);
  // An unreadable /proc/self/exe falls back to "program.exe"; otherwise /opt/app/tool.exe gives
  // C:\Users\<user>\Downloads\tool.exe.
  std::wstring file = ec ? L"program.exe" : Utf8ToWide(self.filename().string());
  return L"C:\\Users\\" + WindowsUserName() + L"\\Downloads\\" + file;
}

}  // namespace platform
