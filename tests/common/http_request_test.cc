/*
 * Checks the program's HTTP helpers on a simulated machine: the libcurl calls (CurlPost,
 * CurlPostWithHeaders, CurlDownloadFile, CurlUploadFile, CurlHead), the WinHTTP calls (HttpPost,
 * HttpDownloadFile), and the parameters CgiMonitorRecord builds for reports. A GatewayPeer answers
 * on the service host with replies the test registers per path. It records each request it
 * receives, so a test can check both the HttpResponse a call returns and what went over the wire.
 * Extra LoopbackServer peers, mapped to names through machine_, cover untrusted certificates and
 * redirects out of https. The checks rely on how HttpResponse splits its fields: http_code holds
 * the status, error_code holds the transport or Win32 error, and Failed() combines the two.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "base/hex_text.h"
#include "common/net/http_request.h"
#include "common/net/service_hosts.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_machine.h"

namespace {

using nlohmann::json;

// Fixture over MachineTest's machine_. Each test builds its own GatewayPeer in SetUp, so the
// request-log sizes asserted below count only that test's calls.
class HttpRequestTest : public testsupport::MachineTest {
 protected:
  void SetUp() override { gateway_ = std::make_unique<testsupport::GatewayPeer>(machine_); }
  // Builds an https address on the service host chosen by ServiceHost. The default gives the host
  // the Host-header checks compare with kServiceHostProduction, and test_host=true gives the one
  // compared with kServiceHostTest.
  static std::string Url(const std::string& path, bool test_host = false) {
    return std::string("https://") + ServiceHost(test_host) + path;
  }
  std::unique_ptr<testsupport::GatewayPeer> gateway_;
};

TEST_F(HttpRequestTest, CurlPostSendsTheContractHeadersAndReadsTheReply) {
  // The reply carries an extra header so the test can see that r.header holds the raw header
  // block, with its CRLF line endings.
  gateway_->Reply("/v3/pczqx_client_update", "{\"code\":0}", {{"headers", {{"X-Trace", "t1"}}}});
  // The body holds three escaped bytes as one string value. Its byte length, not its character
  // count, is what the Content-Length check below depends on.
  auto r = CurlPost(Url("/v3/pczqx_client_update"), "{\"a\":\"\xe4\xbd\xa0\"}");
  EXPECT_FALSE(r.Failed());
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, "{\"code\":0}");
  // rfind(x, 0) == 0 is the starts-with idiom: the header block must begin with the status line.
  EXPECT_EQ(r.header.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(r.header.find("X-Trace: t1\r\n"), std::string::npos);

  // An empty body is still a successful post and goes out with Content-Length 0, as the second log
  // entry shows.
  auto empty = CurlPost(Url("/v3/pczqx_client_update"), "");
  EXPECT_FALSE(empty.Failed());
  auto log = gateway_->Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["body"], "{\"a\":\"\xe4\xbd\xa0\"}");
  // Eight ASCII characters plus the three escaped bytes make 11 bytes: braces, four quotes, a and
  // colon, then the three-byte value.
  EXPECT_EQ(log[0]["headers"]["Content-Length"], "11");
  EXPECT_EQ(log[0]["headers"]["Ual-Access-Businessid"], "vh_kfy");
  EXPECT_EQ(log[0]["headers"]["Host"], kServiceHostProduction);
  // CurlPost adds no Content-Type of its own. Both requests arrive without one.
  EXPECT_FALSE(log[0]["headers"].contains("Content-Type"));
  EXPECT_EQ(log[1]["headers"]["Content-Length"], "0");
  EXPECT_FALSE(log[1]["headers"].contains("Content-Type"));
}

TEST_F(HttpRequestTest, PostFailuresByStatusTransportAndTime) {
  // A 500 reply is a status failure: Failed() is true while error_code stays 0, and the error body
  // is still handed back.
  gateway_->Reply("/err", "{\"msg\":\"down\"}", {{"status", 500}});
  gateway_->Reply("/slow", "{}", {{"delay_ms", 600}});
  auto err = CurlPost(Url("/err"), "{}");
  EXPECT_TRUE(err.Failed());
  EXPECT_EQ(err.http_code, 500);
  EXPECT_EQ(err.error_code, 0);
  EXPECT_EQ(err.body, "{\"msg\":\"down\"}");

  // Nothing answers on port 1, so the connection is refused. The result is a transport failure
  // with http_code 0 and libcurl's connect error.
  machine_.MapHost("down.example.test", 1);
  auto down = CurlPost("https://down.example.test/x", "{}");
  EXPECT_TRUE(down.Failed());
  EXPECT_EQ(down.http_code, 0);
  EXPECT_EQ(down.error_code, CURLE_COULDNT_CONNECT);

  // The two trailing limits are tight enough that the gateway's 600 ms delay ends the call with
  // libcurl's timeout.
  auto slow = CurlPost(Url("/slow"), "{}", 200, 300);
  EXPECT_EQ(slow.error_code, CURLE_OPERATION_TIMEDOUT);

  // A peer whose certificate the machine does not trust is not talked to.
  testsupport::TestCa other;
  // The server's certificate comes from a TestCa the machine was never told to trust, since there
  // is no TrustCertificate call for it.
  testsupport::LoopbackServer untrusted(other.IssueServer({"evil.example.test"}));
  untrusted.Post("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "text/plain"); });
  untrusted.Start();
  machine_.MapHost("evil.example.test", untrusted.port());
  auto evil = CurlPost("https://evil.example.test/x", "{}");
  EXPECT_EQ(evil.error_code, CURLE_PEER_FAILED_VERIFICATION);
  // A zero request count shows the TLS handshake fails before any HTTP request reaches the peer.
  EXPECT_EQ(untrusted.RequestCount(), 0u);
}

TEST_F(HttpRequestTest, RedirectedPostsStayPostsWithTheirBody) {
  gateway_->Reply("/target", "{\"code\":0}");
  // Each status gets its own redirecting path. The follow-up must reach /target as a POST with the
  // original body, whichever of the four codes sent it there.
  for (int status : {301, 302, 303, 307}) {
    std::string path = "/moved" + std::to_string(status);
    gateway_->Reply(path, "", {{"redirect", "/target"}, {"status", status}});
    auto r = CurlPost(Url(path), "{\"k\":1}");
    EXPECT_EQ(r.http_code, 200) << status;
    EXPECT_EQ(r.body, "{\"code\":0}") << status;
    // Both replies' header blocks, in turn.
    EXPECT_EQ(r.header.rfind("HTTP/1.1 " + std::to_string(status), 0), 0u);
    EXPECT_NE(r.header.find("HTTP/1.1 200"), std::string::npos);
  }
  auto log = gateway_->Requests();
  // Four statuses times two requests (the redirecting one and the followed one) make 8. The odd
  // indices are the followed requests.
  ASSERT_EQ(log.size(), 8u);
  for (std::size_t i = 1; i < log.size(); i += 2) {
    EXPECT_EQ(log[i]["path"], "/target");
    EXPECT_EQ(log[i]["method"], "POST");
    EXPECT_EQ(log[i]["body"], "{\"k\":1}");
  }
}

// An exchange that starts on https never goes on in clear: a 307 to http
// (which would send the body again) fails the request before anything
// reaches the plain peer, whichever request function follows it.
TEST_F(HttpRequestTest, NoRedirectLeavesHttps) {
  // A plain http peer that answers anything. Any request that reaches it would show up in
  // RequestCount.
  testsupport::LoopbackServer plain;
  plain.On("POST", ".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "text/plain"); });
  plain.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  plain.Start();
  machine_.MapHost("plain.example.test", plain.port());
  testsupport::TestCa ca;
  // This peer's CA is trusted below, so the handshake succeeds. Every POST and GET then gets a 307
  // to an http address on the plain peer.
  testsupport::LoopbackServer secure(ca.IssueServer({"secure.example.test"}));
  secure.On("POST", ".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://plain.example.test/clear", 307);
  });
  secure.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://plain.example.test/clear", 307);
  });
  secure.Start();
  machine_.TrustCertificate(ca.cert_pem());
  machine_.MapHost("secure.example.test", secure.port());
  const std::string url = "https://secure.example.test/start";
  // Source file for the CurlUploadFile case, so that the upload gets as far as the secure peer.
  machine_.WriteFile(L"C:\\Temp\\up.bin", "secret file");

  struct Case {
    const char* what;
    std::function<HttpResponse()> call;
    // libcurl's error for the refused redirect; 0: not followed at all; -1:
    // the WinHTTP stand-in's answer.
    std::int32_t error;
  };
  // Each case calls one request function on the same https address, with a body or file that would
  // be sent on if the redirect were followed.
  const std::vector<Case> cases = {
      {"CurlPost", [&] { return CurlPost(url, "{\"secret\":1}"); }, CURLE_UNSUPPORTED_PROTOCOL},
      {"CurlPostWithHeaders",
       [&] {
         // The caller builds the header list and frees it after the call: CurlPostWithHeaders does
         // not take ownership.
         curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
         auto r = CurlPostWithHeaders(url, list, "{\"secret\":1}");
         curl_slist_free_all(list);
         return r;
       },
       CURLE_UNSUPPORTED_PROTOCOL},
      {"CurlDownloadFile", [&] { return CurlDownloadFile(url, L"C:\\Temp\\down.bin"); }, 0},
      {"CurlUploadFile", [&] { return CurlUploadFile(url, "C:\\Temp\\up.bin"); }, 0},
      {"HttpPost", [&] { return HttpPost(url, "{\"secret\":1}", ""); }, -1},
      {"HttpDownloadFile", [&] { return HttpDownloadFile(url, L"C:\\Temp\\down2.bin"); }, -1},
  };
  for (const auto& c : cases) {
    HttpResponse r = c.call();
    // A positive error means libcurl refused the redirect with that code. Zero means the function
    // does not follow redirects and hands back the 307 itself. For -1 only the shared checks below
    // apply.
    if (c.error > 0) {
      EXPECT_TRUE(r.Failed()) << c.what;
      EXPECT_EQ(r.error_code, c.error) << c.what;
    } else if (c.error == 0) {
      EXPECT_EQ(r.http_code, 307) << c.what;
    }
    // Whatever the path, no case may end with a 200, and none may have touched the plain peer.
    EXPECT_NE(r.http_code, 200) << c.what;
    EXPECT_EQ(plain.RequestCount(), 0u) << c.what;
  }
  // GE rather than EQ, because a call may contact the secure peer more than once. Each case must
  // reach it at least once.
  EXPECT_GE(secure.RequestCount(), cases.size());
}

// A certificate the machine refuses is told apart from an unreachable host:
// the WinHTTP fallback reports WinHTTP's secure-failure error.
TEST_F(HttpRequestTest, WinHttpReportsARefusedCertificate) {
  testsupport::TestCa other;
  // Same setup as the libcurl untrusted-peer check, now through the WinHTTP functions.
  testsupport::LoopbackServer untrusted(other.IssueServer({"evil.example.test"}));
  untrusted.Post("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "text/plain"); });
  untrusted.Start();
  machine_.MapHost("evil.example.test", untrusted.port());
  // The third argument is left empty here, as in every HttpPost call in these tests.
  auto post = HttpPost("https://evil.example.test/x", "{}", "");
  EXPECT_TRUE(post.Failed());
  EXPECT_EQ(post.error_code, 12175);  // ERROR_WINHTTP_SECURE_FAILURE
  // The download path must report the same refusal code as the post.
  auto download = HttpDownloadFile("https://evil.example.test/x", L"C:\\Temp\\x.bin");
  EXPECT_EQ(download.error_code, 12175);
  EXPECT_EQ(untrusted.RequestCount(), 0u);
}

TEST_F(HttpRequestTest, CurlPostWithHeadersSendsTheCallersList) {
  gateway_->Reply("/pczqxopen/pczqx_recall", "{}");
  // Every header comes from the caller, including a Content-Length that matches the two-byte body
  // "{}".
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Content-Type: application/json");
  list = curl_slist_append(list, "Content-Length: 2");
  list = curl_slist_append(list, "Ual-Access-Businessid: zqxpcclient");
  // Url(..., true) sends this request to the test host.
  auto r = CurlPostWithHeaders(Url("/pczqxopen/pczqx_recall", true), list, "{}");
  curl_slist_free_all(list);
  EXPECT_FALSE(r.Failed());
  auto log = gateway_->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["headers"]["Host"], kServiceHostTest);
  EXPECT_EQ(log[0]["headers"]["Content-Type"], "application/json");
  // The caller's business id goes out in place of the one CurlPost sends by default.
  EXPECT_EQ(log[0]["headers"]["Ual-Access-Businessid"], "zqxpcclient");
}

TEST_F(HttpRequestTest, CurlDownloadWritesTheFileAndDoesNotFollowRedirects) {
  // A 100000-byte file served under /files/, next to a path that answers 302 with a body of its
  // own.
  gateway_->File("VeltrisInstaller.exe", std::string(100000, 'x'));
  gateway_->Reply("/files/moved.exe", "moved body", {{"redirect", "/files/VeltrisInstaller.exe"}, {"status", 302}});
  const std::wstring target = L"C:\\Users\\User\\AppData\\Local\\Temp\\dl.exe";
  // The target already exists, so the download must replace it.
  machine_.WriteFile(target, "old content that is longer than the new one");
  auto r = CurlDownloadFile(Url("/files/VeltrisInstaller.exe"), target);
  EXPECT_FALSE(r.Failed());
  EXPECT_EQ(r.http_code, 200);
  // A download writes the reply to the file and leaves the body empty.
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(machine_.ReadFile(target), std::string(100000, 'x'));

  // CurlDownloadFile does not follow the 302. The call reports 302 without failing and writes the
  // redirect reply's own body.
  auto moved = CurlDownloadFile(Url("/files/moved.exe"), target);
  EXPECT_FALSE(moved.Failed());
  EXPECT_EQ(moved.http_code, 302);
  // The 10-byte redirect body replaces the 100000-byte file completely, so the target is truncated
  // rather than overwritten in place.
  EXPECT_EQ(machine_.ReadFile(target), "moved body");

  // A 404 counts as a failure, with the status kept in http_code.
  auto missing = CurlDownloadFile(Url("/files/none.exe"), target);
  EXPECT_TRUE(missing.Failed());
  EXPECT_EQ(missing.http_code, 404);

  std::size_t before = gateway_->Requests().size();
  // The target folder does not exist. The call fails with the Win32 code before any request is
  // sent, which is why the log size is unchanged.
  auto nowhere = CurlDownloadFile(Url("/files/VeltrisInstaller.exe"), L"C:\\No\\Such\\Folder\\x.exe");
  EXPECT_EQ(nowhere.error_code, ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(nowhere.http_code, 0);
  EXPECT_EQ(gateway_->Requests().size(), before);
}

// The probe of an address: a HEAD that follows redirects to the final
// status.
TEST_F(HttpRequestTest, CurlHeadProbesTheFinalStatusBehindRedirects) {
  gateway_->File("VeltrisInstaller.exe", std::string(1000, 'x'));
  gateway_->Reply("/files/moved.exe", "moved body", {{"redirect", "/files/VeltrisInstaller.exe"}, {"status", 302}});
  // Unlike CurlDownloadFile, CurlHead follows the 302 and reports the final status, with
  // error_code 0 and no body.
  auto moved = CurlHead(Url("/files/moved.exe"));
  EXPECT_EQ(moved.error_code, 0);
  EXPECT_EQ(moved.http_code, 200);
  EXPECT_TRUE(moved.body.empty());
  auto missing = CurlHead(Url("/files/none.exe"));
  // A 404 is reported as a status, not as a transport error.
  EXPECT_EQ(missing.error_code, 0);
  EXPECT_EQ(missing.http_code, 404);
  // The followed request is a HEAD too, like every other logged request.
  for (const auto& request : gateway_->Requests()) EXPECT_EQ(request["method"], "HEAD");
}

// Downloads land on the machine's drives through its file calls: a
// read-only drive refuses the file, a full one fails the download with its
// code and keeps nothing, both as the WinHTTP download does.
TEST_F(HttpRequestTest, DownloadsFailOnReadOnlyAndFullDrives) {
  gateway_->File("big.bin", std::string(200000, 'b'));
  // C: has no limits, D: is read-only, and E: has 50000 free bytes, fewer than the 200000-byte
  // file.
  machine_.Update([](json& j) {
    j["drives"] = json::array({{{"letter", "C"}},
                               {{"letter", "D"}, {"read_only", true}},
                               {{"letter", "E"}, {"free_bytes", 50000}, {"total_bytes", 1000000}}});
  });
  struct Case {
    std::wstring target;
    DWORD error;
  };
  // The expected codes are Win32 errors: ERROR_WRITE_PROTECT for the read-only drive,
  // ERROR_DISK_FULL for the full one.
  for (const auto& c : {Case{L"D:\\big.bin", ERROR_WRITE_PROTECT}, Case{L"E:\\big.bin", ERROR_DISK_FULL}}) {
    const std::string what = platform::WideToUtf8(c.target);
    auto curl = CurlDownloadFile(Url("/files/big.bin"), c.target);
    EXPECT_TRUE(curl.Failed()) << what;
    // error_code carries the Win32 code, cast to the field's signed type.
    EXPECT_EQ(curl.error_code, static_cast<std::int32_t>(c.error)) << what;
    // The file must not exist afterwards, so a partly written file is removed rather than left
    // behind.
    EXPECT_FALSE(std::filesystem::exists(machine_.Host(c.target))) << what;
    auto winhttp = HttpDownloadFile(Url("/files/big.bin"), c.target);
    EXPECT_TRUE(winhttp.Failed()) << what;
    EXPECT_EQ(winhttp.error_code, static_cast<std::int32_t>(c.error)) << what;
    EXPECT_FALSE(std::filesystem::exists(machine_.Host(c.target))) << what;
  }
  // What fits is written.
  auto fits = CurlDownloadFile(Url("/files/big.bin"), L"C:\\big.bin");
  EXPECT_FALSE(fits.Failed());
  EXPECT_EQ(machine_.ReadFile(L"C:\\big.bin").size(), 200000u);
}

TEST_F(HttpRequestTest, UploadSendsThreePartsAndRefusesAnUnreadableFile) {
  gateway_->Reply("/upload/callback_log", "{\"ok\":1}");
  // The length 6 is needed: the content holds a NUL byte, and a plain literal would stop there.
  machine_.WriteFile(L"C:\\Temp\\diag.7z", std::string("7z\0\x01log", 6));
  // The query string reaches the server verbatim, %2F included, as the logged target shows.
  auto r = CurlUploadFile(Url("/upload/callback_log?remote_path=a%2Fb"), "C:\\Temp\\diag.7z");
  EXPECT_FALSE(r.Failed());
  EXPECT_EQ(r.body, "{\"ok\":1}");
  auto log = gateway_->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["target"], "/upload/callback_log?remote_path=a%2Fb");
  EXPECT_NE(log[0]["headers"]["Content-Type"].get<std::string>().find("multipart/form-data; boundary="),
            std::string::npos);
  const json& parts = log[0]["parts"];
  // Two text parts come first, whose names end in a colon, then the file part, always named "file"
  // with file name "data".
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["name"], "cache-control:");
  EXPECT_EQ(parts[0]["content"], "no-cache");
  EXPECT_EQ(parts[1]["name"], "content-type:");
  EXPECT_EQ(parts[1]["content"], "multipart/form-data");
  EXPECT_EQ(parts[2]["name"], "file");
  EXPECT_EQ(parts[2]["filename"], "data");
  EXPECT_EQ(parts[2]["content"], std::string("7z\0\x01log", 6));

  // A file that cannot be read fails with ERROR_FILE_NOT_FOUND, and nothing is sent: the log still
  // holds one request.
  auto missing = CurlUploadFile(Url("/upload/callback_log"), "C:\\Temp\\none.7z");
  EXPECT_TRUE(missing.Failed());
  EXPECT_EQ(missing.error_code, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(gateway_->Requests().size(), 1u);
}

TEST(HttpRequestFallbackTest, WinHttpPostIsTheFallbackTheGatewayCanForce) {
  testsupport::TempMachine machine;
  // This gateway requires a particular User-Agent. CurlPost does not send it and gets 403, while
  // the WinHTTP post does.
  testsupport::GatewayPeer gateway(machine, {"--require-user-agent", "veltris_install"});
  gateway.Reply("/pc_zqx_client/pczqx_get_app_detail", "{\"code\":0,\"data\":{\"n\":\"\xe4\xbd\xa0\"}}",
                {{"headers", {{"Content-Type", "application/json; charset=utf-8"}}}});
  std::string url = std::string("https://") + kServiceHostProduction + "/pc_zqx_client/pczqx_get_app_detail";
  auto curl = CurlPost(url, "{\"pkg_name\":\"p\"}");
  EXPECT_TRUE(curl.Failed());
  EXPECT_EQ(curl.http_code, 403);
  // The same post through WinHTTP passes the gateway's check.
  auto win = HttpPost(url, "{\"pkg_name\":\"p\"}", "");
  EXPECT_FALSE(win.Failed());
  EXPECT_EQ(win.http_code, 200);
  EXPECT_EQ(win.body, "{\"code\":0,\"data\":{\"n\":\"\xe4\xbd\xa0\"}}");
  // WinHTTP's header text includes the reply's Content-Type with its charset.
  EXPECT_NE(win.header.find("charset=utf-8"), std::string::npos);
  auto log = gateway.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["headers"]["User-Agent"], "veltris_install");
  // The body {"pkg_name":"p"} is 16 bytes, sent with an exact Content-Length.
  EXPECT_EQ(log[1]["headers"]["Content-Length"], "16");
  EXPECT_EQ(log[1]["headers"]["Ual-Access-Businessid"], "vh_kfy");
  EXPECT_EQ(log[1]["body"], "{\"pkg_name\":\"p\"}");

  // No reply at all: 404 and the client's last error.
  machine.MapHost("down.example.test", 1);
  // Without any reply HttpPost reports http_code 404, not 0. Failed() is still true while
  // error_code is 0.
  auto down = HttpPost("https://down.example.test/x", "{}", "");
  EXPECT_EQ(down.http_code, 404);
  EXPECT_EQ(down.error_code, 0);
  EXPECT_TRUE(down.Failed());
}

TEST(HttpRequestFallbackTest, WinHttpDownloadNeverReportsSuccessWithoutTheFile) {
  testsupport::TempMachine machine;
  testsupport::GatewayPeer gateway(machine);
  gateway.File("app.7z", "archive-bytes");
  gateway.File("empty.7z", "");
  std::string url = std::string("https://") + kServiceHostProduction + "/files/app.7z";
  const std::wstring target = L"C:\\Veltris\\app.7z";
  machine.WriteFile(L"C:\\Veltris\\keep.txt", "");
  std::vector<double> progress;
  // The callback gets progress as a percentage, and the last value must reach 100.0.
  auto r = HttpDownloadFile(url, target, [&](double p) { progress.push_back(p); });
  EXPECT_FALSE(r.Failed());
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(machine.ReadFile(target), "archive-bytes");
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 100.0);

  // An empty reply still leaves its (empty) file.
  auto empty = HttpDownloadFileW(Utf8ToWide(std::string("https://") + kServiceHostProduction + "/files/empty.7z"),
                                 L"C:\\Veltris\\empty.7z");
  EXPECT_FALSE(empty.Failed());
  EXPECT_TRUE(std::filesystem::exists(machine.Host(L"C:\\Veltris\\empty.7z")));

  // A target that cannot be written fails with the Win32 error.
  auto nowhere = HttpDownloadFile(url, L"C:\\Missing\\Folder\\app.7z");
  EXPECT_TRUE(nowhere.Failed());
  EXPECT_EQ(nowhere.error_code, 3);  // ERROR_PATH_NOT_FOUND
  // The status arrived before the write failed, so http_code stays 200 while error_code holds the
  // Win32 path error.
  EXPECT_EQ(nowhere.http_code, 200);

  // Nobody listens: three attempts, 404, no file.
  machine.MapHost("down.example.test", 1);
  // Unlike the libcurl download, WinHTTP reports an unreachable host as 404 with error_code 0, and
  // creates no file.
  auto down = HttpDownloadFile("https://down.example.test/x.7z", L"C:\\Veltris\\x.7z");
  EXPECT_EQ(down.http_code, 404);
  EXPECT_EQ(down.error_code, 0);
  EXPECT_FALSE(std::filesystem::exists(machine.Host(L"C:\\Veltris\\x.7z")));

  // Time-outs given by the caller govern the exchange.
  gateway.Reply("/files/slow.7z", "late", {{"delay_ms", 600}});
  // These caller-supplied limits are short enough that the 600 ms reply delay ends the download
  // with WinHTTP's timeout. No partial file remains.
  auto slow = HttpDownloadFile(std::string("https://") + kServiceHostProduction + "/files/slow.7z",
                               L"C:\\Veltris\\slow.7z", nullptr, HttpTimeouts{0, 1000, 1000, 150});
  EXPECT_EQ(slow.error_code, 12002);  // ERROR_WINHTTP_TIMEOUT
  EXPECT_FALSE(std::filesystem::exists(machine.Host(L"C:\\Veltris\\slow.7z")));
}

TEST(CgiMonitorRecordTest, ParametersOfSuccessAndFailureCountEveryReport) {
  // A record for a post keeps the address and body. SuccessParams turns it into six report fields.
  auto post = CgiMonitorRecord::ForPost("https://h/p", "{\"a\":1}");
  auto ok = post.SuccessParams();
  EXPECT_EQ(ok.size(), 6u);
  EXPECT_EQ(ok["cgi_request_url"], "https://h/p");
  EXPECT_EQ(ok["cgi_request_method"], "Post");
  EXPECT_EQ(ok["cgi_request_result"], "0");
  EXPECT_EQ(ok["type"], "1");
  EXPECT_TRUE(ok.count("cgi_request_comsume"));
  // count is a counter shared across records: the next report, taken from a different record, must
  // carry first + 1.
  std::int64_t first = std::stoll(ok["count"]);

  HttpResponse not_found;
  not_found.http_code = 404;
  not_found.body = "nf";
  not_found.header = "HTTP/1.1 404\r\n";
  auto download = CgiMonitorRecord::ForDownload("https://h/f");
  // FailureParams adds the response's status, error code, body and header to the fields.
  auto failed = download.FailureParams(not_found);
  EXPECT_EQ(std::stoll(failed["count"]), first + 1);
  EXPECT_EQ(failed["cgi_request_method"], "Download");
  EXPECT_EQ(failed["cgi_request_result"], "-1");
  // A download has no request body, reported as the literal text "null".
  EXPECT_EQ(failed["cgi_request_body"], "null");
  EXPECT_EQ(failed["cgi_request_http_code"], "404");
  EXPECT_EQ(failed["cgi_request_error_code"], "0");
  EXPECT_EQ(failed["cgi_request_response_body"], "nf");
  EXPECT_EQ(failed["cgi_request_response_header"], "HTTP/1.1 404\r\n");

  // A 302 with error_code 0 is not a failure, but any nonzero error_code makes Failed() true
  // whatever the status.
  HttpResponse redirect;
  redirect.http_code = 302;
  EXPECT_FALSE(redirect.Failed());
  redirect.error_code = 28;
  EXPECT_TRUE(redirect.Failed());
}

}  // namespace
