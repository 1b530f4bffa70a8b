// The app-info and app-detail replies: the input is a reply body. The app
// info's "data" is what the installer keeps and later reads for the disk
// space an app needs; the app detail is a package's store entry.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/data/app_detail.h"
#include "src/config/global_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  (void)ParseDiskSpaceRequired(body);
  try {
    const nlohmann::json reply = nlohmann::json::parse(body);
    if (reply.is_object() && reply.contains("data")) (void)ParseDiskSpaceRequired(reply["data"].dump());
    const nlohmann::json& apps = reply.at("data").at("apps");
    if (!apps.is_object()) return 0;
    for (const auto& [name, entry] : apps.items()) {
      AppDetail detail = AppDetailFromJson(entry);
      // What is stored reads back the same.
      AppDetail again = AppDetailFromJson(nlohmann::json::parse(AppDetailToJson(detail).dump()));
      if (again.pkg_name != detail.pkg_name || again.game_type != detail.game_type ||
          again.developer != detail.developer) {
        __builtin_trap();
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
