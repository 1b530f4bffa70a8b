/*
 * Fetches an Android package's details from the memory cache, guarded by cache_mu, or else by
 * POSTing a body that holds the machine's env info to the app-detail path on ServiceHost. A reply
 * that parses is written to Configs.db under a per-package key and put in the memory cache. A
 * reply that cannot be parsed falls back to the stored copy. The JSON reader and writer keep the
 * same keys, so a stored value reads back as the detail that was saved.
 */
#include "common/data/app_detail.h"

#include <exception>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/hex_text.h"
#include "base/json_depth.h"
#include "base/json_fields.h"
#include "base/json_numbers.h"
#include "base/log_line.h"
#include "base/windows_path.h"
#include "common/env/multi_inst.h"
#include "common/net/http_request.h"
#include "common/net/service_hosts.h"
#include "common/probes/env_info.h"
#include "common/stores/config_table.h"

namespace {

// cache_mu guards every access to MemoryCache. The map is allocated and never deleted, so it is
// still usable while statics are destroyed at exit.
std::mutex cache_mu;
std::map<std::string, AppDetail>& MemoryCache() {
  static auto* cache = new std::map<std::string, AppDetail>();
  return *cache;
}

// Empty (no store) for a run without the person's application data.
std::wstring ConfigsPath() {
  const std::wstring folder = MultiInst::Instance().UserDataDir(4, true);
  if (folder.empty()) LOG_ONCE("the store Configs.db is skipped: no application data folder of the person's is used");
  return folder.empty() ? std::wstring() : AppendPath(folder, L"Configs.db");
}

std::string StoreKey(const std::string& pkg_name) {
  // For example, "com.example.game" gives "veltris.com.example.game.fetcher.cache.app_detail".
  return fmt::format("veltris.{}.fetcher.cache.app_detail", pkg_name);
}

}  // namespace

AppDetail AppDetailFromJson(const nlohmann::json& j) {
  AppDetail d;
  d.pkg_name = json_fields::StringField(j, "pkg_name");
  d.app_name = json_fields::StringField(j, "app_name");
  d.icon = json_fields::StringField(j, "icon");
  d.downloader_icon = json_fields::StringField(j, "downloader_icon");
  const nlohmann::json& type = json_fields::NumberField(j, "game_type");
  d.game_type = static_cast<std::int32_t>(json_fields::WholeInt64(type, "game_type"));
  // developer stays empty when the key is absent, and AppDetailToJson writes it only when set, so
  // a stored round trip keeps that absence.
  if (j.contains("developer")) d.developer = json_fields::StringField(j, "developer");
  return d;
}

nlohmann::json AppDetailToJson(const AppDetail& d) {
  nlohmann::json j = nlohmann::json::object();
  j["pkg_name"] = d.pkg_name;
  j["app_name"] = d.app_name;
  j["icon"] = d.icon;
  j["downloader_icon"] = d.downloader_icon;
  j["game_type"] = d.game_type;
  if (d.developer) j["developer"] = *d.developer;
  return j;
}

std::string BuildAppDetailRequest(const std::string& pkg_name) {
  nlohmann::json body = nlohmann::json::object();
  body["env_info"] = EnvInfoToJson(FillEnvInfo());
  body["pkg_name"] = pkg_name;
  return body.dump();
}

std::optional<AppDetail> GetAppDetail(const std::string& pkg_name) {
  {
    std::lock_guard<std::mutex> lock(cache_mu);
    auto it = MemoryCache().find(pkg_name);
    // A copy of the cached entry is returned, and the lock ends with the block, before any network
    // work.
    if (it != MemoryCache().end()) return it->second;
  }
  std::string body;
  try {
    body = BuildAppDetailRequest(pkg_name);
  } catch (const std::exception&) {
    return std::nullopt;  // a package name that is not UTF-8 cannot be asked for
  }
  bool debug = MultiInst::Instance().IsApiDebugMode();
  // The debug mode picks both the host and the path.
  std::string url = fmt::format("https://{}{}", ServiceHost(debug),
                                debug ? "/vh_kfy/pczqx_get_app_detail" : "/pc_zqx_client/pczqx_get_app_detail");
  HttpResponse response = CurlPost(url, body);
  // A failed request or an empty body returns none without consulting the store; the store is read
  // only when the body is non-empty but unreadable.
  if (response.Failed() || response.body.empty()) return std::nullopt;

  std::optional<AppDetail> detail;
  try {
    auto reply = json_fields::ParseBounded(response.body);
    // The entry sits at data.apps.<pkg_name>; any missing level throws and leads to the store
    // fallback.
    detail = AppDetailFromJson(reply.at("data").at("apps").at(pkg_name));
  } catch (const std::exception&) {
    detail.reset();
  }
  config_table::ConfigTable table(ConfigsPath());
  std::string key = StoreKey(pkg_name);
  if (detail) {
    ConfigRecord record;
    record.key = key;
    record.value = AppDetailToJson(*detail).dump();
    // The result of Set is ignored: a failed store write still caches and returns the fresh
    // detail.
    table.Set(record);
    std::lock_guard<std::mutex> lock(cache_mu);
    // Only service replies fill the memory cache. A detail read from the store is not cached, so
    // the next call asks the service again.
    MemoryCache()[pkg_name] = *detail;
    return detail;
  }
  auto stored = table.Get(key);
  if (!stored) return std::nullopt;
  try {
    // The stored JSON is parsed again; a stored value that no longer parses gives none.
    return AppDetailFromJson(json_fields::ParseBounded(stored->value));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
