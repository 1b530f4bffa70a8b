/*
 * Runs the installer's synchronous HTTP exchanges: libcurl functions for POST, HEAD, file download
 * and multipart upload, and WinHTTP functions for POST and download built on WinHttpClient. Each
 * call builds one HttpResponse from the transport's result code, the final status and whatever
 * header and body text arrived. Most calls create a CgiMonitorRecord when they start and hand the
 * response to its Report at the end, which turns it into success or failure parameters for the
 * sink installed by SetExchangeReportSink. CurlHead never reports, and a download or upload whose
 * local file cannot be opened or read returns before reporting. The sink (behind a mutex) and the
 * atomic request counter are the only state shared between calls.
 */
#include "common/net/http_request.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/hex_text.h"
#include "common/net/winhttp_client.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/net.h"
#include "platform/win_error.h"

namespace {

// Sent as the value of the Ual-Access-Businessid header by both the libcurl POST and the WinHTTP
// POST.
constexpr const char* kBusinessId = "vh_kfy";

// Process-wide sequence for the report's "count" parameter: fetch_add hands out 1, 2, 3 and so on,
// so concurrent reports never share a number.
std::atomic<std::int64_t> request_counter{1};

// Wall-clock milliseconds since the epoch; only the difference of two readings is reported, as the
// exchange's duration.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Serves as both the write callback and the header callback: each block is appended to the
// std::string given as user data, and the full byte count is returned, since any smaller return
// makes libcurl abort the transfer.
size_t AppendTo(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The connect limit covers the name look-ups (the host's, and the proxy's
// when one is set): libcurl's resolver runs on a thread of its own and the
// connect phase waits for it no longer than the limit. A look-up that
// outlasts it is left to that thread; without QUICK_EXIT libcurl would wait
// for it when the handle is done, and the call would return only when the
// system's resolver gives up.
void SetConnectTimeout(CURL* easy, long ms) {
  // 0 selects kDefaultConnectTimeoutMs (30 s); any other value is used as given.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms != 0 ? ms : kDefaultConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
}

// A transfer of a file may take long, but not stall.
void SetStallLimit(CURL* easy) {
  // Passing 0 gives the default 30 s connect limit. No total limit is set; instead a transfer that
  // stays under 1 byte per second for kStallLimitSeconds (60) is aborted.
  SetConnectTimeout(easy, 0);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallLimitSeconds);
}

// The final HTTP status of the handle's last transfer; libcurl leaves it 0 when no reply was
// received.
std::int32_t ResponseCode(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<std::int32_t>(code);
}

}  // namespace

// Method "Download" and the placeholder body "null". The clock starts here, so the reported
// duration includes everything before the transfer, such as opening the target file.
CgiMonitorRecord CgiMonitorRecord::ForDownload(const std::string& url) {
  CgiMonitorRecord r;
  r.start_ms_ = NowMs();
  r.url_ = url;
  r.method_ = "Download";
  r.request_body_ = "null";
  return r;
}

// Keeps a copy of the request body, which appears in the report only when the exchange fails. The
// upload uses this too, so there the body is the whole file.
CgiMonitorRecord CgiMonitorRecord::ForPost(const std::string& url, const std::string& request_body) {
  CgiMonitorRecord r;
  r.start_ms_ = NowMs();
  r.url_ = url;
  r.method_ = "Post";
  r.request_body_ = request_body;
  return r;
}

std::map<std::string, std::string> CgiMonitorRecord::SuccessParams() {
  // fetch_add returns the value from before the increment, so the first report of the process gets
  // count 1.
  std::int64_t count = request_counter.fetch_add(1);
  return {{"cgi_request_url", url_},
          {"cgi_request_method", method_},
          {"cgi_request_comsume", std::to_string(NowMs() - start_ms_)},
          {"cgi_request_result", "0"},
          {"type", "1"},
          {"count", std::to_string(count)}};
}

std::map<std::string, std::string> CgiMonitorRecord::FailureParams(const HttpResponse& response) {
  // Built on SuccessParams, so a failed exchange also advances the counter exactly once. Then
  // operator[] overwrites the result with "-1" and adds the failure keys.
  auto params = SuccessParams();
  params["cgi_request_result"] = "-1";
  params["cgi_request_body"] = request_body_;
  params["cgi_request_http_code"] = std::to_string(response.http_code);
  params["cgi_request_error_code"] = std::to_string(response.error_code);
  params["cgi_request_response_body"] = response.body;
  params["cgi_request_response_header"] = response.header;
  return params;
}

namespace {

std::mutex g_sink_lock;
ExchangeReportSink g_sink;

}  // namespace

// May be called at any time from any thread; a report that has already copied the old sink still
// uses it.
void SetExchangeReportSink(ExchangeReportSink sink) {
  std::lock_guard<std::mutex> guard(g_sink_lock);
  g_sink = std::move(sink);
}

void CgiMonitorRecord::Report(const HttpResponse& response) {
  // Failed means a status above 399 or a non-zero error code, so a 200 reply that carries a
  // libcurl error still reports as a failure.
  auto params = response.Failed() ? FailureParams(response) : SuccessParams();
  // The sink is copied under the lock and called outside it. A slow sink therefore does not hold
  // up other reports, and a sink that itself calls SetExchangeReportSink does not deadlock on the
  // non-recursive mutex.
  ExchangeReportSink sink;
  {
    std::lock_guard<std::mutex> guard(g_sink_lock);
    sink = g_sink;
  }
  // An empty std::function means no sink has been set, and the report is dropped.
  if (sink) sink("cgi_monitor", params);
}

long MachineExchangeMs(unsigned long machine_ms) {
  // Example: if 4500 machine ms scale to 900 real ms, the clamp raises the result to
  // kLeastExchangeMs, 1000; anything above 120000 is cut to kDefaultPostTimeoutMs.
  const auto real =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::ScaledDuration(static_cast<DWORD>(machine_ms)));
  return std::clamp<long>(static_cast<long>(real.count()), kLeastExchangeMs, kDefaultPostTimeoutMs);
}

