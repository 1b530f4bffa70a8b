/*
 * Caches each OEM channel's component list as JSON text in the unencrypted value column of the
 * configs table, keyed by channel id. Writing serialises the list. Reading parses the text with a
 * bounded parser, converts it, and drops it when CheckComponents reports a problem, so a stored
 * list is returned only when parsing, conversion and checks all pass.
 */
#include "common/stores/oem_table.h"

#include <exception>

#include <fmt/format.h>

#include "base/json_depth.h"
#include "base/logger.h"

namespace oem {

std::string ClientUpdateInfoKey(std::uint64_t channel_id) {
  return fmt::format("oem.channel.client_update_info.{}", channel_id);
}

nlohmann::json ComponentToJson(const data::Component& component) {
  nlohmann::json j = nlohmann::json::object();
  j["md5"] = component.md5;
  j["name"] = component.name;
  j["size"] = component.size;
  // The component type is stored as its integer value.
  j["type"] = static_cast<std::int32_t>(component.type);
  j["url"] = component.url;
  j["version"] = component.version;
  return j;
}

nlohmann::json ClientUpdateInfoToJson(const data::ClientUpdateInfo& info) {
  nlohmann::json j = nlohmann::json::object();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : info.components) list.push_back(ComponentToJson(c));
  j["components"] = std::move(list);
  // When exp_id is unset, the key is left out rather than written as null.
  if (info.exp_id) j["exp_id"] = *info.exp_id;
  j["version"] = info.version;
  return j;
}

std::optional<data::ClientUpdateInfo> ClientUpdateInfoFromJson(const std::string& text) {
  data::ClientUpdateInfo info;
  try {
    // The leading :: calls the global conversion rather than this namespace's function of the same
    // name. An exception from either the bounded parse or the conversion becomes none.
    info = ::ClientUpdateInfoFromJson(json_fields::ParseBounded(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The store lies in a folder the user can write: a list whose names,
  // digests or addresses could not have come from the service is not used.
  const std::string bad = CheckComponents(info);
  if (!bad.empty()) {
    LOG("stored component list refused, {}", bad);
    return std::nullopt;
  }
  return info;
}

OemTable::OemTable(std::wstring_view path) : ConfigTable(path) {}

std::optional<data::ClientUpdateInfo> OemTable::GetClientUpdateInfo(std::uint64_t channel_id) {
  auto row = Get(ClientUpdateInfoKey(channel_id));
  if (!row) return std::nullopt;
  return ClientUpdateInfoFromJson(row->value);
}

void OemTable::SetClientUpdateInfo(std::uint64_t channel_id, const data::ClientUpdateInfo& info) {
  std::string text;
  try {
    text = ClientUpdateInfoToJson(info).dump();
  } catch (const std::exception&) {
    // When the text cannot be serialised, nothing is written and any earlier row for the channel
    // stays as it was.
    return;  // text that is not UTF-8 cannot be stored as JSON
  }
  ConfigRecord record;
  record.key = ClientUpdateInfoKey(channel_id);
  record.value = std::move(text);
  Set(record);
}

}  // namespace oem
