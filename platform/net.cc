#include "platform/net.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine.h"

namespace platform {
namespace {

constexpr const char* kSystemBundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"};

// The whole file, read into one allocation of its size plus `room` bytes
// (for text appended later). The system bundle is read at start-up, where a
// stream's growing buffer and its copies cost fresh pages three times over.
std::string ReadFile(const std::filesystem::path& p, std::size_t room = 0) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  std::string text;
  if (size > 0) {
    text.reserve(static_cast<std::size_t>(size) + room);
    text.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(text.data(), size);
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  // A file whose size says nothing (a pipe, a /proc file) is read to its end.
  char chunk[4096];
  while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) text.append(chunk, static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A host name as a key of the map: lower case, without a trailing dot. Empty
// when the text cannot be a host name of a CONNECT_TO entry (empty, or with
// a colon, comma or blank, any of which would change what the entry means).
std::string HostKey(const std::string& host) {
  std::string key = LowerAscii(host);
  if (!key.empty() && key.back() == '.') key.pop_back();
  if (key.find_first_of(":, \t\r\n") != std::string::npos) return {};
  return key;
}

// "HOST[:PORT]" of a hosts entry; false when the port is not a number from 1
// to 65535 or the host is empty.
bool ParseTarget(const std::string& text, std::string* host, int* port) {
  auto colon = text.rfind(':');
  *host = colon == std::string::npos ? text : text.substr(0, colon);
  *port = 0;
  if (host->empty() || host->find_first_of(":, \t\r\n") != std::string::npos) return false;
  if (colon == std::string::npos) return true;
  std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  *port = std::stoi(digits);
  return *port >= 1 && *port <= 65535;
}

void AppendPem(std::string* pem, const std::string& extra) {
  if (extra.empty()) return;
  if (!pem->empty() && pem->back() != '\n') pem->push_back('\n');
  *pem += extra;
}

// The trust store parsed once. libcurl given the PEM text parses all of it
// (the system's 140-odd certificates) for every connection it makes; handles
// given this store instead hand it, already parsed, to each connection's TLS
// context. The flags are the ones libcurl sets on a store it loads itself
// (trusted certificates first; a trusted intermediate may anchor a chain),
// so what verifies and what is refused stays the same.
X509_STORE* ParseTrustStore(const std::string& pem) {
  if (pem.empty() || pem.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE* store = items != nullptr ? X509_STORE_new() : nullptr;
  int certificates = 0;
  bool failed = items == nullptr || store == nullptr;
  for (int i = 0; !failed && i < sk_X509_INFO_num(items); ++i) {
    X509_INFO* item = sk_X509_INFO_value(items, i);
    if (item->x509 != nullptr) {
      if (X509_STORE_add_cert(store, item->x509) == 1) ++certificates;
    }
    if (item->crl != nullptr && X509_STORE_add_crl(store, item->crl) != 1) failed = true;
  }
  if (items != nullptr) sk_X509_INFO_pop_free(items, X509_INFO_free);
  // Parsing leaves its end-of-text note in the thread's error queue.
  ERR_clear_error();
  if (failed || certificates == 0) {
    // Such text goes to libcurl as before, which refuses it the same way.
    if (store != nullptr) X509_STORE_free(store);
    return nullptr;
  }
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  // The store's objects are sorted on the first look-up, under a lock that
  // readers share: sorted here, before any connection shares the store, no
  // two handshakes ever sort it at once. Likewise each certificate's decoded
  // extensions (its key identifiers, among others) are cached on first use:
  // cached here, so that handshakes on several threads only read them.
  X509_STORE_lock(store);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  sk_X509_OBJECT_sort(objects);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (certificate != nullptr) X509_check_purpose(certificate, -1, 0);
  }
  X509_STORE_unlock(store);
  return store;
}

// TLS sessions shared by every handle prepared with one set of settings, so
// that a second connection to a host resumes the session of the first
// instead of a full handshake. Sessions are kept per host and port; a
// resumed session was verified when it was made, against this trust store
// (other settings, other sessions).
struct SessionShare {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;  // one per kind of shared data
};

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<SessionShare*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<SessionShare*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// Settings derived from one machine.json, kept for the life of the process:
// curl keeps pointers to the CONNECT_TO list, the trust store and the
// session share while a handle lives.
struct NetSettings {
  // CONNECT_TO's entries, and the list curl reads, made of nodes of our own
  // over them (curl only reads the list; no curl call makes it, so the
  // settings are made without waiting for the library's load).
  std::vector<std::string> connect_entries;
  std::vector<curl_slist> connect_nodes;
  curl_slist* connect_to = nullptr;  // the first node, null when there is none
  std::string no_proxy;  // the mapped hosts, comma-separated
  std::map<std::string, std::pair<std::string, int>> hosts;  // key: HostKey
  bool loopback_only = false;  // unmapped hosts are refused on loopback
  // The machine's "ca_bundle" items: PEM text, or the full path of a PEM
  // file, read with the system's bundle when the trust store is made.
  std::vector<std::string> bundle_items;
  // Made once, when a TLS connection first needs them (TrustOf), or by the
  // thread that prepares them ahead, whichever comes first: a process that
  // speaks only plain HTTP never reads nor parses the certificates.
  std::once_flag trust_once;
  std::string pem;  // the system's bundle and the machine's ca_bundle
  X509_STORE* trust = nullptr;  // the pem parsed; null when it is empty or unreadable
  // Made by the first handle (SessionsOf).
  std::once_flag share_once;
  SessionShare sessions;
};

std::atomic<int> g_trust_stores_made{0};

// The PEM text of a set of settings: the machine's own authorities are read
// first, so that the system bundle is read into room for them.
std::string ReadTrustPem(const std::vector<std::string>& bundle_items) {
  std::vector<std::string> extra;
  for (const std::string& item : bundle_items) {
    extra.push_back(item.find("-----BEGIN") != std::string::npos ? item : ReadFile(item));
  }
  std::size_t room = 0;
  for (const std::string& e : extra) room += e.size() + 1;
  std::string pem;
  for (const char* b : kSystemBundles) {
    pem = ReadFile(b, room);
    if (!pem.empty()) break;
  }
  for (const std::string& e : extra) AppendPem(&pem, e);
  return pem;
}

// The trust store of a set of settings, read and parsed once. Only OpenSSL:
// the thread that runs this ahead never calls libcurl, so it may still run
// while the process ends and libcurl's global state goes.
NetSettings& TrustOf(NetSettings& s) {
  std::call_once(s.trust_once, [&s] {
    s.pem = ReadTrustPem(s.bundle_items);
    s.trust = ParseTrustStore(s.pem);
    g_trust_stores_made.fetch_add(1, std::memory_order_relaxed);
  });
  return s;
}

// The session share of a set of settings, made once by the first handle.
NetSettings& SessionsOf(NetSettings& s) {
  std::call_once(s.share_once, [&s] {
    s.sessions.share = curl_share_init();
    if (s.sessions.share != nullptr) {
      curl_share_setopt(s.sessions.share, CURLSHOPT_LOCKFUNC, &LockShare);
      curl_share_setopt(s.sessions.share, CURLSHOPT_UNLOCKFUNC, &UnlockShare);
      curl_share_setopt(s.sessions.share, CURLSHOPT_USERDATA, &s.sessions);
      curl_share_setopt(s.sessions.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  });
  return s;
}

// The TLS context callback, called as each TLS connection is set up (never
// for plain HTTP): the connection verifies against the settings' trust
// store, made here on first need. Without a readable store the connection
// fails, as libcurl fails a bundle it cannot load. The context also keeps
// its record buffers for its life: libcurl asks OpenSSL to release them
// whenever they run empty, which costs a 16 KiB allocation and release for
// every record a download receives.
CURLcode UseTrustStore(CURL*, void* ssl_ctx, void* settings) {
  NetSettings& s = TrustOf(*static_cast<NetSettings*>(settings));
  if (s.trust == nullptr) return CURLE_SSL_CACERT_BADFILE;
  auto* context = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set1_cert_store(context, s.trust);
  SSL_CTX_clear_mode(context, SSL_MODE_RELEASE_BUFFERS);
  return CURLE_OK;
}

// Where an unmapped host goes on a loopback-only machine: a local port
// nothing listens on, so the connection is refused without a name lookup.
constexpr char kRefusedHost[] = "127.0.0.1";
constexpr int kRefusedPort = 9;

bool IsLoopbackName(const std::string& host) {
  if (host == "::1" || host == "[::1]") return true;
  const std::string key = HostKey(host);
  return key == "localhost" || key.rfind("127.", 0) == 0;
}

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
      std::string key = HostKey(host);
      std::string thost;
      int tport = 0;
      // An entry that cannot be read is left out rather than guessed at.
      if (key.empty() || !ParseTarget(target.get<std::string>(), &thost, &tport)) continue;
      if (!s->hosts.emplace(key, std::make_pair(thost, tport)).second) continue;
      // "HOST::TARGET:PORT" maps every port of HOST; an empty PORT keeps
      // the port of the URL.
      std::string entry = key + "::" + thost + ":" + (tport ? std::to_string(tport) : std::string());
      s->connect_entries.push_back(std::move(entry));
      if (!s->no_proxy.empty()) s->no_proxy += ",";
      s->no_proxy += key;
    }
  }
  if (auto it = cfg->find("loopback_only"); it != cfg->end() && it->is_boolean() && it->get<bool>()) {
    s->loopback_only = true;
    // Entries are tried in order: loopback names keep their place, and the
    // last entry catches every other host.
    for (const char* local : {"127.0.0.1::127.0.0.1:", "localhost::127.0.0.1:", "[::1]::[::1]:"}) {
      s->connect_entries.emplace_back(local);
    }
    s->connect_entries.push_back(std::string("::") + kRefusedHost + ":" + std::to_string(kRefusedPort));
  }
  // The entries are not touched again: the nodes point into them.
  s->connect_nodes.resize(s->connect_entries.size());
  for (std::size_t i = 0; i < s->connect_nodes.size(); ++i) {
    s->connect_nodes[i].data = s->connect_entries[i].data();
    s->connect_nodes[i].next = i + 1 < s->connect_nodes.size() ? &s->connect_nodes[i + 1] : nullptr;
  }
  if (!s->connect_nodes.empty()) s->connect_to = s->connect_nodes.data();
  // Paths are resolved now, against the root of this configuration; the
  // files are read when the trust store is made.
  auto add_item = [&s](const std::string& value) {
    if (value.find("-----BEGIN") != std::string::npos) {
      s->bundle_items.push_back(value);
      return;
    }
    std::filesystem::path p(value);
    if (p.is_relative()) p = MachineRoot() / p;
    s->bundle_items.push_back(p.string());
  };
  if (auto it = cfg->find("ca_bundle"); it != cfg->end() && it->is_string()) {
    add_item(it->get<std::string>());
  } else if (it != cfg->end() && it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_string()) add_item(item.get<std::string>());
    }
  }
  made->emplace_back(cfg, s);
  return s;
}

}  // namespace

