/*
 * Tests the platform WinHttp functions in three ways: splitting URLs into caller-supplied buffers
 * along with the error codes for bad input, one full HTTPS POST exchange with a loopback server,
 * and proxy discovery answered from the test machine's JSON configuration. The exchange follows
 * the call order the API needs: session, connection, request, request headers, send, body write,
 * receive, header queries, body reads, then closing the handles in reverse order. Each failing
 * call is checked through platform::GetLastError straight after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/win_error.h"
#include "platform/winhttp.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_machine.h"

namespace {

TEST(WinHttpCrackUrlTest, SplitsIntoTheCallersBuffers) {
  // One URL per case with the scheme, host, port and path expected. The third case has an
  // uppercase scheme, user info and a bracketed IPv6 host, and it expects the host "::1" without
  // brackets and port 9.
  struct Case {
    const wchar_t* url;
    int scheme;
    const wchar_t* host;
    int port;
    const wchar_t* path;
  } cases[] = {
      {L"https://svc.example.test/a/b?x=1", INTERNET_SCHEME_HTTPS, L"svc.example.test", 443, L"/a/b?x=1"},
      {L"http://svc.example.test:8080", INTERNET_SCHEME_HTTP, L"svc.example.test", 8080, L""},
      {L"HTTPS://user:pw@[::1]:9/p", INTERNET_SCHEME_HTTPS, L"::1", 9, L"/p"},
  };
  for (const auto& c : cases) {
    wchar_t host[260];
    wchar_t path[1300];
    // Only the host and path fields are pointed at buffers; their lengths are counts of wchar_t
    // and match the array sizes, 260 and 1300.
    URL_COMPONENTS parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = 260;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 1300;
    // The URL is streamed into the failure message so a failing case can be told apart.
    ASSERT_TRUE(platform::WinHttpCrackUrl(c.url, 0, 0, &parts)) << c.url;
    EXPECT_EQ(parts.nScheme, c.scheme);
    EXPECT_EQ(std::wstring(host), c.host);
    EXPECT_EQ(parts.nPort, c.port);
    // A URL with no path, such as the second case, still fills the path buffer, with an empty
    // string.
    EXPECT_EQ(std::wstring(path), c.path);
  }
  URL_COMPONENTS parts;
  // Only http and https are recognized, so an ftp URL fails before any buffer is touched.
  EXPECT_FALSE(platform::WinHttpCrackUrl(L"ftp://x/y", 0, 0, &parts));
  EXPECT_EQ(platform::GetLastError(), ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  // 99999 is larger than 65535, the highest 16-bit port, so the URL is rejected as invalid.
  EXPECT_FALSE(platform::WinHttpCrackUrl(L"https://x:99999/", 0, 0, &parts));
  EXPECT_EQ(platform::GetLastError(), ERROR_WINHTTP_INVALID_URL);
  // "longhost" needs 8 characters plus a terminator, which does not fit in 4 slots, so the call
  // reports ERROR_INSUFFICIENT_BUFFER.
  wchar_t small[4];
  parts.lpszHostName = small;
  parts.dwHostNameLength = 4;
  EXPECT_FALSE(platform::WinHttpCrackUrl(L"https://longhost/", 0, 0, &parts));
  EXPECT_EQ(platform::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

class WinHttpStandInTest : public testsupport::MachineTest {};

TEST_F(WinHttpStandInTest, ExchangeWithHeadersAgentAndStatus) {
  // The server's certificate is issued by a test CA for svc.example.test. The machine then trusts
  // that CA and maps the name to the server's port, so a secure connection to port 443 reaches the
  // loopback server.
  testsupport::TestCa ca;
  testsupport::LoopbackServer server(ca.IssueServer({"svc.example.test"}));
  // The handler answers 201 with the request body prefixed by "got ", so the body "body" comes
  // back as "got body".
  server.Post("/p", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content("got " + req.body, "text/plain");
  });
  server.Start();
  machine_.TrustCertificate(ca.cert_pem());
  machine_.MapHost("svc.example.test", server.port());

  // The agent string given here is the User-Agent header the server records.
  HINTERNET session = platform::WinHttpOpen(L"agent/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  ASSERT_NE(session, nullptr);
  HINTERNET connect = platform::WinHttpConnect(session, L"svc.example.test", 443, 0);
  HINTERNET request = platform::WinHttpOpenRequest(connect, L"POST", L"/p", nullptr, nullptr, nullptr,
                                                   WINHTTP_FLAG_SECURE);
  ASSERT_NE(request, nullptr);
  // Reading before a reply is a state error.
  DWORD avail = 0;
  // No response has been received yet, so reading fails with ERROR_WINHTTP_INCORRECT_HANDLE_STATE.
  EXPECT_FALSE(platform::WinHttpQueryDataAvailable(request, &avail));
  EXPECT_EQ(platform::GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);

  // A length of -1 makes the header text be read up to its terminator.
  ASSERT_TRUE(platform::WinHttpAddRequestHeaders(request, L"X-A: 1\r\nX-B: b\r\n", static_cast<DWORD>(-1),
                                                 WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON));
  // Coalescing with a semicolon merges this second X-A into the existing one, which gives "1; 2"
  // on the wire.
  ASSERT_TRUE(platform::WinHttpAddRequestHeaders(request, L"X-A: 2\r\n", static_cast<DWORD>(-1),
                                                 WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON));
  // ADD together with REPLACE overwrites the earlier X-B value "b" with "c".
  ASSERT_TRUE(platform::WinHttpAddRequestHeaders(request, L"X-B: c\r\n", static_cast<DWORD>(-1),
                                                 WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE));
  // A total length of 4 is announced here and becomes Content-Length; WinHttpWriteData must then
  // supply exactly those 4 bytes.
  ASSERT_TRUE(platform::WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 4, 0));
  DWORD written = 0;
  ASSERT_TRUE(platform::WinHttpWriteData(request, "body", 4, &written));
  ASSERT_TRUE(platform::WinHttpReceiveResponse(request, nullptr));

  DWORD status = 0;
  DWORD size = sizeof(status);
  // With WINHTTP_QUERY_FLAG_NUMBER the status is written as a DWORD, so the buffer is `status` and
  // its size is sizeof(DWORD).
  ASSERT_TRUE(platform::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                            &status, &size, nullptr));
  EXPECT_EQ(status, 201u);
  size = 0;
  EXPECT_FALSE(platform::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, nullptr, &size, nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::wstring raw(size / sizeof(wchar_t), L'\0');
  ASSERT_TRUE(platform::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, raw.data(), &size, nullptr));
  // rfind starting at position 0 checks that the raw headers begin with the status line.
  EXPECT_EQ(raw.rfind(L"HTTP/1.1 201", 0), 0u);
  std::string body;
  // Each pass sizes a block to the bytes reported available, and the loop ends when 0 bytes are
  // available. Only the count actually read is appended.
  for (;;) {
    ASSERT_TRUE(platform::WinHttpQueryDataAvailable(request, &avail));
    if (avail == 0) break;
    std::string block(avail, '\0');
    DWORD read = 0;
    ASSERT_TRUE(platform::WinHttpReadData(request, block.data(), avail, &read));
    body.append(block.data(), read);
  }
  EXPECT_EQ(body, "got body");
  auto req = server.Requests().at(0);
  EXPECT_EQ(req.Header("User-Agent"), "agent/1.0");
  EXPECT_EQ(req.Header("X-A"), "1; 2");
  EXPECT_EQ(req.Header("X-B"), "c");
  EXPECT_EQ(req.Header("Content-Length"), "4");
  EXPECT_TRUE(platform::WinHttpCloseHandle(request));
  // Closing the same handle a second time fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(platform::WinHttpCloseHandle(request));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);
  platform::WinHttpCloseHandle(connect);
  platform::WinHttpCloseHandle(session);
}

TEST_F(WinHttpStandInTest, ProxyDiscoveryAnswersFromTheMachine) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config;
  // With no proxy section in the machine configuration, the call succeeds and leaves both strings
  // null.
  ASSERT_TRUE(platform::WinHttpGetIEProxyConfigForCurrentUser(&config));
  EXPECT_EQ(config.lpszProxy, nullptr);
  EXPECT_EQ(config.lpszAutoConfigUrl, nullptr);
  machine_.Update([](nlohmann::json& c) {
    c["proxy"] = {{"auto_detect", true}, {"auto_config_url", "http://wpad/p.pac"}, {"proxy", "10.0.0.1:3128"},
                  {"proxy_bypass", "<local>"}, {"pac_result", {{"proxy", "10.0.0.2:8080"}}}};
  });
  ASSERT_TRUE(platform::WinHttpGetIEProxyConfigForCurrentUser(&config));
  EXPECT_TRUE(config.fAutoDetect);
  EXPECT_EQ(std::wstring(config.lpszAutoConfigUrl), L"http://wpad/p.pac");
  EXPECT_EQ(std::wstring(config.lpszProxy), L"10.0.0.1:3128");
  EXPECT_EQ(std::wstring(config.lpszProxyBypass), L"<local>");
  HINTERNET session = platform::WinHttpOpen(L"a", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  WINHTTP_AUTOPROXY_OPTIONS options;
  options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL;
  options.lpszAutoConfigUrl = config.lpszAutoConfigUrl;
  WINHTTP_PROXY_INFO info;
  // The lookup returns the PAC result as a named proxy, not the static proxy from the IE
  // configuration.
  ASSERT_TRUE(platform::WinHttpGetProxyForUrl(session, L"https://x/", &options, &info));
  EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NAMED_PROXY);
  EXPECT_EQ(std::wstring(info.lpszProxy), L"10.0.0.2:8080");
  // The returned strings belong to the caller and are freed with GlobalFree.
  platform::GlobalFree(info.lpszProxy);
  platform::GlobalFree(config.lpszAutoConfigUrl);
  platform::GlobalFree(config.lpszProxy);
  platform::GlobalFree(config.lpszProxyBypass);
  // A configured ie_config_error makes the call fail, and GetLastError returns that same code.
  machine_.Update([](nlohmann::json& c) { c["proxy"] = {{"ie_config_error", 12180}}; });
  EXPECT_FALSE(platform::WinHttpGetIEProxyConfigForCurrentUser(&config));
  EXPECT_EQ(platform::GetLastError(), 12180u);
  // With an empty proxy section there is no PAC result, so the same lookup fails with
  // ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT.
  machine_.Update([](nlohmann::json& c) { c["proxy"] = nlohmann::json::object(); });
  EXPECT_FALSE(platform::WinHttpGetProxyForUrl(session, L"https://x/", &options, &info));
  EXPECT_EQ(platform::GetLastError(), ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
  platform::WinHttpCloseHandle(session);
}

}  // namespace
