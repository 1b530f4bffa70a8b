/*
 * Sends one HTTP GET or POST through WinHTTP and leaves the outcome in the client's public
 * members: response_header, status_text, body, the decoded response_text and last_error.
 * SendRequest checks the method, opens the session once per client, splits the address, makes one
 * request handle and then gives it up to three RunAttempt calls. Each attempt adds the request
 * headers and sends through SendWithProxyFallback. It then reads the headers and body, and returns
 * kRetry on any failure after recording the error. RegexFindAll pulls the charset and
 * Content-Length out of the raw header text and detects HTML pages that were cut off.
 */
#include "common/net/winhttp_client.h"

#include <optional>
#include <set>

#include "base/atl_pattern.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

// Buffer sizes, in wide characters, for the host name and path that WinHttpCrackUrl copies into
// SendRequest's stack buffers.
constexpr DWORD kMaxHost = 260;
constexpr DWORD kMaxPath = 1300;

}  // namespace

// Collects the text of each match, or of its first {} group when the pattern has one. Text already
// found in another letter case is skipped, so "UTF-8" followed by "utf-8" yields only "UTF-8".
// Returns false for empty input or a pattern that does not compile; otherwise it returns true,
// even when nothing matched.
bool RegexFindAll(const std::wstring& pattern, const std::wstring& text, std::vector<std::wstring>* out) {
  out->clear();
  if (pattern.empty() || text.empty()) return false;
  // A linear-time matcher: reply headers and bodies are outside text.
  std::optional<AtlPattern> re = AtlPattern::Compile(pattern, true);
  if (!re) return false;
  std::set<std::wstring> seen;  // the texts found, in lower case
  std::size_t from = 0;
  while (from < text.size()) {
    std::optional<AtlPattern::Match> m = re->Search(text, from);
    if (!m) break;
    std::wstring group = text.substr(m->begin, m->end - m->begin);
    if (!m->groups.empty()) {
      // A group that took no part in the match yields an empty string.
      group = m->groups[0] ? text.substr(m->groups[0]->first, m->groups[0]->second - m->groups[0]->first)
                           : std::wstring();
    }
    if (seen.insert(platform::ToLowerWide(group)).second) out->push_back(group);
    if (m->end == text.size()) break;
    // An empty match would be found again at the same place, so the search moves one character
    // past it; a match that reaches the end of the text stops the loop.
    from = m->end == m->begin ? m->end + 1 : m->end;
  }
  return true;
}

WinHttpClient::WinHttpClient(std::wstring url, ProgressCallback progress)
    : url_(std::move(url)), progress_(std::move(progress)) {}

WinHttpClient::~WinHttpClient() {
  if (session_ != nullptr) platform::WinHttpCloseHandle(session_);
}

// An empty status, as after a failed attempt or before any reply, reads as "404".
std::wstring WinHttpClient::StatusCode() const { return status_text.empty() ? L"404" : status_text; }

void WinHttpClient::NotifyProgress(std::uint64_t received) {
  // The percentage of the announced length; e.g. 5120 of 20480 bytes gives 25.0. Without a
  // Content-Length, no progress is reported.
  if (progress_ && content_length != 0) progress_(static_cast<double>(received) * 100.0 / content_length);
}

// Must run right after the failing call, before any other call changes the thread's last error.
void WinHttpClient::Record() { last_error = platform::GetLastError(); }