CURLcode PrepareCurl(CURL* easy) {
  if (easy == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  auto s = Settings();
  SessionsOf(*s);
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLcode r) {
    if (rc == CURLE_OK && r != CURLE_OK) rc = r;
  };
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(easy, CURLOPT_CONNECT_TO, s->connect_to));
  // A mapped host lives on the machine's loopback, where no proxy reaches.
  set(curl_easy_setopt(easy, CURLOPT_NOPROXY, s->no_proxy.empty() ? nullptr : s->no_proxy.c_str()));
  // No file or folder of certificates: the store comes in with each TLS
  // connection's context, made when the first one needs it.
  set(curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr));
  set(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, nullptr));
  set(curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr));
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &UseTrustStore) == CURLE_OK) {
    set(curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, s.get()));
  } else {
    // A TLS library without the callback: libcurl is given the text and
    // parses it for each connection.
    const std::string& pem = TrustOf(*s).pem;
    curl_blob blob{};
    blob.data = const_cast<char*>(pem.data());
    blob.len = pem.size();
    blob.flags = CURL_BLOB_COPY;
    if (!pem.empty()) set(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob));
  }
  if (s->sessions.share != nullptr) set(curl_easy_setopt(easy, CURLOPT_SHARE, s->sessions.share));
  return rc;
}

