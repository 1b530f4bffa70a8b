// The installer's HTTP exchanges outside the segmented downloader: a POST, a
// file download and a multipart upload over libcurl, and a POST and a file
// download over WinHTTP as the fallback transport. All are synchronous and
// fill one HttpResponse; none throws.
//
// Every libcurl handle goes through platform::PrepareCurl: certificates and
// host names are verified against the system's and the machine's trust store,
// and an exchange that starts on https never continues on anything else. A
// POST stays a POST when it is redirected, and every exchange is bounded in
// time (a POST in total, a transfer of a file by a stall limit).
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

struct HttpResponse {
  std::string body;
  std::string header;
  std::int32_t http_code = 0;
  std::int32_t error_code = 0;

  // Failed when the status is above 399 or the transport reported an error;
  // a 3xx reply without a transport error is a success.
  bool Failed() const { return http_code > 399 || error_code != 0; }
};

// Limits for calls that are given none ("0 = not set"), in real time.
inline constexpr long kDefaultConnectTimeoutMs = 30000;
inline constexpr long kDefaultPostTimeoutMs = 120000;
inline constexpr long kStallLimitSeconds = 60;

// A limit on one exchange counted on the machine's clock, for a run no one
// can stop: a service that takes the request and never answers holds it no
// longer than that. The machine's clock may run faster than real time (a
// test machine's time_scale), the network's pace does not: the real limit is
// never below kLeastExchangeMs, nor above a POST's own limit.
inline constexpr long kLeastExchangeMs = 1000;
// The real time (ms) a libcurl exchange of `machine_ms` may take.
long MachineExchangeMs(unsigned long machine_ms);
// WinHTTP's time-outs for the same: its up to three attempts share the time,
// each waiting a third of it to look the name up and connect (half of that
// third each), send and receive.
std::array<int, 4> MachineWinHttpTimeouts(unsigned long machine_ms);

// Where the "cgi_monitor" report of every exchange goes: the installer's
// report queue, which lives above this library, so start-up names it once.
// Until it does (and in programs that name none) exchanges go unreported.
using ExchangeReportSink =
    std::function<void(const std::string& event, const std::map<std::string, std::string>& params)>;
void SetExchangeReportSink(ExchangeReportSink sink);

// The "cgi_monitor" description of one exchange.
class CgiMonitorRecord {
 public:
  static CgiMonitorRecord ForDownload(const std::string& url);
  static CgiMonitorRecord ForPost(const std::string& url, const std::string& request_body);

  // The parameters of the exchange's report: the success parameters, or for
  // a failed response the failure parameters.
  void Report(const HttpResponse& response);
  // "cgi_request_url", "cgi_request_method", "cgi_request_comsume",
  // "cgi_request_result" "0", "type" "1" and "count" (the process's request
  // counter, which advances once per call).
  std::map<std::string, std::string> SuccessParams();
  // The success parameters with "cgi_request_result" "-1" and the request
  // body, HTTP code, error code, response body and response header.
  std::map<std::string, std::string> FailureParams(const HttpResponse& response);

 private:
  std::int64_t start_ms_ = 0;
  std::string url_;
  std::string method_;
  std::string request_body_;
};

// A POST of `body` without a Content-Type, with its Content-Length and the
// header "Ual-Access-Businessid: vh_kfy". Time-outs in ms, 0 = the default.
HttpResponse CurlPost(const std::string& url, const std::string& body, long connect_timeout_ms = 0,
                      long total_timeout_ms = 0);
HttpResponse CurlPostWithHeaders(const std::string& url, curl_slist* headers, const std::string& body,
                                 long connect_timeout_ms = 0, long total_timeout_ms = 0);
// A HEAD request, following redirects (https stays https), for a probe of
// an address: error_code is libcurl's result and http_code the final
// status. Time-outs in ms, 0 = the defaults. Not reported as an exchange.
HttpResponse CurlHead(const std::string& url, long connect_timeout_ms = 0, long total_timeout_ms = 0);
// Downloads into a file (truncated first) through the machine's file calls;
// a redirect is not followed. When the file cannot be opened, error_code is
// the Win32 error of the open (a read-only drive: ERROR_WRITE_PROTECT) and
// nothing is sent; when it cannot be written to the end (a full drive:
// ERROR_DISK_FULL) error_code is that error and the file is removed.
HttpResponse CurlDownloadFile(const std::string& url, const std::wstring& target_path);
// Uploads a file as the multipart part "file" (file name "data"). A file
// that cannot be read is not sent: error_code is the Win32 error.
HttpResponse CurlUploadFile(const std::string& url, const std::string& file_path);

using HttpTimeouts = std::array<int, 4>;  // resolve, connect, send, receive (ms)
// The WinHTTP POST: body decoded from the reply's charset, as UTF-8.
HttpResponse HttpPost(const std::string& url, const std::string& body, const std::string& content_type,
                      std::optional<HttpTimeouts> timeouts = std::nullopt);
// The WinHTTP download: the body goes to the file. A target that cannot be
// opened, written or closed fails the call with that Win32 error; success
// always leaves the file.
HttpResponse HttpDownloadFile(const std::string& url, const std::wstring& target_path,
                              std::function<void(double)> progress = nullptr,
                              std::optional<HttpTimeouts> timeouts = std::nullopt);
HttpResponse HttpDownloadFileW(const std::wstring& url, const std::wstring& target_path,
                               std::function<void(double)> progress = nullptr,
                               std::optional<HttpTimeouts> timeouts = std::nullopt);

// True for an absolute "http://" or "https://" address (scheme in any case)
// with a host part and no control characters or blanks: the only addresses
// that a service reply may hand to a download.
bool IsHttpUrl(std::string_view url);
