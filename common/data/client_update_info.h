// The component list of the client-update service: one installable
// component, its kind, and the reply that lists them. The install job asks the
// service for it; the OEM store keeps a copy of it as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

enum ComponentType : std::int32_t {
  kComponentTypeMain = 1,           // the store application, kept in every installation
  kComponentTypeEngine = 2,         // the engine
  kComponentTypeEngineCompanion = 3,  // kept or dropped together with the engine
  kComponentTypeAlternateEngine = 4,
};

namespace data {

struct Component {
  std::uint64_t size = 0;
  ComponentType type = kComponentTypeMain;
  std::string name;
  std::string url;
  std::string md5;
  std::string version;
};

struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;
  std::vector<Component> components;
};

}  // namespace data

// Readers: every key is required ("exp_id" only when present); they throw the
// JSON library's out-of-range or type errors. "size" takes any number (a
// fraction is cut off), "type" any number kept as a 32-bit signed value, the
// texts must be JSON strings, "components" must be an array.
data::Component ComponentFromJson(const nlohmann::json& j);
data::ClientUpdateInfo ClientUpdateInfoFromJson(const nlohmann::json& j);
