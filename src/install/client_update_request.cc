#include "src/install/client_update_request.h"

#include <exception>
#include <string>

#include <optional>

#include <fmt/format.h>

#include "base/json_depth.h"
#include "base/logger.h"
#include "base/retry.h"
#include "common/env/device_id.h"
#include "common/env/multi_inst.h"
#include "common/net/http_request.h"
#include "common/net/service_hosts.h"
#include "src/config/global_config.h"
#include "src/config/install_codes.h"

namespace {

constexpr int kCurlTries = 15;
constexpr int kCurlPauseMs = 2000;
// In a run without a window (no one can stop it) a service that takes the
// request and never answers holds each POST no longer than this, on the
// machine's clock: 15 tries and their pauses, then WinHTTP, take 3.5 minutes
// at most. With the window every POST keeps its own limit.
constexpr unsigned long kSilentTryMs = 10000;
constexpr unsigned long kSilentWinHttpMs = 30000;
constexpr unsigned long kSilentBoundMs = kCurlTries * (kSilentTryMs + kCurlPauseMs) + kSilentWinHttpMs;

bool ResponseFailed(const HttpResponse& response) { return response.Failed() || response.body.empty(); }

// The three lines of a refused exchange, under the calling function's name.
#define LOG_CHECK_FAIL(url, response)                               \
  do {                                                              \
    LOG("response check fail, url:{}", url);                        \
    LOG("response check fail, http header:{}", (response).header);  \
    LOG("response check fail, http response:{}", (response).body);  \
  } while (false)

// One try of the update API through libcurl, logged; whether it answered.
bool PostToUpdateApi(const std::string& url, const std::string& body, long timeout_ms, HttpResponse* response) {
  *response = CurlPost(url, body, 0, timeout_ms);
  LOG("retry update api, http code: {} error code: {} url: {}", response->http_code, response->error_code, url);
  return !ResponseFailed(*response);
}

bool IsZeroCode(const nlohmann::json& code) {
  if (code.is_number_unsigned()) return code.get<std::uint64_t>() == 0;
  if (code.is_number_integer()) return code.get<std::int64_t>() == 0;
  return false;
}

}  // namespace

nlohmann::json ClientUpdateRequestToJson(const ClientUpdateRequest& request) {
  nlohmann::json j = nlohmann::json::object();
  j["guid"] = request.guid;
  j["scene"] = request.scene;
  j["supply_channel"] = request.supply_channel;
  j["oem_type"] = request.oem_type;
  j["env_info"] = EnvInfoToJson(request.env_info);
  return j;
}

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo() {
  std::string body;
  try {
    ClientUpdateRequest request;
    request.guid = DeviceId();
    request.scene = 2;
    request.supply_channel = static_cast<std::uint32_t>(g_config->install_config.channel_id.value_or(2000));
    request.oem_type = 0;
    request.env_info = FillEnvInfo();
    body = ClientUpdateRequestToJson(request).dump();
  } catch (const std::exception& e) {
    LOG("post data json dump fail, message: {}", e.what());
    g_config->RecordError(kInstBuildRequestFailed);
    return std::nullopt;
  }

  const std::string url =
      fmt::format("https://{}/v3/pczqx_client_update", ServiceHost(MultiInst::Instance().IsApiDebugMode()));

  const bool silent = IsSilentRun();
  const long try_ms = silent ? MachineExchangeMs(kSilentTryMs) : 0;
  HttpResponse response;
  const bool curl_ok =
      RetryUntilSuccess([&] { return PostToUpdateApi(url, body, try_ms, &response); }, kCurlTries, kCurlPauseMs);
  if (!curl_ok) {
    LOG("curl post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
    const std::int32_t curl_http = response.http_code;
    const std::int32_t curl_error = response.error_code;
    response = HttpPost(url, body, "", silent ? std::optional(MachineWinHttpTimeouts(kSilentWinHttpMs)) : std::nullopt);
    if (ResponseFailed(response)) {
      g_config->RecordError(kInstRequestFailed, {curl_http, curl_error, response.http_code, response.error_code});
      LOG("winhttp post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
      LOG_CHECK_FAIL(url, response);
      if (silent) {
        LOG("component list request given up, {} s at most without a window, url: {}", kSilentBoundMs / 1000, url);
      }
      return std::nullopt;
    }
  }

  try {
    const nlohmann::json reply = json_fields::ParseBounded(response.body);
    // A reply that is not an object fails at the lookup below as a JSON error.
    if ((reply.is_object() && !reply.contains("code")) || !IsZeroCode(reply.at("code"))) {
      g_config->RecordError(kInstResponseInvalid);
      LOG_CHECK_FAIL(url, response);
      return std::nullopt;
    }
    data::ClientUpdateInfo info = ClientUpdateInfoFromJson(reply.at("data"));
    if (info.components.empty()) {
      g_config->RecordError(kInstResponseInvalid);
      LOG_CHECK_FAIL(url, response);
      return std::nullopt;
    }
    // Names become archive and folder names, digests folder names and the
    // measure of what was downloaded, URLs what is fetched: a list with one
    // entry that could not be any of these is a bad list as a whole.
    const std::string bad = CheckComponents(info);
    if (!bad.empty()) {
      LOG("component list refused, {}", bad);
      g_config->RecordError(kInstResponseInvalid);
      LOG_CHECK_FAIL(url, response);
      return std::nullopt;
    }
    return info;
  } catch (const std::exception& e) {
    g_config->RecordError(kInstResponseInvalid);
    LOG("json parse fail, {}", e.what());
    return std::nullopt;
  }
}