std::array<int, 4> MachineWinHttpTimeouts(unsigned long machine_ms) {
  // The name look-up shares the connect's part: WinHTTP's own default
  // would wait for it without end.
  const int each = static_cast<int>(MachineExchangeMs(machine_ms) / 3);
  // Example: 30000 ms gives each = 10000 and {5000, 5000, 10000, 10000}. At the 1000 ms floor,
  // each is 333 and the split is {166, 167, 333, 333}, with the odd millisecond going to connect.
  return {each / 2, each - each / 2, each, each};
}

HttpResponse CurlPost(const std::string& url, const std::string& body, long connect_timeout_ms,
                      long total_timeout_ms) {
  // The list is freed only after CurlPostWithHeaders returns, because libcurl reads it during the
  // transfer and does not take ownership of it.
  curl_slist* list = nullptr;
  // With nothing after the colon, libcurl leaves out the Content-Type it would otherwise add to a
  // POST.
  list = curl_slist_append(list, "Content-Type: ");
  // The body's byte count, the same size that is passed to CURLOPT_POSTFIELDSIZE_LARGE.
  list = curl_slist_append(list, fmt::format("Content-Length: {}", body.size()).c_str());
  list = curl_slist_append(list, fmt::format("Ual-Access-Businessid: {}", kBusinessId).c_str());
  HttpResponse response = CurlPostWithHeaders(url, list, body, connect_timeout_ms, total_timeout_ms);
  curl_slist_free_all(list);
  return response;
}

// The caller keeps ownership of headers, which must stay valid until this call returns. body is
// handed to libcurl by pointer, not copied, and is read only while curl_easy_perform runs.
HttpResponse CurlPostWithHeaders(const std::string& url, curl_slist* headers, const std::string& body,
                                 long connect_timeout_ms, long total_timeout_ms) {
  auto record = CgiMonitorRecord::ForPost(url, body);
  HttpResponse response;
  CURL* easy = curl_easy_init();
  // A failure to create the handle is still reported, as CURLE_FAILED_INIT with status 0.
  if (easy == nullptr) {
    response.error_code = CURLE_FAILED_INIT;
    record.Report(response);
    return response;
  }
  // If preparation fails, its code becomes the result and nothing is sent, but the exchange is
  // still reported.
  CURLcode rc = platform::PrepareCurl(easy, url);
  if (rc == CURLE_OK) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    // A redirected POST stays a POST with its body: the header list carries
    // the body's Content-Length, which a GET would leave the server waiting
    // for.
    curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, AppendTo);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response.header);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, AppendTo);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    // The explicit size lets a body that contains zero bytes go out whole; without it, libcurl
    // would measure the body as a C string.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Stops libcurl from using signals for its time-outs, which is required when transfers run on
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    SetConnectTimeout(easy, connect_timeout_ms);
    // 0 selects kDefaultPostTimeoutMs, 120 s for the whole exchange, redirects included.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, total_timeout_ms != 0 ? total_timeout_ms : kDefaultPostTimeoutMs);
    rc = curl_easy_perform(easy);
  }
  response.error_code = rc;
  // The status must be read before cleanup, because the handle is gone afterwards.
  response.http_code = ResponseCode(easy);
  curl_easy_cleanup(easy);
  record.Report(response);
  return response;
}