bool WinHttpClient::SendRequest(bool raw, const std::wstring& method_in) {
  if (url_.empty()) {
    last_error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  std::wstring method;
  // Only the exact spellings "GET", "get", "POST" and "post" are accepted; "Get" fails with
  // ERROR_INVALID_PARAMETER.
  if (method_in == L"GET" || method_in == L"get") {
    method = L"GET";
  } else if (method_in == L"POST" || method_in == L"post") {
    method = L"POST";
  } else {
    last_error = ERROR_INVALID_PARAMETER;
    return false;
  }
  // The session is opened on the first call and reused by later calls on the same client until the
  // destructor closes it.
  if (session_ == nullptr) {
    session_ = platform::WinHttpOpen(user_agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
    if (session_ == nullptr) {
      Record();
      return false;
    }
  }
  // The timeouts array is applied again on every call, so a change between calls takes effect.
  platform::WinHttpSetTimeouts(session_, timeouts[0], timeouts[1], timeouts[2], timeouts[3]);

  wchar_t host_buf[kMaxHost] = {};
  wchar_t path_buf[kMaxPath] = {};
  URL_COMPONENTS parts;
  parts.dwStructSize = sizeof(parts);
  parts.lpszHostName = host_buf;
  parts.dwHostNameLength = kMaxHost;
  parts.lpszUrlPath = path_buf;
  parts.dwUrlPathLength = kMaxPath;
  if (!platform::WinHttpCrackUrl(url_.c_str(), 0, 0, &parts)) return false;
  host = host_buf;

  HINTERNET connect = platform::WinHttpConnect(session_, host_buf, parts.nPort, 0);
  if (connect == nullptr) return false;
  // Only an https scheme sets WINHTTP_FLAG_SECURE; an http address is sent in the clear.
  bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  HINTERNET request = platform::WinHttpOpenRequest(connect, method.c_str(), path_buf, nullptr, nullptr, nullptr,
                                                   https ? WINHTTP_FLAG_SECURE : 0);
  if (request == nullptr) {
    platform::WinHttpCloseHandle(connect);
    return false;
  }
  bool ok = false;
  // Every attempt reuses the one request handle, so a proxy that SendWithProxyFallback set on it
  // remains in place for the next attempt.
  for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
    ok = RunAttempt(request, raw, method == L"GET") == Attempt::kDone;
  }
  platform::WinHttpCloseHandle(request);
  platform::WinHttpCloseHandle(connect);
  return ok;
}

bool WinHttpClient::SendWithProxyFallback(HINTERNET request) {
  // The first send uses the session's default proxy setting.
  if (platform::WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0)) return true;
  // Certificates are checked: a peer whose certificate is refused is not an
  // unreachable host, and its error stands unless a later step records one.
  if (platform::GetLastError() == ERROR_WINHTTP_SECURE_FAILURE) Record();
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config;
  if (!platform::WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    Record();
    return false;
  }
  bool sent = false;
  // An automatic-configuration address comes first: the proxy for this URL is looked up and set on
  // the request, and the send is repeated at once with the body's length.
  if (config.lpszAutoConfigUrl != nullptr) {
    WINHTTP_AUTOPROXY_OPTIONS options;
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP;
    options.lpszAutoConfigUrl = config.lpszAutoConfigUrl;
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info;
    if (platform::WinHttpGetProxyForUrl(session_, url_.c_str(), &options, &info)) {
      if (platform::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof(info))) {
        sent = platform::WinHttpSendRequest(request, nullptr, 0, nullptr, 0, static_cast<DWORD>(post_data.size()), 0);
        if (!sent) Record();
      } else {
        Record();
      }
      // WinHTTP allocated these strings; they are freed with GlobalFree whether or not the send
      // worked.
      platform::GlobalFree(info.lpszProxy);
      platform::GlobalFree(info.lpszProxyBypass);
    } else {
      Record();
    }
  } else if (config.lpszProxy != nullptr) {
    // Proxy and bypass texts are kept to 259 characters, as the buffers
    // WinHTTP is given hold.
    std::wstring proxy = std::wstring(config.lpszProxy).substr(0, 259);
    std::wstring bypass = config.lpszProxyBypass != nullptr ? std::wstring(config.lpszProxyBypass).substr(0, 259) : L"";
    WINHTTP_PROXY_INFO info;
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = proxy.data();
    info.lpszProxyBypass = bypass.empty() ? nullptr : bypass.data();
    // A named proxy is only set here, not used for a send: the call returns false, the attempt
    // ends with kRetry, and the next attempt's first send goes through the proxy. When this
    // happens on the third attempt, SendRequest fails.
    if (!platform::WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof(info))) Record();
  }
  platform::GlobalFree(config.lpszAutoConfigUrl);
  platform::GlobalFree(config.lpszProxy);
  platform::GlobalFree(config.lpszProxyBypass);
  return sent;
}

