#include "common/data/recall.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include <fmt/format.h>

#include "base/hex_text.h"
#include "base/https_link.h"
#include "base/json_depth.h"
#include "base/json_fields.h"
#include "base/json_numbers.h"
#include "base/logger.h"
#include "common/env/device_id.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/net/http_request.h"
#include "common/net/service_hosts.h"
#include "common/system/system_utils.h"

namespace {

// The group offered when neither the service nor the product's settings name
// one. Its join link carries the group's access token and key, so these are
// settings (REG_SZ values under the product key of HKLM) that can be changed
// without a new program; these are only the values they have when unset.
constexpr const char* kDefaultGroupNumber = "614205937";
constexpr const char* kDefaultGroupToken = "Hq7T-mWbe2LkRn5xAa9PcYd3Uf6GsJ0v";
constexpr const char* kDefaultGroupAuthKey = "Rt3mPq8ZcW1nLx%2BVa6sKd0YhUe4Gj%2FBn7oQf2TiMr9XyEk5Hl3CpNw8Ag1Zs%2BDv4";
constexpr wchar_t kGroupNumberValue[] = L"FeedbackGroupNumber";
constexpr wchar_t kGroupTokenValue[] = L"FeedbackGroupToken";
constexpr wchar_t kGroupAuthKeyValue[] = L"FeedbackGroupAuthKey";

bool IsDecimalNumber(const std::string& text) {
  return !text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string::npos;
}

bool IsAlphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The token: letters, digits and hyphens.
bool IsGroupToken(const std::string& text) {
  return !text.empty() && text.size() <= 256 &&
         std::all_of(text.begin(), text.end(), [](char c) { return IsAlphanumeric(c) || c == '-'; });
}

// The key as it stands in a query: letters and digits, every other byte
// percent-encoded (Base64's "+", "/" and "=").
bool IsGroupAuthKey(const std::string& text) {
  if (text.empty() || text.size() > 512) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsAlphanumeric(text[i])) continue;
    if (text[i] != '%' || i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

// A REG_SZ setting under the product key of HKLM, in UTF-8, when it passes
// `usable`; otherwise the built-in value.
std::string ProductSetting(const wchar_t* name, bool (*usable)(const std::string&), const char* built_in) {
  std::string value =
      WideToUtf8(RegReadString(HKEY_LOCAL_MACHINE, MultiInst::Instance().product_key(), name, L""));
  return usable(value) ? value : std::string(built_in);
}

// The messenger's group-join link: its query keys in the service's order.
std::string GroupJoinLink(const std::string& token, const std::string& auth_key, const std::string& number) {
  return fmt::format("https://vexo.morvane.com/join?_wv=1027&k={}&authKey={}&noverify=0&group_code={}", token,
                     auth_key, number);
}

}  // namespace

GroupConfig DefaultGroupConfig() {
  GroupConfig config;
  config.vexo_number = ProductSetting(kGroupNumberValue, IsDecimalNumber, kDefaultGroupNumber);
  config.vexo_group_link = GroupJoinLink(ProductSetting(kGroupTokenValue, IsGroupToken, kDefaultGroupToken),
                                         ProductSetting(kGroupAuthKeyValue, IsGroupAuthKey, kDefaultGroupAuthKey),
                                         config.vexo_number);
  return config;
}

std::string BuildRecallRequest(const std::string& cmd, const std::string& bid, const nlohmann::json& list_s) {
  nlohmann::json body = nlohmann::json::object();
  body["condition"]["bid"] = bid;
  body["condition"]["listS"] = list_s;
  body["reqHead"]["cmd"] = cmd;
  body["reqHead"]["expSceneIds"] = nlohmann::json::array({"92403"});
  body["reqHead"]["requestId"] = NewGuidString();
  body["reqHead"]["userInfo"]["guid"] = DeviceId();
  return body.dump();
}

std::optional<nlohmann::json> FetchZqxRecall(const std::string& cmd, const std::string& bid,
                                             const nlohmann::json& list_s) {
  std::string body;
  try {
    body = BuildRecallRequest(cmd, bid, list_s);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string url = fmt::format("https://{}/pczqxopen/pczqx_recall", ServiceHost(MultiInst::Instance().IsApiDebugMode()));
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Content-Type: application/json");
  list = curl_slist_append(list, fmt::format("Content-Length: {}", body.size()).c_str());
  list = curl_slist_append(list, fmt::format("Ual-Access-Businessid: {}", bid).c_str());
  HttpResponse response = CurlPostWithHeaders(url, list, body);
  curl_slist_free_all(list);
  if (response.Failed() || response.body.empty()) {
    LOG("curl request fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
    return std::nullopt;
  }
  std::string error;
  auto value = RecallValueOf(response.body, &error);
  if (!value) LOG("json parse fail, message: {}", error);
  return value;
}

std::optional<nlohmann::json> RecallValueOf(const std::string& body, std::string* error) {
  try {
    nlohmann::json reply = json_fields::ParseBounded(body);
    // Inserting access, as the service's readers walk it: a missing member
    // reads as null, a member of the wrong type is an error.
    return reply["queue"][0]["items"][0]["fieldS"];
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return std::nullopt;
  }
}

GroupConfig FetchVexoGroupCfg(const std::string& scene) {
  GroupConfig config = DefaultGroupConfig();
  nlohmann::json list_s = nlohmann::json::object();
  list_s["scene"]["repStr"] = nlohmann::json::array({scene.empty() ? std::string("unknown") : scene});
  list_s["error_code"]["repStr"] = nlohmann::json::array({"0"});
  auto value = FetchZqxRecall("RecallBbsFeedbackCfg", "zqxpcclient", list_s);
  if (!value) return config;
  std::string error;
  config = GroupConfigOf(*value, config, &error);
  if (!error.empty()) LOG("FetchVexoGroupCfg json parse error, {}", error);
  return config;
}

GroupConfig GroupConfigOf(const nlohmann::json& value, GroupConfig config, std::string* error) {
  try {
    nlohmann::json cfg = json_fields::ParseBounded(value.at("content").get<std::string>()).at(0);
    const nlohmann::json& number = json_fields::NumberField(cfg, "vexo_number");
    std::uint64_t n = json_fields::WholeUint64(number, "vexo_number");
    config.vexo_number = std::to_string(n);
    std::string link = cfg.at("vexo_group_link").get<std::string>();
    // The link is opened by the shell later: only an https link is taken,
    // with nothing in it that would end it early.
    if (IsHttpsLink(link) && link.find_first_of(" \t\r\n\"") == std::string::npos) config.vexo_group_link = link;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
  }
  return config;
}
