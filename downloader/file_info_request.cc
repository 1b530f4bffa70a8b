// The file-information request of a run: the size, Content-MD5, range
// support and final URL of the file, asked with a HEAD (or a GET whose body
// is dropped) that a stop or a stall ends.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "downloader/entry_handler.h"
#include "downloader/output_verbose.h"
#include "downloader/slice_manager.h"
#include "platform/net.h"

namespace rill {
namespace {

// The file-information request gives up when nothing arrives for this long,
// and follows at most this many redirects. The stall is real time: it guards
// network I/O, whose pace the machine's time scale does not change.
constexpr std::uint64_t kInfoStallMs = 15000;
constexpr long kInfoMaxRedirects = 10;

// The steady clock is immune to wall-clock changes; its values are only compared as differences.
std::uint64_t RealMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Strips spaces, tabs, CR and LF at both ends, e.g. " bytes\r\n" becomes "bytes"; an all-blank
// string gives an empty one.
std::string Trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Decimal digits only, no sign, no overflow; -1 otherwise.
std::int64_t ParseLength(const std::string& v) {
  // At most 18 digits keeps n * 10 + digit below the int64 maximum, so a 19-digit value is refused
  // even when it would fit. "123" gives 123, while "12a" and "" give -1.
  if (v.empty() || v.size() > 18) return -1;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The body of a GET is discarded but still counts as activity for the stall check. Returning size
// * count tells libcurl that everything was consumed; any other value would abort the transfer.
size_t WriteBodyCallback(char*, size_t size, size_t count, void* user) {
  if (auto* info = static_cast<FileInfo*>(user)) info->last_activity_tick = RealMs();
  return size * count;
}

size_t WriteHeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* info = static_cast<FileInfo*>(user);
  // Returning a count different from the length makes libcurl abort the transfer with a write
  // error.
  if (info == nullptr) return static_cast<size_t>(-1);
  size_t length = size * count;
  info->last_activity_tick = RealMs();
  ReadInfoHeaderLine(info, std::string_view(data, length));
  return length;
}

// libcurl calls this periodically even when no data arrives, which lets the stall be noticed. Any
// non-zero return aborts the transfer. Example: last activity at 1000 and now 16001 gives 15001 >
// 15000, so the request is aborted.
int InfoProgressCallback(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* info = static_cast<FileInfo*>(user);
  if (info == nullptr || info->handler == nullptr) return 0;
  if (info->handler->stopRequested()) return 1;
  (void)dlnow;
  if (RealMs() - info->last_activity_tick > kInfoStallMs) return 1;
  return 0;
}

// Sets the request's options, each refusal written with its line; returns
// the header list the request uses (freed by the caller), or null.
curl_slist* SetInfoOptions(CURL* curl, const Options& options, const std::string& url, FileInfo& info) {
  const VerboseCallback& verbose = options.verbose_callback;
// A refused option is only logged; the request is still performed with the options that were
// accepted.
#define RILL_SET(opt, value, text)                                          \
  do {                                                                      \
    CURLcode c_ = curl_easy_setopt(curl, opt, value);                       \
    if (c_ != CURLE_OK) OutputVerbose(verbose, text, static_cast<long>(c_)); \
  } while (0)
  RILL_SET(CURLOPT_VERBOSE, 0L, "curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L) failed, return: %ld.\n");
  // Without NOSIGNAL, libcurl may use signals for its timeouts, which does not work in a program
  // with several threads.
  RILL_SET(CURLOPT_NOSIGNAL, 1L, "curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) failed, return: %ld.\n");
  RILL_SET(CURLOPT_URL, url.c_str(), "curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) failed, return: %ld.\n");
  if (options.fetch_info_by_head) {
    RILL_SET(CURLOPT_NOBODY, 1L, "curl_easy_setopt(curl, CURLOPT_NOBODY, 1L) failed, return: %ld.\n");
  } else {
    RILL_SET(CURLOPT_NOBODY, 0L, "curl_easy_setopt(curl, CURLOPT_NOBODY, 0L) failed, return: %ld.\n");
  }
  RILL_SET(CURLOPT_FOLLOWLOCATION, 1L, "curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) failed, return: %ld.\n");
  RILL_SET(CURLOPT_MAXREDIRS, kInfoMaxRedirects,
           "curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kInfoMaxRedirects) failed, return: %ld.\n");
  RILL_SET(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.network_conn_timeout),
           "curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_->network_conn_timeout) failed, return: %ld.\n");
  RILL_SET(CURLOPT_WRITEFUNCTION, &WriteBodyCallback,
           "curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, __WriteBodyCallback) failed, return: %ld.\n");
  // The same FileInfo reaches all three callbacks, so it must outlive curl_easy_perform.
  RILL_SET(CURLOPT_WRITEDATA, static_cast<void*>(&info),
           "curl_easy_setopt(curl, CURLOPT_WRITEDATA, (void*)&fileInfo) failed, return: %ld.\n");
  RILL_SET(CURLOPT_HEADERFUNCTION, &WriteHeaderCallback,
           "curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, __WriteHeaderCallback) failed, return: %ld.\n");
  RILL_SET(CURLOPT_HEADERDATA, static_cast<void*>(&info),
           "curl_easy_setopt(curl, CURLOPT_HEADERDATA, (void*)&fileInfo) failed, return: %ld.\n");
  // Turning progress on enables the xferinfo callback; without it, the stop and stall checks would
  // never run.
  RILL_SET(CURLOPT_NOPROGRESS, 0L, "curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) failed, return: %ld.\n");
  RILL_SET(CURLOPT_XFERINFOFUNCTION, &InfoProgressCallback,
           "curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, __InfoProgressCallback) failed, return: %ld.\n");
  RILL_SET(CURLOPT_XFERINFODATA, static_cast<void*>(&info),
           "curl_easy_setopt(curl, CURLOPT_XFERINFODATA, (void*)&fileInfo) failed, return: %ld.\n");
  if (!options.proxy.empty()) {
    RILL_SET(CURLOPT_PROXY, options.proxy.c_str(),
             "curl_easy_setopt(curl, CURLOPT_PROXY, options_->proxy.c_str()) failed, return: %ld.\n");
  }
  // The handle keeps referring to this list during the perform, so the caller frees it only
  // afterwards.
  curl_slist* header_chunk = nullptr;
  if (!options.request_headers.empty()) {
    for (const auto& [name, value] : options.request_headers) {
      std::string line = name + ": " + value;
      header_chunk = curl_slist_append(header_chunk, line.c_str());
    }
    RILL_SET(CURLOPT_HTTPHEADER, header_chunk,
             "curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerChunk) failed, return: %ld.\n");
  }
#undef RILL_SET
  return header_chunk;
}

// The outcome of a performed request: the final URL into `info`, and
// whether the answer was a success.
bool ReadInfoAnswer(CURL* curl, const VerboseCallback& verbose, FileInfo& info) {
  char* effective = nullptr;
  // After redirects are followed, the effective URL is the last one reached.
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    info.redirect_url = effective;
  }
  long code = 0;
  CURLcode rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK) {
    OutputVerbose(verbose, "Get CURLINFO_RESPONSE_CODE failed, CURLcode: %ld(%s).\n", static_cast<long>(rc),
                  curl_easy_strerror(rc));
    return false;
  }
  // Only 200 and 350 count as success; any other code, 206 or 204 for example, fails the request.
  if (code == 200 || code == 350) return true;
  OutputVerbose(verbose, "HTTP response code error, code: %ld.\n", code);
  return false;
}

}  // namespace

