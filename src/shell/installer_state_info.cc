/*
 * Builds the JSON object for an InstallerStateInfo; the "hwnd" key is added only when a handle is
 * set.
 */
#include "src/shell/installer_state_info.h"

nlohmann::json InstallerStateInfoToJson(const InstallerStateInfo& info) {
  nlohmann::json j = nlohmann::json::object();
  j["state"] = info.state;
  j["product_id"] = info.product_id;
  if (info.hwnd) j["hwnd"] = *info.hwnd;
  return j;
}
