// The continue-install task file ("task.json" in the data folder, which
// others may write): the input is the whole file as the configuration reader
// parses it. A task that reads is written again as the installer saves it
// and reads back the same.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "src/install/continue_install_task.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ContinueInstallTask task;
  try {
    task = ContinueInstallTaskFromJson(
        nlohmann::json::parse(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size));
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  std::string saved;
  try {
    saved = ContinueInstallTaskToJson(task).dump();
  } catch (const nlohmann::json::exception&) {
    return 0;  // text that is not UTF-8 cannot be saved
  }
  const ContinueInstallTask again = ContinueInstallTaskFromJson(nlohmann::json::parse(saved));
  if (again.count != task.count || again.timestamp != task.timestamp || again.display_name != task.display_name ||
      again.installer_param != task.installer_param) {
    __builtin_trap();
  }
  return 0;
}
