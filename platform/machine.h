// The machine root: one folder on the host is one Windows machine.
//
// The root is chosen by an environment variable (an absolute host path); when
// it is unset a default folder under the user's data directory is used and
// created on first use with drive C only. `machine.json` at the root describes
// what cannot be read from the host; every key is optional.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

// A value derived from machine.json (a map of staged paths, a list of
// folders), derived once per parse of the file and kept while
// MachineConfig() answers with the same parse: a reload or a new root makes
// the next Get() derive it again. Get() may run on any thread.
template <typename T>
class MachineConfigCache {
 public:
  using Derive = std::function<T(const nlohmann::json& config)>;
  explicit MachineConfigCache(Derive derive) : derive_(std::move(derive)) {}
  MachineConfigCache(const MachineConfigCache&) = delete;
  MachineConfigCache& operator=(const MachineConfigCache&) = delete;

  std::shared_ptr<const T> Get() {
    auto config = MachineConfig();
    std::lock_guard<std::mutex> lock(mu_);
    if (!value_ || config_ != config) {
      value_ = std::make_shared<const T>(derive_(*config));
      config_ = std::move(config);
    }
    return value_;
  }

 private:
  const Derive derive_;
  std::mutex mu_;  // guards config_ and value_
  std::shared_ptr<const nlohmann::json> config_;  // the parse value_ was derived from
  std::shared_ptr<const T> value_;
};

// The factor applied to every wait the system makes through the layer.
double TimeScale();

// Whether the current process runs elevated. The machine says it
// ("elevated", default true); a de-elevated launch marks the child.
bool IsProcessElevated();

// Whether the calls of the current thread act elevated: the process is
// elevated and the thread does not impersonate a token that is not
// (ImpersonateLoggedOnUser, token.h). The layer's permission checks and the
// owner of what a call makes follow this.
bool IsCallerElevated();

}  // namespace platform
