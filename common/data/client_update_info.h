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
// and written and download addresses. A name passes only as a plain Windows
// file name (IsPlainFileName of base/windows_path.h: no < > : " / \ | ? *, no
// control character, no trailing dot or blank, no device name such as CON or
// LPT1.txt, valid UTF-8) of at most kMaxComponentNameLength bytes. The
// longest name the layout makes of it is the downloader's index file
// "<name>.7z.rillindex" beside the component folder "<name>"; a file name
// holds at most 255 characters, so the component name at most 255 - 13.
inline constexpr std::size_t kMaxComponentNameLength = 255 - 13;
bool IsPlainComponentName(std::string_view name);

// Empty when every component has a plain name, an MD5 of 32 hexadecimal
// digits and an http or https URL; otherwise the reason the first one that
// does not was refused.
std::string CheckComponents(const data::ClientUpdateInfo& info);
