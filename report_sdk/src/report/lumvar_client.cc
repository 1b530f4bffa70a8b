/*
 * The SDK's static entry points keep process-wide state in function-local statics: the stored
 * configuration, common parameters and getters, an event counter and a device id computed once.
 * InitSDK copies the configuration and starts TransportMgr; Report merges caller, common and SDK
 * parameters, packs them into a request and hands it to TransportMgr. Common parameters and
 * getters apply to every later event.
 */
#include "report/lumvar_client.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/hex_text.h"
#include "platform/random.h"
#include "platform/text.h"
#include "report/device_id.h"
#include "report/lumvar_request.h"
#include "report/transport_mgr.h"
#include "report/utils/log/lumvar_log.h"
#include "report/utils/utils.h"

namespace {

// Built on first use, so calls before InitSDK still get a valid, empty map.
LumvarClient::Params& CommonParams() {
  static LumvarClient::Params params;
  return params;
}

LumvarClient::Getters& CommonGetters() {
  static LumvarClient::Getters getters;
  return getters;
}

// fetch_add gives each event of the process a distinct seq, starting at 0, across threads.
std::atomic<std::int64_t> g_seq{0};

std::string LogIdText() {
  GUID g;
  // log_id is left empty when no GUID can be made.
  if (platform::CoCreateGuid(&g) != 0) return {};
  return GuidText(g);
}

}  // namespace

void LumvarClient::InitSDK(const LumvarConfig& config) {
  LumvarConfig& stored = lumvar::MutableStoredConfig();
  // The stored copy itself may be passed in; assigning it to itself is skipped.
  if (&config != &stored) stored = config;
  if (stored.debug) {
    stored.app_key = kDebugAppKey;
  } else {
    Lumvar::SetLogOff(true);
  }
  utils::LumvarIniPath();
  utils::VfIniPath();
  TransportMgr::Instance().Start();
  LUMVAR_LOG(1, fmt::format("sdk init debug:{}, db path:{}", config.debug ? "true" : "false", config.db_path));
}

void LumvarClient::UninitSDK() { TransportMgr::Instance().Stop(); }

void LumvarClient::set_common_params(const Params& params) {
  auto& common = CommonParams();
  for (const auto& [k, v] : params) common[k] = utils::EnsureUtf8(v);
  // A3 defaults to the device id only when neither this call nor an earlier one set it.
  if (common.find("A3") == common.end()) common["A3"] = LumvarDeviceId();
  LUMVAR_LOG(1, "Live Debug Device Id: " + common["A3"]);
}

const LumvarClient::Params& LumvarClient::common_params() { return CommonParams(); }

void LumvarClient::set_common_param_getters(const Getters& getters) { CommonGetters() = getters; }

const LumvarClient::Getters& LumvarClient::common_param_getters() { return CommonGetters(); }

const LumvarConfig& LumvarClient::config() { return lumvar::StoredConfig(); }

const std::string& LumvarClient::LumvarDeviceId() {
  static std::once_flag once;
  static std::string text;
  // call_once makes the id once per process even under concurrent calls; every caller gets the
  // same reference.
  std::call_once(once, [] { InitLumvarDeviceId(&text); });
  return text;
}

LumvarClient::Params LumvarClient::PrepareParams(const std::string& event_code, const Params& params,
                                                 std::int64_t t) {
  Params full;
  // Later writes win: common parameters override the caller's, the SDK fields override both, and
  // getters override everything, so a caller's A3 is replaced unless a getter supplies it.
  for (const auto& [k, v] : params) full[k] = utils::EnsureUtf8(v);
  for (const auto& [k, v] : CommonParams()) full[k] = v;
  full["event_time"] = std::to_string(t);
  full["event_code"] = event_code;
  full["seq"] = std::to_string(g_seq.fetch_add(1));
  full["log_version"] = "1.1.2.3";
  full["log_id"] = LogIdText();
  full["report_count"] = "0";
  full["platform"] = "win";
  full["A3"] = LumvarDeviceId();
  full["A34"] = std::to_string(t);
  full["A99"] = "Y";
  full["A100"] = platform::WideToUtf8(utils::NextLogId());
  // A50 copies A3 before the getters run, so a getter that changes A3 leaves A50 unchanged.
  full["A50"] = full["A3"];
  full["A67"] = platform::WideToUtf8(utils::ExeFileName());
  full["A88"] = platform::WideToUtf8(utils::SeqTimeStamp());
  for (const auto& [k, getter] : CommonGetters()) full[k] = utils::EnsureUtf8(getter());
  return full;
}

void LumvarClient::Report(const std::string& event_code, const Params& params, Lumvar::RequestPriority priority) {
  // Milliseconds since the system clock's epoch, used as both event_time and A34.
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  Params full = PrepareParams(event_code, params, now);
  auto request = MakeLumvarRequest(event_code, full);
  // Without a session key the event is kept: it is stored and packed again
  // before each later attempt, so nothing is lost and nothing goes out
  // under a known key.
  if (request->packet.empty() && request->pack_error != PackError::kNoSessionKey) {
    // Any other packing failure drops the event here, with only a log line.
    LUMVAR_LOG(3, "MakeLumvarRequest FAILED. event_code: " + event_code);
    return;
  }
  request->priority = priority;
  request->event_time = now;
  TransportMgr::Instance().AddIncoming(request);
}