namespace {

// Whether libcurl reads the URL as plain http (its scheme compares without
// regard to case; a URL without one is http to libcurl).
bool IsPlainHttpUrl(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  bool plain = false;
  char* scheme = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
    plain = std::string(scheme) == "http";
  }
  curl_free(scheme);
  curl_url_cleanup(parsed);
  return plain;
}

}  // namespace

CURLcode PrepareCurl(CURL* easy, const std::string& url) {
  CURLcode rc = PrepareCurl(easy);
  if (rc != CURLE_OK) return rc;
  auto set = [&](CURLcode r) {
    if (rc == CURLE_OK && r != CURLE_OK) rc = r;
  };
  set(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  // Only a transfer that starts in clear may be redirected to http.
  set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, IsPlainHttpUrl(url) ? "http,https" : "https"));
  return rc;
}

Endpoint MapEndpoint(const std::string& host, int port) {
  auto s = Settings();
  if (auto it = s->hosts.find(HostKey(host)); it != s->hosts.end()) {
    return Endpoint{it->second.first, it->second.second ? it->second.second : port};
  }
  if (s->loopback_only && !IsLoopbackName(host)) return Endpoint{kRefusedHost, kRefusedPort};
  return Endpoint{host, port};
}

std::string TrustStorePem() { return TrustOf(*Settings()).pem; }

int TrustStoresMade() { return g_trust_stores_made.load(std::memory_order_relaxed); }

void PrepareTlsAhead() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The settings (and the machine configuration under them) are made here,
    // on the calling thread: their statics are then older than the thread's
    // holder below, which the end of the process destroys, and joins, first.
    std::shared_ptr<NetSettings> settings = Settings();
    static std::jthread ahead([settings] {
      // The TLS library's own set-up (its configuration file, its tables)
      // runs here rather than on the program's way to its first request;
      // whichever thread comes first does it, once.
      OPENSSL_init_ssl(0, nullptr);
      TrustOf(*settings);
    });
  });
}

void InitNetworkLibraries() {
  // First, on the calling thread: no later initialisation registers the
  // library's clean-up at exit.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // Before libcurl's load starts: a thread made while the loader maps and
  // relocates libcurl's libraries waits for it.
  PrepareTlsAhead();
  curl_global_init(CURL_GLOBAL_ALL);
}

}  // namespace platform
