// One HTTP GET or POST over WinHTTP: the installer's fallback transport.
// Fixed agent and time-outs, up to three attempts, the current user's proxy
// settings when a request cannot be sent; the whole reply is read into
// memory, its charset and length taken from the headers, and the body decoded
// to text unless the raw bytes are asked for. Certificates and host names are
// verified. A client is used by one thread for one request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/winhttp.h"

class WinHttpClient {
 public:
  using ProgressCallback = std::function<void(double percent)>;

  WinHttpClient(std::wstring url, ProgressCallback progress);
  ~WinHttpClient();
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  // Performs the request ("GET" or "POST", also in lower case); `raw` keeps
  // the body as bytes only. False when no attempt succeeded.
  bool SendRequest(bool raw, const std::wstring& method);
  // The status text of the last reply, "404" when none was received.
  std::wstring StatusCode() const;
  void NotifyProgress(std::uint64_t received);

  // Set by the caller before SendRequest.
  std::wstring request_headers;  // header lines, each ending in CR LF
  std::string post_data;
  int timeouts[4] = {0, 60000, 30000, 30000};  // resolve, connect, send, receive (ms)

  // Read by the caller afterwards.
  std::wstring host;
  std::wstring response_header;
  std::wstring response_text;
  std::wstring charset = L"utf-8";
  std::string body;
  std::uint32_t content_length = 0;
  std::uint32_t last_error = 0;
  std::wstring status_text;
  const std::wstring user_agent = L"veltris_install";

 private:
  enum class Attempt { kDone, kRetry };
  Attempt RunAttempt(HINTERNET request, bool raw, bool is_get);
  bool SendWithProxyFallback(HINTERNET request);
  void Record();

  HINTERNET session_ = nullptr;
  std::wstring url_;
  ProgressCallback progress_;
};

// Finds every match of an ATL-style pattern (braces mark the group, "\b" a
// blank, "+?" a lazy repetition; case-insensitive) and collects the first
// group's texts, each once regardless of case. False only for an empty
// pattern or text or a pattern that does not parse.
bool RegexFindAll(const std::wstring& pattern, const std::wstring& text, std::vector<std::wstring>* out);
