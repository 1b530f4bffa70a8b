// The install configuration: the JSON keys of the block appended to the
// program's file, with their types and defaults, and the conversions both
// ways.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct InstallConfig {
  std::optional<std::uint64_t> channel_id = 2000;
  std::optional<std::uint64_t> build_id = 0;
  std::optional<std::string> source_trace = std::string();
  std::optional<std::string> version = std::string("1.0.0.0");
  std::optional<std::int32_t> client_type = -1;
  std::optional<std::string> veltris_main_version = std::string("1.0.0.0");
  std::optional<std::uint32_t> ctrl_code = 0;
  std::optional<std::int32_t> app_type = 0;
  std::optional<std::string> app_id = std::string();
  std::optional<std::string> display_name = std::string();
  std::optional<std::uint32_t> auto_start_market = 1;
  std::optional<std::uint32_t> create_desktop_link = 1;
  std::optional<std::uint32_t> create_start_menu_link = 1;
  std::optional<std::int32_t> auto_authorize = 0;  // never read from JSON
  std::optional<std::string> client_pseudo_protocol = std::string();
  std::optional<std::vector<std::string>> carousel_image_url = std::vector<std::string>();
  std::optional<std::int32_t> install_mode = 0;
  std::optional<std::int32_t> pullup_type = 1;
  std::optional<std::int32_t> app_pullup_type = 0;
  std::optional<std::int32_t> install_priority = 0;
  std::optional<nlohmann::json> report_info;
};

// Stores every key the object holds, converted by its field's rule; a key of
// the wrong type throws the JSON library's type_error (the caller then keeps
// nothing of the conversion). A non-object leaves the fields as they are.
void InstallConfigFromJson(const nlohmann::json& json, InstallConfig& config);

// One key per present field except auto_authorize.
nlohmann::json InstallConfigToJson(const InstallConfig& config);
