/*
 * Turns the client-update reply into data::ClientUpdateInfo with its list of data::Component, and
 * checks each component's name, MD5 and URL before they are used. The readers go through the
 * json_fields helpers for numbers and arrays. CheckComponents runs over the whole list and reports
 * only the first component it refuses.
 */
#include "common/data/client_update_info.h"

#include <cmath>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/json_numbers.h"
#include "base/md5.h"
#include "common/net/http_request.h"

namespace {

// Floats are cut down to whole numbers: 12.9 gives 12; a negative value or NaN fails d >= 0 and
// gives 0. The literal rounds to 2^64 as a double, so 2^64 and above give UINT64_MAX.
std::uint64_t ReadUnsigned(const nlohmann::json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!(d >= 0)) return 0;
    if (d >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(d);
  }
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return static_cast<std::uint64_t>(v.get<std::int64_t>());
}

std::int32_t ReadInt32(const nlohmann::json& v) {
  return static_cast<std::int32_t>(json_fields::WholeInt64(v));
}

}  // namespace

data::Component ComponentFromJson(const nlohmann::json& j) {
  data::Component c;
  c.size = ReadUnsigned(json_fields::NumberField(j, "size"));
  // The number is cast without a range check, so values outside the listed ComponentType
  // enumerators pass through.
  c.type = static_cast<ComponentType>(ReadInt32(json_fields::NumberField(j, "type")));
  c.name = j.at("name").get<std::string>();
  c.url = j.at("url").get<std::string>();
  c.md5 = j.at("md5").get<std::string>();
  c.version = j.at("version").get<std::string>();
  return c;
}

data::ClientUpdateInfo ClientUpdateInfoFromJson(const nlohmann::json& j) {
  data::ClientUpdateInfo info;
  info.version = j.at("version").get<std::string>();
  if (j.contains("exp_id")) info.exp_id = j.at("exp_id").get<std::string>();
  const nlohmann::json& list = json_fields::Array(j.at("components"));
  // An element that fails to parse throws out of the whole call, so no partial list is returned.
  for (const auto& item : list) info.components.push_back(ComponentFromJson(item));
  return info;
}

bool IsPlainComponentName(std::string_view name) {
  if (name.empty() || name.size() > kMaxComponentNameLength) return false;
  // Windows drops a name's trailing dots and spaces: "..." or " " would name
  // the folder above, "a." the component "a".
  if (name.back() == '.' || name.back() == ' ') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const auto byte = static_cast<unsigned char>(c);
    // Other bytes of 0x80 and above are allowed, so names in UTF-8 pass.
    if (byte < 0x20 || byte == 0x7F || c == '\\' || c == '/' || c == ':') return false;
    // U+0080 to U+009F in UTF-8.
    if (byte == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

std::string CheckComponents(const data::ClientUpdateInfo& info) {
  // The checks run in order (name, then MD5, then URL) and stop at the first failure. The index is
  // zero-based: a bad MD5 in the second entry reads "component 1 (name): md5 is not 32 hex
  // digits".
  for (std::size_t i = 0; i < info.components.size(); ++i) {
    const data::Component& c = info.components[i];
    if (!IsPlainComponentName(c.name)) return fmt::format("component {}: name is not a plain name", i);
    if (!IsMd5HexText(c.md5)) return fmt::format("component {} ({}): md5 is not 32 hex digits", i, c.name);
    if (!IsHttpUrl(c.url)) return fmt::format("component {} ({}): url is not http or https", i, c.name);
  }
  // The result is also empty for a list with no components.
  return std::string();
}
