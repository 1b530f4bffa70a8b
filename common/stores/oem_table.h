// The OEM store "OTable.db": the cached component list of an OEM channel, in
// the "configs" table under "oem.channel.client_update_info.<channel id>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/data/client_update_info.h"
#include "common/stores/config_table.h"

namespace oem {

// "oem.channel.client_update_info.{}" with the channel id in decimal.
std::string ClientUpdateInfoKey(std::uint64_t channel_id);

nlohmann::json ComponentToJson(const data::Component& component);
nlohmann::json ClientUpdateInfoToJson(const data::ClientUpdateInfo& info);
// Parses a stored text and reads it as a component list; none on any JSON
// error, and none for a list with an entry that CheckComponents refuses.
std::optional<data::ClientUpdateInfo> ClientUpdateInfoFromJson(const std::string& text);

class OemTable : public config_table::ConfigTable {
 public:
  // The store at a Windows path.
  explicit OemTable(std::wstring_view path);

  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo(std::uint64_t channel_id);
  void SetClientUpdateInfo(std::uint64_t channel_id, const data::ClientUpdateInfo& info);
};

}  // namespace oem