void ReadInfoHeaderLine(FileInfo* info, std::string_view header_line) {
  // A single "\n" carries nothing. The blank "\r\n" that ends the headers passes this check but
  // has no colon, so it is dropped below.
  if (header_line.size() <= 1) return;
  std::string line(header_line);
  if (line.rfind("HTTP/", 0) == 0) {
    // Each response of a redirect chain starts afresh.
    info->accept_ranges = true;
    info->content_length = -1;
    info->content_md5.clear();
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return;
  std::string name = Trim(line.substr(0, colon));
  // The name is lower-cased so the match ignores case. For example, "Content-Length: 1024\r\n"
  // gives name "content-length", value "1024" and content_length 1024.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string value = Trim(line.substr(colon + 1));
  if (name == "content-length") {
    info->content_length = ParseLength(value);
  } else if (name == "content-md5") {
    info->content_md5 = value;
  } else if (name == "accept-ranges") {
    // Only the value "none" clears range support; when the header is missing, accept_ranges stays
    // true.
    if (EqualsAsciiNoCase(value, "none")) info->accept_ranges = false;
  }
}


bool EntryHandler::fetchFileInfo(FileInfo& info) {
  const VerboseCallback& verbose = options_->verbose_callback;
  // Negative retry counts clamp to 0, so there is always one attempt; retries of 2 give 3
  // attempts.
  int attempts = 1 + std::max(0, options_->fetch_info_retries);
  for (int i = 0; i < attempts; ++i) {
    // The record is reset before each attempt so that headers from a failed try do not carry over.
    info = FileInfo{};
    if (queryFileInfo(options_->url, info)) return true;
    // A stop ends the retries at once instead of asking again.
    if (stopSignalled()) break;
    if (i + 1 < attempts) OutputVerbose(verbose, "Fetching file size failed, retry...\n");
  }
  OutputVerbose(verbose, "Fetch file size failed.\n");
  return false;
}

bool EntryHandler::queryFileInfo(const std::string& url, FileInfo& info) {
  if (options_ == nullptr) return false;
  const VerboseCallback& verbose = options_->verbose_callback;
  // One easy handle is created on first use and reused. curl_easy_reset clears the previous
  // query's options but keeps the handle's connections and caches.
  if (!info_curl_) info_curl_ = std::make_shared<ScopedCurl>();
  CURL* curl = info_curl_->get();
  if (curl == nullptr) return false;
  curl_easy_reset(curl);
  // The handler lets the progress callback see stop requests; the tick starts the stall clock when
  // the request starts.
  info.handler = this;
  info.last_activity_tick = RealMs();
  CURLcode prep = platform::PrepareCurl(curl);
  if (prep != CURLE_OK) OutputVerbose(verbose, "Prepare network settings failed, return: %ld.\n", static_cast<long>(prep));
  curl_slist* header_chunk = SetInfoOptions(curl, *options_, url, info);
  CURLcode rc = curl_easy_perform(curl);
  if (header_chunk != nullptr) {
    // The header option is cleared before the list is freed, so the handle keeps no pointer to
    // freed memory.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(header_chunk);
  }
  // An abort from the progress callback (a stop or a stall) also arrives here as a failed perform.
  if (rc != CURLE_OK) {
    OutputVerbose(verbose, "curl_easy_perform failed, CURLcode: %ld(%s).\n", static_cast<long>(rc),
                  curl_easy_strerror(rc));
    return false;
  }
  return ReadInfoAnswer(curl, verbose, info);
}

}  // namespace rill
