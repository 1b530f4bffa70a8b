/*
 * Implements a synchronous subset of WinHTTP on libcurl. Session, connection and request objects
 * live in a process-wide map keyed by handle values, and each child holds a shared_ptr to its
 * parent, so closing a parent's handle leaves its children usable. A request runs in order:
 * WinHttpSendRequest only connects to prove the peer reachable and stores the first body bytes,
 * WinHttpWriteData buffers more, and WinHttpReceiveResponse performs the whole exchange. The
 * status, headers and body are then kept in memory for the query and read calls. The proxy
 * look-ups answer from machine settings.
 */
#include "platform/winhttp.h"

#include "platform/clipboard.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/net.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

struct Session {
  std::wstring agent;
  // Milliseconds. A request copies these when it is opened, so a later change to the session
  // reaches only requests opened afterwards.
  int timeouts[4] = {0, 60000, 30000, 30000};  // resolve, connect, send, receive
};

struct Connection {
  std::shared_ptr<Session> session;
  std::wstring host;
  INTERNET_PORT port = 0;
};

struct Request {
  std::shared_ptr<Connection> connection;
  std::wstring verb;
  std::wstring path;
  bool secure = false;
  int timeouts[4] = {0, 60000, 30000, 30000};
  std::vector<std::pair<std::wstring, std::wstring>> headers;
  // Kept as UTF-8 WinHTTP proxy list text; ProxyFor resolves it for the request's scheme at each
  // connection.
  std::optional<std::string> proxy;  // a named proxy set on the request
  // True after a successful send until the next send begins; WriteData and ReceiveResponse require
  // it.
  bool sent = false;
  // The request body: the bytes given to the send, then each WriteData appended.
  std::string body_out;
  // The reply.
  bool received = false;
  DWORD status = 0;
  std::string raw_headers;
  std::string body;
  // How far ReadData has consumed `body`.
  std::size_t read_pos = 0;
  // The transfer error when the reply's headers arrived but the body did not finish; it is
  // reported once `body` is drained.
  DWORD body_error = 0;
};

// Each handle has exactly one pointer set, by WinHttpOpen, WinHttpConnect or WinHttpOpenRequest,
// and the pointer that is set tells the handle's type.
struct Object {
  std::shared_ptr<Session> session;
  std::shared_ptr<Connection> connection;
  std::shared_ptr<Request> request;
};

std::mutex table_mu;
std::map<std::uintptr_t, Object>& Table() {
  static auto* table = new std::map<std::uintptr_t, Object>();
  return *table;
}
// Guarded by table_mu and stepped by 4 before use, so the first handle is 0x4004 and each later
// one is 4 higher.
std::uintptr_t next_handle = 0x4000;

HINTERNET Insert(Object obj) {
  std::lock_guard<std::mutex> lock(table_mu);
  next_handle += 4;
  Table()[next_handle] = std::move(obj);
  return reinterpret_cast<HINTERNET>(next_handle);
}

// Returns a copy of the entry, taken under the lock; its shared_ptrs keep the objects alive even
// if another thread closes the handle meanwhile.
std::optional<Object> Find(HINTERNET h) {
  std::lock_guard<std::mutex> lock(table_mu);
  auto it = Table().find(reinterpret_cast<std::uintptr_t>(h));
  if (it == Table().end()) return std::nullopt;
  return it->second;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Tells an unknown handle apart from a session or connection handle given where a request is
// needed, and sets the matching last error.
std::shared_ptr<Request> FindRequest(HINTERNET h) {
  auto obj = Find(h);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!obj->request) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return obj->request;
}

// libcurl results are grouped into WinHTTP errors: each of the name, connect, time-out, TLS,
// protocol and transport failures has one code, and any other result becomes
// ERROR_WINHTTP_INTERNAL_ERROR.
DWORD MapCurlError(CURLcode rc) {
  switch (rc) {
    case CURLE_OK:
      return ERROR_SUCCESS;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_WINHTTP_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_TOO_MANY_REDIRECTS:
      return 12156;  // ERROR_WINHTTP_REDIRECT_FAILED
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return ERROR_WINHTTP_CONNECTION_ERROR;
    default:
      return ERROR_WINHTTP_INTERNAL_ERROR;
  }
}

// Time-outs are real time: they guard network I/O, whose pace the
// machine's time scale does not change.
long TimeoutMs(int ms) { return ms <= 0 ? 0 : ms; }