// Not reported through CgiMonitorRecord. With NOBODY set, only the header callback receives data,
// so body stays empty.
HttpResponse CurlHead(const std::string& url, long connect_timeout_ms, long total_timeout_ms) {
  HttpResponse response;
  CURL* easy = curl_easy_init();
  // A null handle skips setup and perform; the status query and cleanup below are guarded for that
  // case.
  CURLcode rc = easy == nullptr ? CURLE_FAILED_INIT : platform::PrepareCurl(easy, url);
  if (rc == CURLE_OK) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response.header);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, AppendTo);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    SetConnectTimeout(easy, connect_timeout_ms);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, total_timeout_ms != 0 ? total_timeout_ms : kDefaultPostTimeoutMs);
    rc = curl_easy_perform(easy);
  }
  response.error_code = rc;
  if (easy != nullptr) {
    response.http_code = ResponseCode(easy);
    curl_easy_cleanup(easy);
  }
  return response;
}

namespace {

// The download's target: received blocks go to the file through the
// machine's file calls; the first failing write stops the transfer.
struct DownloadTarget {
  OutputFile file;
  // The first Win32 error of a write or of the close; once it is set, every later block is
  // refused.
  DWORD error = ERROR_SUCCESS;
};

size_t WriteToTarget(char* data, size_t size, size_t n, void* user) {
  auto* target = static_cast<DownloadTarget*>(user);
  // Returning 0, less than the block's size, makes libcurl abort with a write error, so the
  // transfer stops at the first failed write.
  if (target->error != ERROR_SUCCESS) return 0;
  target->error = target->file.Write(std::string_view(data, size * n));
  return target->error == ERROR_SUCCESS ? size * n : 0;
}

}  // namespace

HttpResponse CurlDownloadFile(const std::string& url, const std::wstring& target_path) {
  auto record = CgiMonitorRecord::ForDownload(url);
  HttpResponse response;
  DownloadTarget target;
  // This failure returns before any handle is made and before reporting; error_code holds the
  // Win32 code here, where it otherwise holds libcurl's code.
  if (DWORD error = target.file.Open(target_path, OutputFile::kReplace); error != ERROR_SUCCESS) {
    response.error_code = static_cast<std::int32_t>(error);
    return response;
  }
  CURL* easy = curl_easy_init();
  CURLcode rc = easy == nullptr ? CURLE_FAILED_INIT : platform::PrepareCurl(easy, url);
  if (rc == CURLE_OK) {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteToTarget);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response.header);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, AppendTo);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Bounded only by the stall limit. No redirect is followed, so a redirect reply's own body is
    // what is written to the file.
    SetStallLimit(easy);
    rc = curl_easy_perform(easy);
  }
  response.error_code = rc;
  // A file that cannot be completed on its drive is no download: the
  // drive's code (a full drive: ERROR_DISK_FULL) says why, and what was
  // written goes.
  DWORD closed = target.file.Close();
  // A write error takes precedence over a close error, so the first failure is the one kept.
  // Either one replaces libcurl's code; e.g. the CURLE_WRITE_ERROR caused by a failed write
  // becomes ERROR_DISK_FULL.
  if (target.error == ERROR_SUCCESS && closed != ERROR_SUCCESS) target.error = closed;
  if (target.error != ERROR_SUCCESS) {
    response.error_code = static_cast<std::int32_t>(target.error);
    DeleteOwnFile(target_path);
  }
  if (easy != nullptr) {
    response.http_code = ResponseCode(easy);
    curl_easy_cleanup(easy);
  }
  record.Report(response);
  return response;
}

HttpResponse CurlUploadFile(const std::string& url, const std::string& file_path) {
  HttpResponse response;
  std::string content;
  // The whole file is read into memory before any connection is made; the record keeps this
  // content as its request body.
  if (DWORD error = ReadWholeFile(Utf8ToWide(file_path), &content); error != ERROR_SUCCESS) {
    response.error_code = static_cast<std::int32_t>(error);
    return response;
  }
  auto record = CgiMonitorRecord::ForPost(url, content);
  CURL* easy = curl_easy_init();
  curl_mime* form = nullptr;
  CURLcode rc = easy == nullptr ? CURLE_FAILED_INIT : platform::PrepareCurl(easy, url);
  if (rc == CURLE_OK) {
    // The form is freed only after the transfer, since libcurl reads it during curl_easy_perform.
    form = curl_mime_init(easy);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "cache-control:");
    curl_mime_data(part, "no-cache", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(form);
    curl_mime_name(part, "content-type:");
    curl_mime_data(part, "multipart/form-data", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(form);
    curl_mime_name(part, "file");
    // curl_mime_data copies the bytes, and the explicit size lets binary content that contains
    // zero bytes through.
    curl_mime_data(part, content.data(), content.size());
    curl_mime_filename(part, "data");
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response.header);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, AppendTo);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, AppendTo);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    SetStallLimit(easy);
    rc = curl_easy_perform(easy);
  }
  response.error_code = rc;
  if (easy != nullptr) {
    response.http_code = ResponseCode(easy);
    curl_easy_cleanup(easy);
  }
  // form is still null when setup failed; curl_mime_free accepts null.
  curl_mime_free(form);
  record.Report(response);
  return response;
}

