// The component list of the client-update service: one installable
// component, its kind, and the reply that lists them. The install job asks the
// service for it; the OEM store keeps a copy of it as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// A component's name, MD5 and URL come from an unauthenticated reply or a
// store the user can write, and become file and folder names that are emptied
// and written and download addresses. A name passes only as a plain name: not
// empty, at most kMaxComponentNameLength bytes, no backslash, "/" or ":", no
// control character (C0, DEL or C1), and no dot or space at its end (which
// Windows drops, so that "...", " " or ". ." name the folder above).
inline constexpr std::size_t kMaxComponentNameLength = 128;
bool IsPlainComponentName(std::string_view name);

// Empty when every component has a plain name, an MD5 of 32 hexadecimal
// digits and an http or https URL; otherwise the reason the first one that
// does not was refused.
std::string CheckComponents(const data::ClientUpdateInfo& info);