// The resolve and connect time-outs of a request. libcurl looks the name
// up (the host's or the proxy's) as part of connecting: its connect limit
// is both, as WinHTTP gives the look-up its own time and then the connect
// its own. A look-up that outlasts it is left to its thread (libcurl would
// otherwise wait for it when the handle is done), so the call returns at
// its time-out as WinHTTP's does.
void SetConnectLimit(CURL* easy, const Request& r) {
  // WinHTTP's 0 and -1 both become 0, which here means no limit.
  const long resolve = TimeoutMs(r.timeouts[0]);
  const long connect = TimeoutMs(r.timeouts[1]);
  // With no connect limit the resolve limit is not applied either; e.g. resolve 5000 and connect
  // 10000 give 15000 ms, and resolve 0 and connect 60000 give 60000 ms.
  if (connect != 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect + resolve);
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
}

std::string Url(const Request& r) {
  std::string host = WideToUtf8(r.connection->host);
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return std::string(r.secure ? "https://" : "http://") + host + ":" + std::to_string(r.connection->port) +
         WideToUtf8(r.path.empty() ? L"/" : r.path);
}

// The proxy text of a WinHTTP proxy list ("host:port", "http=host:port;...")
// for the request's scheme.
std::string ProxyFor(const std::string& list, bool secure) {
  std::string first;
  std::size_t start = 0;
  // Items are split at ';' or space. A matching scheme entry wins, else the first entry without a
  // scheme, else empty; e.g. "p0:8080 https=p2:443" gives p2:443 for a secure request and p0:8080
  // for a plain one.
  while (start <= list.size()) {
    auto end = list.find_first_of("; ", start);
    std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string::npos) {
        if (first.empty()) first = item;
      } else if (item.substr(0, eq) == (secure ? "https" : "http")) {
        return item.substr(eq + 1);
      }
    }
    // The last item has no separator after it, so the loop stops here; an empty list also ends
    // after one pass.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return first;
}

void ApplyProxy(CURL* easy, const Request& r) {
  // WINHTTP_ACCESS_TYPE_NO_PROXY and _DEFAULT_PROXY both leave `proxy` unset (see
  // WinHttpSetOption), so both connect directly; the access type given to WinHttpOpen is not kept.
  if (r.proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, ProxyFor(*r.proxy, r.secure).c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // no environment proxy
  }
}

// Collects one transfer's reply through the callbacks below; only the last reply survives, because
// each new status line clears it.
struct Transfer {
  std::string headers;  // the current reply's header block
  bool headers_done = false;
  std::string body;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  // Every status line starts a new reply (after a redirect or an interim reply), so the earlier
  // reply's headers and body are dropped and only the final reply remains.
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();
    t->headers_done = false;
    t->body.clear();
  }
  t->headers += line;
  // The blank line closes the header block; ReceiveResponse accepts a reply whose transfer failed
  // only when this line was seen.
  if (line == "\r\n" || line == "\n") t->headers_done = true;
  t->last_activity = std::chrono::steady_clock::now();
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.append(data, size * n);
  t->last_activity = std::chrono::steady_clock::now();
  // Returning the full size tells libcurl that every byte was taken; any other value would abort
  // the transfer.
  return size * n;
}

