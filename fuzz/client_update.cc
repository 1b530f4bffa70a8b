// The client-update service's reply: the component list in its "data", and
// the checks the install job makes of it. The input is the reply body.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/data/client_update_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const nlohmann::json reply = nlohmann::json::parse(data, data + size);
    data::ClientUpdateInfo info = ClientUpdateInfoFromJson(reply.at("data"));
    (void)CheckComponents(info);
    for (const auto& component : info.components) (void)IsPlainComponentName(component.name);
  } catch (const std::exception&) {
  }
  return 0;
}