WinHttpClient::Attempt WinHttpClient::RunAttempt(HINTERNET request, bool raw, bool is_get) {
  if (!request_headers.empty()) {
    // Replace rather than merge: the same lines go out again at every
    // attempt, and a merged "Content-Length: 5; 5" would spoil the retry.
    if (!platform::WinHttpAddRequestHeaders(request, request_headers.c_str(), static_cast<DWORD>(-1),
                                            WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      Record();
    }
  }
  // A failed send ends the attempt before any body is written.
  if (!SendWithProxyFallback(request)) return Attempt::kRetry;
  if (!post_data.empty()) {
    DWORD written = 0;
    // A failed write is recorded, but the attempt still goes on to wait for the response.
    if (!platform::WinHttpWriteData(request, post_data.data(), static_cast<DWORD>(post_data.size()), &written)) {
      Record();
    }
  }
  if (!platform::WinHttpReceiveResponse(request, nullptr)) {
    Record();
    return Attempt::kRetry;
  }

  DWORD size = 0;
  // The first query passes no buffer and only learns the size in bytes; when headers exist, it
  // fails with ERROR_INSUFFICIENT_BUFFER.
  if (!platform::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, nullptr, &size, nullptr) &&
      platform::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    // One extra wide character for the terminator. The second query returns the length in bytes
    // without it, and the string is cut back to that length.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    if (platform::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, buf.data(), &size, nullptr)) {
      buf.resize(size / sizeof(wchar_t));
      response_header = buf;
      std::vector<std::wstring> found;
      // The first charset value is kept; e.g. "text/html; charset=utf-8" gives "utf-8".
      if (RegexFindAll(L"charset={[A-Za-z0-9\\-_]+}", response_header, &found) && !found.empty()) charset = found[0];
      if (RegexFindAll(L"Content-Length: {[0-9]+}", response_header, &found) && !found.empty()) {
        try {
          // A value that stoul cannot parse sets content_length to 0, which turns progress reports
          // off.
          content_length = static_cast<std::uint32_t>(std::stoul(found[0]));
        } catch (const std::exception&) {
          content_length = 0;
        }
      }
    }
  }
  wchar_t status_buf[32] = {};
  // The size is given in bytes: 32 wide characters make 64.
  DWORD status_size = sizeof(status_buf);
  if (platform::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE, nullptr, status_buf, &status_size, nullptr)) {
    status_text = status_buf;
  }

  // The body: a failed query or read fails the attempt, so a cut-off body is
  // never taken for the reply.
  std::string received;
  received.reserve(10240);
  for (;;) {
    DWORD available = 0;
    if (!platform::WinHttpQueryDataAvailable(request, &available)) {
      Record();
      return Attempt::kRetry;
    }
    // Progress is reported before each block with the bytes received so far, and once more after
    // the last block.
    NotifyProgress(received.size());
    if (available == 0) break;
    std::string block(available, '\0');
    DWORD read = 0;
    if (!platform::WinHttpReadData(request, block.data(), available, &read)) {
      Record();
      return Attempt::kRetry;
    }
    // When a block does not fit, the capacity grows to more than double, starting from 10240
    // bytes, so a large body is not reallocated for every block.
    if (received.size() + read > received.capacity()) received.reserve(received.capacity() * 2 + read);
    received.append(block.data(), read);
  }
  NotifyProgress(received.size());
  body = std::move(received);

  if (!raw) {
    // Only the first five characters are compared, in lower case. "UTF-8", "utf-8" and "utf-8x"
    // decode as UTF-8; any other charset, or none, decodes with the system's ANSI code page.
    std::wstring lower = platform::ToLowerWide(charset.substr(0, 5));
    response_text = lower == L"utf-8" ? platform::MultiByteToWide(body, CP_UTF8) : platform::MultiByteToWide(body, CP_ACP);
    auto nul = response_text.find(L'\0');
    // Any text after an embedded NUL is dropped.
    if (nul != std::wstring::npos) response_text.resize(nul);
  }
  if (is_get && !raw) {
    std::vector<std::wstring> open;
    std::vector<std::wstring> close;
    RegexFindAll(L"{<html>}", response_text, &open);
    RegexFindAll(L"{</html>}", response_text, &close);
    // A GET page with an opening <html> tag but no closing one is taken as cut off and retried
    // with ERROR_INVALID_DATA.
    if (!open.empty() && close.empty()) {
      last_error = ERROR_INVALID_DATA;
      return Attempt::kRetry;
    }
  }
  // This attempt succeeded: an error of an earlier one no longer stands.
  last_error = 0;
  return Attempt::kDone;
}