// Runs the easy handle on a multi handle, ending it with a time-out when no
// byte arrives for `stall_ms` once the request went out.
CURLcode RunWithStallLimit(CURL* easy, Transfer* t, long stall_ms) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  bool done = false;
  t->last_activity = std::chrono::steady_clock::now();
  bool request_out = false;
  while (!done) {
    int running = 0;
    // A failure of the multi interface itself is reported as a receive error.
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    // The stall clock starts only once libcurl reports a pretransfer time, which means the request
    // is about to go out. Before that the connect limit governs, so waiting for the connection
    // never counts as a stall.
    if (!request_out) {
      curl_off_t pre = 0;
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
      if (pre > 0) {
        request_out = true;
        t->last_activity = std::chrono::steady_clock::now();
      }
    }
    // Any header or body bytes reset last_activity; e.g. with a 30000 ms receive limit, a server
    // that sends its headers and then stays silent for over 30 s ends with
    // CURLE_OPERATION_TIMEDOUT.
    if (request_out && stall_ms > 0 &&
        std::chrono::steady_clock::now() - t->last_activity > std::chrono::milliseconds(stall_ms)) {
      result = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    // Waits at most 10 ms for socket activity, so the stall check runs at least that often even
    // when nothing arrives.
    curl_multi_poll(multi, nullptr, 0, 10, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return result;
}

std::wstring Lower(std::wstring s) { return ToLowerWide(s); }

}  // namespace

HINTERNET WinHttpOpen(const wchar_t* agent, DWORD access_type, const wchar_t* /*proxy*/, const wchar_t* /*bypass*/,
                      DWORD /*flags*/) {
  // The proxy, bypass and flag arguments are ignored; only the access type is checked.
  if (access_type != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY && access_type != WINHTTP_ACCESS_TYPE_NO_PROXY &&
      access_type != WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto s = std::make_shared<Session>();
  if (agent != nullptr) s->agent = agent;
  Object o;
  o.session = s;
  return Insert(o);
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive) {
  auto obj = Find(handle);
  if (!obj) return Fail(ERROR_INVALID_HANDLE);
  // -1 is accepted like 0 (TimeoutMs treats both as no limit); any lower value is rejected.
  if (resolve < -1 || connect < -1 || send < -1 || receive < -1) return Fail(ERROR_INVALID_PARAMETER);
  int values[4] = {resolve, connect, send, receive};
  // A session or request handle takes the values; a connection handle fails.
  int* target = obj->session ? obj->session->timeouts : obj->request ? obj->request->timeouts : nullptr;
  if (target == nullptr) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  std::copy(values, values + 4, target);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WinHttpCrackUrl(const wchar_t* url, DWORD length, DWORD /*flags*/, URL_COMPONENTS* c) {
  if (url == nullptr || c == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // A length of 0 means url is nul-terminated.
  std::wstring u = length == 0 ? std::wstring(url) : std::wstring(url, length);
  auto colon = u.find(L"://");
  // A colon at position 0 means an empty scheme, as in "://host".
  if (colon == std::wstring::npos || colon == 0) return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  std::wstring scheme = Lower(u.substr(0, colon));
  int scheme_id = 0;
  INTERNET_PORT default_port = 0;
  if (scheme == L"http") {
    scheme_id = INTERNET_SCHEME_HTTP;
    default_port = 80;
  } else if (scheme == L"https") {
    scheme_id = INTERNET_SCHEME_HTTPS;
    default_port = 443;
  } else {
    return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  }
  std::wstring rest = u.substr(colon + 3);
  auto path_start = rest.find_first_of(L"/?#");
  std::wstring authority = rest.substr(0, path_start);
  std::wstring path = path_start == std::wstring::npos ? L"" : rest.substr(path_start);
  // User info is dropped; rfind keeps only the part after the last '@'.
  auto at = authority.rfind(L'@');
  if (at != std::wstring::npos) authority = authority.substr(at + 1);
  std::wstring host = authority;
  INTERNET_PORT port = default_port;
  std::size_t port_colon = std::wstring::npos;
  // A bracketed IPv6 host is returned without its brackets, and a port counts only right after the
  // ']'.
  if (!authority.empty() && authority[0] == L'[') {
    auto close = authority.find(L']');
    if (close == std::wstring::npos) return Fail(ERROR_WINHTTP_INVALID_URL);
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == L':') port_colon = close + 1;
  } else {
    port_colon = authority.find(L':');
    if (port_colon != std::wstring::npos) host = authority.substr(0, port_colon);
  }
  if (port_colon != std::wstring::npos) {
    std::wstring digits = authority.substr(port_colon + 1);
    // At most five digits, then a value from 1 to 65535: "host:", "host:0" and "host:70000" all
    // fail.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of(L"0123456789") != std::wstring::npos) {
      return Fail(ERROR_WINHTTP_INVALID_URL);
    }
    long p = std::wcstol(digits.c_str(), nullptr, 10);
    if (p < 1 || p > 65535) return Fail(ERROR_WINHTTP_INVALID_URL);
    port = static_cast<INTERNET_PORT>(p);
  }
  if (host.empty()) return Fail(ERROR_WINHTTP_INVALID_URL);
  std::wstring extra;
  // Query and fragment are split off the path only when the caller asks for extra info; e.g.
  // /a?b=1 comes back whole, or as /a plus ?b=1.
  if (c->lpszExtraInfo != nullptr || c->dwExtraInfoLength != 0) {
    auto q = path.find_first_of(L"?#");
    if (q != std::wstring::npos) {
      extra = path.substr(q);
      path = path.substr(0, q);
    }
  }
  auto put = [](const std::wstring& value, wchar_t* buffer, DWORD* len) -> bool {
    // A null buffer leaves that component and its length untouched.
    if (buffer == nullptr) return true;  // not asked for
    // The length must hold the text and its nul; on success it is set to the text's length without
    // the nul, e.g. "https" needs 6 and returns 5.
    if (*len < value.size() + 1) return false;
    std::wmemcpy(buffer, value.c_str(), value.size() + 1);
    *len = static_cast<DWORD>(value.size());
    return true;
  };
  if (!put(scheme, c->lpszScheme, &c->dwSchemeLength) || !put(host, c->lpszHostName, &c->dwHostNameLength) ||
      !put(path, c->lpszUrlPath, &c->dwUrlPathLength) || !put(extra, c->lpszExtraInfo, &c->dwExtraInfoLength)) {
    // The components before the one that did not fit have already been written.
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // nScheme and nPort are set only on success; the scheme text comes back lowercased.
  c->nScheme = scheme_id;
  c->nPort = port;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HINTERNET WinHttpConnect(HINTERNET session, const wchar_t* host, INTERNET_PORT port, DWORD /*reserved*/) {
  auto obj = Find(session);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!obj->session) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  // The port is stored as given, 0 included, and Url writes it into the URL unchanged.
  if (host == nullptr || *host == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto c = std::make_shared<Connection>();
  c->session = obj->session;
  c->host = host;
  c->port = port;
  Object o;
  o.connection = c;
  return Insert(o);
}

HINTERNET WinHttpOpenRequest(HINTERNET connect, const wchar_t* verb, const wchar_t* path, const wchar_t* /*version*/,
                             const wchar_t* /*referrer*/, const wchar_t** /*accept_types*/, DWORD flags) {
  auto obj = Find(connect);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!obj->connection) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  auto r = std::make_shared<Request>();
  r->connection = obj->connection;
  // A null verb means GET and a null path means /.
  r->verb = verb == nullptr ? L"GET" : verb;
  r->path = path == nullptr ? L"/" : path;
  r->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
  // The timeouts are copied from the session at this point; see Session::timeouts.
  std::copy(obj->connection->session->timeouts, obj->connection->session->timeouts + 4, r->timeouts);
  Object o;
  o.request = r;
  return Insert(o);
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, void* buffer, DWORD length) {
  auto obj = Find(handle);
  if (!obj) return Fail(ERROR_INVALID_HANDLE);
  // Only WINHTTP_OPTION_PROXY is supported, and the buffer size is checked before the handle type.
  if (option != WINHTTP_OPTION_PROXY) return Fail(ERROR_WINHTTP_INVALID_OPTION);
  if (buffer == nullptr || length < sizeof(WINHTTP_PROXY_INFO)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (!obj->request) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  auto* info = static_cast<WINHTTP_PROXY_INFO*>(buffer);
  if (info->dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    if (info->lpszProxy == nullptr || *info->lpszProxy == 0) return Fail(ERROR_INVALID_PARAMETER);
    // The list text is kept as given and resolved per scheme by ProxyFor at each connection.
    obj->request->proxy = WideToUtf8(info->lpszProxy);
  } else if (info->dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY ||
             info->dwAccessType == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) {
    obj->request->proxy.reset();
  } else {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WinHttpAddRequestHeaders(HINTERNET request, const wchar_t* headers, DWORD length, DWORD modifiers) {
  auto r = FindRequest(request);
  if (!r) return FALSE;
  if (headers == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // A length of -1 means nul-terminated text.
  std::wstring text = length == static_cast<DWORD>(-1) ? std::wstring(headers) : std::wstring(headers, length);
  std::size_t start = 0;
  bool any = false;
  while (start < text.size()) {
    auto end = text.find(L"\r\n", start);
    std::wstring line = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    // Lines are split at CR LF, a final line without one is used too, and empty lines are skipped.
    start = end == std::wstring::npos ? text.size() : end + 2;
    if (line.empty()) continue;
    auto colon = line.find(L':');
    if (colon == std::wstring::npos || colon == 0) return Fail(ERROR_INVALID_PARAMETER);
    std::wstring name = line.substr(0, colon);
    std::wstring value = line.substr(colon + 1);
    // Leading spaces and tabs of the value are removed; trailing ones stay.
    value.erase(0, value.find_first_not_of(L" \t") == std::wstring::npos ? value.size()
                                                                           : value.find_first_not_of(L" \t"));
    // Names match case-insensitively against the headers already on the request, including those
    // added by earlier lines of this call.
    auto it = std::find_if(r->headers.begin(), r->headers.end(),
                           [&](const auto& h) { return EqualsNoCase(h.first, name); });
    // Lines handled before a failing line stay applied.
    any = true;
    if (it == r->headers.end()) {
      // REPLACE without ADD needs an existing header. For an existing header, REPLACE overwrites
      // it; COALESCE_WITH_SEMICOLON appends (Cookie a=1 plus b=2 gives a=1; b=2); ADD_IF_NEW
      // fails; otherwise a second header with that name is added.
      if ((modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) != 0 && (modifiers & WINHTTP_ADDREQ_FLAG_ADD) == 0) {
        return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
      }
      r->headers.emplace_back(name, value);
    } else if ((modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) != 0) {
      it->second = value;
    } else if ((modifiers & WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON) != 0) {
      it->second += L"; " + value;
    } else if ((modifiers & WINHTTP_ADDREQ_FLAG_ADD_IF_NEW) != 0) {
      return Fail(ERROR_WINHTTP_HEADER_ALREADY_EXISTS);
    } else {
      r->headers.emplace_back(name, value);
    }
  }
  // Text made only of empty lines adds nothing and fails.
  if (!any) return Fail(ERROR_INVALID_PARAMETER);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WinHttpSendRequest(HINTERNET request, const wchar_t* headers, DWORD headers_length, const void* optional,
                        DWORD optional_length, DWORD /*total_length*/, std::uintptr_t /*context*/) {
  auto r = FindRequest(request);
  if (!r) return FALSE;
  // Extra headers are added with ADD, so a repeated name adds a further header.
  if (headers != nullptr && headers_length != 0) {
    if (!WinHttpAddRequestHeaders(request, headers, headers_length, WINHTTP_ADDREQ_FLAG_ADD)) return FALSE;
  }
  // A new exchange on the handle: forget the last reply.
  r->sent = false;
  r->received = false;
  r->status = 0;
  r->raw_headers.clear();
  r->body.clear();
  r->read_pos = 0;
  r->body_error = 0;
  r->body_out.clear();
  // Open the connection (TLS included) so that an unreachable or untrusted
  // peer fails here, as WinHTTP's send does.
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  std::string url = Url(*r);
  CURLcode rc = PrepareCurl(easy, url);
  if (rc == CURLE_OK) {
    // The probe only connects (with TLS for https) under the request's connect limit and proxy.
    // The connection is closed again, and ReceiveResponse connects anew for the exchange.
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    SetConnectLimit(easy, *r);
    ApplyProxy(easy, *r);
    rc = curl_easy_perform(easy);
  }
  curl_easy_cleanup(easy);
  // On failure `sent` stays false, so WriteData and ReceiveResponse refuse the handle until a send
  // succeeds.
  if (rc != CURLE_OK) return Fail(MapCurlError(rc));
  // The optional data becomes the start of the body; total_length is not used.
  if (optional != nullptr && optional_length > 0) r->body_out.assign(static_cast<const char*>(optional), optional_length);
  r->sent = true;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WinHttpWriteData(HINTERNET request, const void* buffer, DWORD length, DWORD* written) {
  auto r = FindRequest(request);
  if (!r) return FALSE;
  // Writing is allowed only after a successful send and before the response is received.
  if (!r->sent || r->received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (buffer == nullptr && length > 0) return Fail(ERROR_INVALID_PARAMETER);
  // The data is only buffered; nothing goes to the server until WinHttpReceiveResponse, and the
  // whole length is reported as written.
  r->body_out.append(static_cast<const char*>(buffer), length);
  if (written != nullptr) *written = length;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WinHttpReceiveResponse(HINTERNET request, void* /*reserved*/) {
  auto r = FindRequest(request);
  if (!r) return FALSE;
  // A reply can be received once per send; a second call needs a new WinHttpSendRequest.
  if (!r->sent || r->received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  Transfer t;
  curl_slist* list = nullptr;
  std::string url = Url(*r);
  std::string agent = WideToUtf8(r->connection->session->agent);
  std::string verb = WideToUtf8(r->verb);
  CURLcode rc = PrepareCurl(easy, url);
  if (rc == CURLE_OK) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // The verb is compared case-sensitively. GET and HEAD send no body; any other verb sends
    // body_out with its explicit size, so nul bytes survive, and under its own name unless it is
    // POST.
    if (verb == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (verb == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r->body_out.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r->body_out.data());
      if (verb != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }
    // WinHTTP sends the caller's headers, its agent, and no Accept or
    // Expect of its own; the body's length is the one written.
    list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Expect:");
    for (const auto& [name, value] : r->headers) {
      // A caller's Content-Length is dropped; for a body, libcurl takes the length from the size
      // set above.
      if (EqualsNoCase(name, L"Content-Length")) continue;
      // A header with an empty value is given as "Name;", the libcurl form for sending a header
      // with no value.
      std::string line = WideToUtf8(name) + (value.empty() ? ";" : ": " + WideToUtf8(value));
      list = curl_slist_append(list, line.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    if (!agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
    // Up to 10 redirects are followed, and the callbacks keep only the last reply (see OnHeader).
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    SetConnectLimit(easy, *r);
    ApplyProxy(easy, *r);
    // The receive time-out becomes the stall limit; the send time-out is not applied.
    rc = RunWithStallLimit(easy, &t, TimeoutMs(r->timeouts[3]));
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  // The header list is freed only after the easy handle, which refers to it until cleanup.
  curl_slist_free_all(list);
  // A failed transfer still succeeds when a complete header block and a status arrived. E.g. for a
  // 200 whose body breaks off, this returns TRUE and the received bytes can be read; the next read
  // then fails with ERROR_WINHTTP_CONNECTION_ERROR, kept in body_error.
  if (rc != CURLE_OK && !(t.headers_done && status > 0)) return Fail(MapCurlError(rc));
  r->received = true;
  r->status = static_cast<DWORD>(status);
  r->raw_headers = std::move(t.headers);
  r->body = std::move(t.body);
  r->body_error = MapCurlError(rc);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WinHttpQueryHeaders(HINTERNET request, DWORD info_level, const wchar_t* /*name*/, void* buffer, DWORD* length,
                         DWORD* /*index*/) {
  auto r = FindRequest(request);
  if (!r) return FALSE;
  if (!r->received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (length == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The low 16 bits select what is queried; the higher bits carry modifiers such as
  // WINHTTP_QUERY_FLAG_NUMBER.
  DWORD level = info_level & 0xFFFF;
  std::wstring text;
  if (level == WINHTTP_QUERY_STATUS_CODE) {
    if ((info_level & WINHTTP_QUERY_FLAG_NUMBER) != 0) {
      // A numeric status needs sizeof(DWORD) bytes; a short or null buffer gets the needed size
      // back.
      if (buffer == nullptr || *length < sizeof(DWORD)) {
        *length = sizeof(DWORD);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
      }
      std::memcpy(buffer, &r->status, sizeof(DWORD));
      *length = sizeof(DWORD);
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    text = std::to_wstring(r->status);
  } else if (level == WINHTTP_QUERY_RAW_HEADERS_CRLF) {
    // The raw headers are the final reply's header lines as received, CR LF and the closing blank
    // line included.
    text = MultiByteToWide(r->raw_headers, CP_UTF8);
  } else {
    // Every other level fails; the name argument is not used.
    return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
  }
  // Sizes are in bytes: the buffer must hold the text and its nul, and the length returned
  // excludes the nul; e.g. status 200 as text needs (3 + 1) * sizeof(wchar_t) and returns 3 *
  // sizeof(wchar_t).
  DWORD needed = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  if (buffer == nullptr || *length < needed) {
    *length = needed;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, text.c_str(), needed);
  *length = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WinHttpQueryDataAvailable(HINTERNET request, DWORD* available) {
  auto r = FindRequest(request);
  if (!r) return FALSE;
  if (!r->received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // The whole body is already in memory, so this never waits.
  std::size_t left = r->body.size() - r->read_pos;
  // Once the body is drained, a stored transfer error is reported; without one, 0 available marks
  // the end.
  if (left == 0 && r->body_error != ERROR_SUCCESS) return Fail(r->body_error);
  // At most 65536 bytes are reported at a time.
  if (available != nullptr) *available = static_cast<DWORD>(std::min<std::size_t>(left, 65536));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WinHttpReadData(HINTERNET request, void* buffer, DWORD to_read, DWORD* read) {
  auto r = FindRequest(request);
  if (!r) return FALSE;
  if (!r->received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (buffer == nullptr && to_read > 0) return Fail(ERROR_INVALID_PARAMETER);
  std::size_t left = r->body.size() - r->read_pos;
  // A drained body reports the stored error once bytes are asked for, while a zero-byte read of a
  // received reply succeeds.
  if (left == 0 && to_read > 0 && r->body_error != ERROR_SUCCESS) return Fail(r->body_error);
  std::size_t n = std::min<std::size_t>(left, to_read);
  // A read that returns 0 bytes with success marks the end of the body.
  if (n > 0) std::memcpy(buffer, r->body.data() + r->read_pos, n);
  r->read_pos += n;
  if (read != nullptr) *read = static_cast<DWORD>(n);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
  // Only the handle's entry is removed; objects that children still point to stay alive, so a
  // request can still be used after its session's handle is closed.
  std::lock_guard<std::mutex> lock(table_mu);
  if (Table().erase(reinterpret_cast<std::uintptr_t>(handle)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {

wchar_t* GlobalText(const std::string& utf8) {
  std::wstring w = Utf8ToWide(utf8);
  // The copy is allocated with GlobalAlloc; if that fails, null is returned and the field stays
  // null.
  auto* out = static_cast<wchar_t*>(GlobalAlloc(GMEM_FIXED, (w.size() + 1) * sizeof(wchar_t)));
  if (out != nullptr) std::wmemcpy(out, w.c_str(), w.size() + 1);
  return out;
}

// Reads the machine setting proxy/<key>, empty when it is unset.
std::string ProxyText(const char* key) { return MachineSetting<std::string>(std::string("proxy/") + key, ""); }

}  // namespace

BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
  if (config == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *config = WINHTTP_CURRENT_USER_IE_PROXY_CONFIG{};
  // The struct was cleared first, so fields without a setting stay null; a nonzero
  // proxy/ie_config_error makes the call fail with that code.
  auto error = MachineSetting<std::int64_t>("proxy/ie_config_error", 0);
  if (error != 0) return Fail(static_cast<DWORD>(error));
  config->fAutoDetect = MachineSetting<bool>("proxy/auto_detect", false) ? TRUE : FALSE;
  if (auto v = ProxyText("auto_config_url"); !v.empty()) config->lpszAutoConfigUrl = GlobalText(v);
  if (auto v = ProxyText("proxy"); !v.empty()) config->lpszProxy = GlobalText(v);
  if (auto v = ProxyText("proxy_bypass"); !v.empty()) config->lpszProxyBypass = GlobalText(v);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WinHttpGetProxyForUrl(HINTERNET session, const wchar_t* url, WINHTTP_AUTOPROXY_OPTIONS* options,
                           WINHTTP_PROXY_INFO* info) {
  auto obj = Find(session);
  if (!obj) return Fail(ERROR_INVALID_HANDLE);
  if (!obj->session) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  // The url is not consulted; the answer comes from the proxy/pac_* machine settings.
  if (url == nullptr || options == nullptr || info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *info = WINHTTP_PROXY_INFO{};
  // A nonzero proxy/pac_error fails the call with that code, with info already cleared.
  auto error = MachineSetting<std::int64_t>("proxy/pac_error", 0);
  if (error != 0) return Fail(static_cast<DWORD>(error));
  std::string proxy = MachineSetting<std::string>("proxy/pac_result/proxy", "");
  if (proxy.empty()) {
    // No script gave an answer: as WinHTTP when detection finds nothing.
    bool config_url = (options->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) != 0 && options->lpszAutoConfigUrl != nullptr;
    // ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT is chosen only when a config URL was both flagged
    // and given; otherwise auto-detection is reported as failed.
    return Fail(config_url ? ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT : ERROR_WINHTTP_AUTODETECTION_FAILED);
  }
  info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  info->lpszProxy = GlobalText(proxy);
  std::string bypass = MachineSetting<std::string>("proxy/pac_result/proxy_bypass", "");
  if (!bypass.empty()) info->lpszProxyBypass = GlobalText(bypass);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace platform