namespace {

// Turns WinHttpClient's status text into a number; text that is not a number gives 404. For
// example, L"200" gives 200 and L"abc" gives 404.
std::int32_t StatusNumber(const std::wstring& text) {
  try {
    return static_cast<std::int32_t>(std::stol(text));
  } catch (const std::exception&) {
    return 404;
  }
}

}  // namespace

HttpResponse HttpPost(const std::string& url, const std::string& body, const std::string& content_type,
                      std::optional<HttpTimeouts> timeouts) {
  auto record = CgiMonitorRecord::ForPost(url, body);
  HttpResponse response;
  // A POST runs without a progress callback.
  WinHttpClient client(Utf8ToWide(url), nullptr);
  // The four values replace the client's resolve, connect, send and receive limits; without them,
  // the client's own defaults stand.
  if (timeouts) std::copy(timeouts->begin(), timeouts->end(), client.timeouts);
  client.post_data = body;
  // Each line ends in CRLF; e.g. a 5-byte body makes the first line "Content-Length: 5\r\n". The
  // client adds the same text again at every attempt.
  client.request_headers = L"Content-Length: " + std::to_wstring(body.size()) + L"\r\nContent-Type: " +
                           Utf8ToWide(content_type) + L"\r\nUal-Access-Businessid: " + Utf8ToWide(kBusinessId) +
                           L"\r\n";
  // raw = false makes the client decode the body into response_text, which becomes this response's
  // body as UTF-8.
  client.SendRequest(false, L"POST");
  // An empty status, as when no reply came, is turned into "404" by StatusCode, so a failed
  // connection reports 404 together with its Win32 error.
  response.http_code = StatusNumber(client.StatusCode());
  response.body = WideToUtf8(client.response_text);
  response.header = WideToUtf8(client.response_header);
  // A Win32 or WinHTTP error code rather than a libcurl code; it is 0 after a successful attempt.
  response.error_code = static_cast<std::int32_t>(client.last_error);
  record.Report(response);
  return response;
}

HttpResponse HttpDownloadFile(const std::string& url, const std::wstring& target_path,
                              std::function<void(double)> progress, std::optional<HttpTimeouts> timeouts) {
  // Only the address is converted; the path, callback and limits pass through unchanged.
  return HttpDownloadFileW(Utf8ToWide(url), target_path, std::move(progress), timeouts);
}

HttpResponse HttpDownloadFileW(const std::wstring& url, const std::wstring& target_path,
                               std::function<void(double)> progress, std::optional<HttpTimeouts> timeouts) {
  auto record = CgiMonitorRecord::ForDownload(WideToUtf8(url));
  HttpResponse response;
  WinHttpClient client(url, std::move(progress));
  if (timeouts) std::copy(timeouts->begin(), timeouts->end(), client.timeouts);
  // raw = true keeps the body as the bytes received, with no charset decoding and no html check.
  bool ok = client.SendRequest(true, L"GET");
  response.header = WideToUtf8(client.response_header);
  response.http_code = StatusNumber(client.StatusCode());
  response.error_code = static_cast<std::int32_t>(client.last_error);
  // The body goes to the file whenever a reply came (an empty one makes an
  // empty file); a file that cannot be written fails the call.
  if (ok || !client.body.empty()) {
    DWORD error = WriteWholeFile(target_path, client.body);
    if (error != ERROR_SUCCESS) response.error_code = static_cast<std::int32_t>(error);
  }
  record.Report(response);
  return response;
}

bool IsHttpUrl(std::string_view url) {
  std::size_t rest = 0;
  // Lowers only the address's ASCII letters, since both schemes are written in lower case; on a
  // match, rest is set to the scheme's length.
  auto starts_with = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    rest = scheme.size();
    return true;
  };
  if (!starts_with("http://") && !starts_with("https://")) return false;
  if (rest >= url.size() || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') return false;
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    // A space, a control byte or DEL anywhere rejects the address. Bytes above 0x7F pass, since
    // the check is made on unsigned values.
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}
