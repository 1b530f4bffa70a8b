// The machine root: one folder on the host is one Windows machine.
//
// The root is chosen by an environment variable (an absolute host path); when
// it is unset a default folder under the user's data directory is used and
// created on first use with drive C only. `machine.json` at the root describes
// what cannot be read from the host; every key is optional.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

// Name of the environment variable that selects the machine root.
const char* MachineEnvVar();

// Host path of the current machine's root (created if missing).
std::filesystem::path MachineRoot();

// Switches this process to another machine root and exports it in the
// environment so that child processes inherit it. Reloads machine.json.
void SetMachineRoot(const std::filesystem::path& root);

// machine.json of the current machine, parsed once and cached; an absent or
// unreadable file reads as an empty object.
std::shared_ptr<const nlohmann::json> MachineConfig();

// Drops the cached machine.json so the next read sees the file again.
void ReloadMachineConfig();

// Reads one optional key path ("windows/version/major") from machine.json.
const nlohmann::json* MachineValue(const nlohmann::json& config, std::string_view key_path);

template <typename T>
T MachineSetting(std::string_view key_path, T fallback) {
  auto cfg = MachineConfig();
  const nlohmann::json* v = MachineValue(*cfg, key_path);
  if (v == nullptr || v->is_null()) return fallback;
  try {
    return v->get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

// The factor applied to every wait the system makes through the layer.
double TimeScale();

// Whether the current process runs elevated. The machine says it
// ("elevated", default true); a de-elevated launch marks the child.
bool IsProcessElevated();

}  // namespace platform
