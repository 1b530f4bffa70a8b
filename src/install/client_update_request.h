// The client-update request: which components make up the product for this
// channel and this machine, asked of the maker's service before anything is
// downloaded.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/data/client_update_info.h"
#include "common/probes/env_info.h"

// The request body, built anew for each call.
struct ClientUpdateRequest {
  std::string guid;                  // the device id
  std::int32_t scene = 2;
  std::uint32_t supply_channel = 0;  // the configured channel id, low 32 bits
  std::int32_t oem_type = 0;
  EnvInfo env_info;
};

// "env_info" (object), "guid", "oem_type", "scene", "supply_channel".
nlohmann::json ClientUpdateRequestToJson(const ClientUpdateRequest& request);

// Posts the request to "/v3/pczqx_client_update" (the test host while the
// api_debug_mode switch is on): 15 libcurl tries 2 s apart, then one over
// WinHTTP. In a run without a window (IsSilentRun) each try may take 10 s
// of the machine's clock and WinHTTP 30 s: a service that never answers is
// given up after 3.5 minutes. The component list of a reply whose "code" is 0, whose "data"
// reads as a list with at least one component, and whose every component
// has a plain name, a 32-digit MD5 and an http(s) URL; nothing otherwise.
// On failure GConfig's error code is 104 (the body could not be built),
// 1 (both transports failed; detail codes 0-1 the last libcurl try's HTTP
// status and error, 2-3 WinHTTP's) or 6 (the reply was refused). A call that
// succeeds leaves the error record alone. Runs on the install worker thread.
std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo();
