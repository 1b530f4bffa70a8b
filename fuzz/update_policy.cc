// The self-update policy service's reply: the input is the reply body.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "src/install/self_update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const nlohmann::json reply = nlohmann::json::parse(data, data + size);
    if (reply.at("msg").get<std::string>() != "SUCCESS") return 0;
    (void)InstallerUpdateInfoFromJson(reply.at("data"));
  } catch (const std::exception&) {
  }
  return 0;
}
