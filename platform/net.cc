#include "platform/net.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/machine.h"

namespace platform {
namespace {

constexpr const char* kSystemBundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"};

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Settings derived from one machine.json, kept for the life of the process:
// curl keeps pointers to the CONNECT_TO list while a handle lives.
struct NetSettings {
  curl_slist* connect_to = nullptr;
  std::map<std::string, std::pair<std::string, int>> hosts;
  std::string pem;
};

std::shared_ptr<NetSettings> Settings() {
  // Settings are rebuilt when machine.json is reloaded. Every set made stays
  // alive for the life of the process: handles prepared earlier keep
  // pointing at its CONNECT_TO list.
  static std::mutex mu;
  static auto* made = new std::vector<std::pair<std::shared_ptr<const nlohmann::json>, std::shared_ptr<NetSettings>>>();
  auto cfg = MachineConfig();
  std::lock_guard<std::mutex> lock(mu);
  if (!made->empty() && made->back().first == cfg) return made->back().second;
  auto s = std::make_shared<NetSettings>();
  if (auto it = cfg->find("hosts"); it != cfg->end() && it->is_object()) {
    for (const auto& [host, target] : it->items()) {
      if (!target.is_string()) continue;
      std::string t = target.get<std::string>();
      auto colon = t.rfind(':');
      std::string thost = colon == std::string::npos ? t : t.substr(0, colon);
      int tport = 0;
      if (colon != std::string::npos) {
        try {
          tport = std::stoi(t.substr(colon + 1));
        } catch (...) {
          tport = 0;
        }
      }
      s->hosts[host] = {thost, tport};
      // "HOST::TARGET:PORT" maps every port of HOST.
      std::string entry = host + "::" + thost + ":" + (tport ? std::to_string(tport) : std::string());
      s->connect_to = curl_slist_append(s->connect_to, entry.c_str());
    }
  }
  for (const char* b : kSystemBundles) {
    std::string text = ReadFile(b);
    if (!text.empty()) {
      s->pem = std::move(text);
      break;
    }
  }
  if (auto it = cfg->find("ca_bundle"); it != cfg->end() && it->is_string()) {
    std::string v = it->get<std::string>();
    std::string extra;
    if (v.find("-----BEGIN") != std::string::npos) {
      extra = v;
    } else {
      std::filesystem::path p(v);
      if (p.is_relative()) p = MachineRoot() / p;
      extra = ReadFile(p);
    }
    if (!extra.empty()) {
      if (!s->pem.empty() && s->pem.back() != '\n') s->pem.push_back('\n');
      s->pem += extra;
    }
  } else if (it != cfg->end() && it->is_array()) {
    for (const auto& item : *it) {
      if (!item.is_string()) continue;
      std::string v = item.get<std::string>();
      std::string extra = v.find("-----BEGIN") != std::string::npos ? v : ReadFile(v);
      if (!s->pem.empty() && s->pem.back() != '\n') s->pem.push_back('\n');
      s->pem += extra;
    }
  }
  made->emplace_back(cfg, s);
  return s;
}

}  // namespace

CURLcode PrepareCurl(CURL* easy) {
  if (easy == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  auto s = Settings();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLcode r) {
    if (rc == CURLE_OK && r != CURLE_OK) rc = r;
  };
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(easy, CURLOPT_CONNECT_TO, s->connect_to));
  if (!s->pem.empty()) {
    curl_blob blob{};
    blob.data = s->pem.data();
    blob.len = s->pem.size();
    blob.flags = CURL_BLOB_COPY;
    set(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob));
  }
  return rc;
}

Endpoint MapEndpoint(const std::string& host, int port) {
  auto s = Settings();
  if (auto it = s->hosts.find(host); it != s->hosts.end()) {
    return Endpoint{it->second.first, it->second.second ? it->second.second : port};
  }
  return Endpoint{host, port};
}

std::string TrustStorePem() { return Settings()->pem; }

}  // namespace platform
