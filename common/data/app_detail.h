// The app-detail fetcher: an Android package's store entry from the
// app-detail service, kept in a process-wide memory cache and in the
// configuration store, whose copy stands in when a reply cannot be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// An app's store entry.
struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;
  std::string downloader_icon;
  std::int32_t game_type = 0;
  std::optional<std::string> developer;
};

// Throws the JSON library's errors on a missing key or a value of the wrong
// type ("game_type" takes any number, a fraction cut off).
AppDetail AppDetailFromJson(const nlohmann::json& j);
nlohmann::json AppDetailToJson(const AppDetail& detail);

// The request body: {"env_info": the machine description, "pkg_name": pkg}.
std::string BuildAppDetailRequest(const std::string& pkg_name);

// The details of a package: from the memory cache, else from the service
// (then remembered in both caches), else, when the service answered but its
// reply cannot be read, from the configuration store. None on failure.
std::optional<AppDetail> GetAppDetail(const std::string& pkg_name);
