// Where the installer stands, as the SDK process that started it learns it
// (message 80005): "start_install", "end_install" or "cancel_install", the
// SDK product and, when there is one, a window handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct InstallerStateInfo {
  std::string state;
  std::string product_id;
  std::optional<std::int32_t> hwnd;
};

// {"hwnd": integer (only when present), "product_id", "state"}.
nlohmann::json InstallerStateInfoToJson(const InstallerStateInfo& info);
