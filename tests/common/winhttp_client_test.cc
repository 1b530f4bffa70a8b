#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/net/winhttp_client.h"
#include "platform/text.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_machine.h"

namespace {

class WinHttpClientTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testsupport::LoopbackServer>(ca_.IssueServer({"svc.example.test"}));
    server_->Start();
    machine_.TrustCertificate(ca_.cert_pem());
    machine_.MapHost("svc.example.test", server_->port());
  }
  testsupport::TestCa ca_;
  std::unique_ptr<testsupport::LoopbackServer> server_;
};

TEST_F(WinHttpClientTest, GetDecodesByCharsetAndReportsProgress) {
  server_->Get("/utf8", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("h\xc3\xa9llo", "text/plain; Charset=UTF-8");
  });
  server_->Get("/gbk", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("\xc4\xe3\xba\xc3", "text/plain; charset=GBK");  // "你好" in GBK
  });
  server_->Get("/none", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("\xe4\xbd\xa0", "text/plain");
  });
  machine_.Update([](nlohmann::json& c) { c["windows"]["ansi_code_page"] = 936; });

  std::vector<double> progress;
  WinHttpClient utf8(L"https://svc.example.test/utf8", [&](double p) { progress.push_back(p); });
  ASSERT_TRUE(utf8.SendRequest(false, L"get"));
  EXPECT_EQ(utf8.StatusCode(), L"200");
  EXPECT_EQ(utf8.response_text, L"h\u00e9llo");
  EXPECT_EQ(utf8.body, "h\xc3\xa9llo");
  EXPECT_EQ(utf8.charset, L"UTF-8");
  EXPECT_EQ(utf8.content_length, 6u);
  EXPECT_EQ(utf8.host, L"svc.example.test");
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 100.0);
  EXPECT_EQ(utf8.last_error, 0u);
  EXPECT_NE(utf8.response_header.find(L"HTTP/1.1 200"), std::wstring::npos);

  WinHttpClient gbk(L"https://svc.example.test/gbk", nullptr);
  ASSERT_TRUE(gbk.SendRequest(false, L"GET"));
  EXPECT_EQ(gbk.response_text, L"\u4f60\u597d");
  WinHttpClient none(L"https://svc.example.test/none", nullptr);
  ASSERT_TRUE(none.SendRequest(false, L"GET"));
  EXPECT_EQ(none.response_text, L"\u4f60");
  EXPECT_EQ(none.charset, L"utf-8");

  // WinHTTP's own agent goes out, and no Accept or Expect of libcurl's.
  auto req = server_->Requests()[0];
  EXPECT_EQ(req.Header("User-Agent"), "veltris_install");
  EXPECT_FALSE(req.headers.count("Accept"));
}

TEST_F(WinHttpClientTest, PostSendsBodyAndHeaderLinesOnEveryAttempt) {
  int calls = 0;
  server_->Post("/p", [&](const httplib::Request&, httplib::Response& res) {
    if (++calls == 1) {
      // The first reply breaks off in the middle of its body.
      res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("partial", 7);
        return false;
      });
      return;
    }
    res.set_content("{\"code\":0}", "application/json");
  });
  WinHttpClient client(L"https://svc.example.test/p", nullptr);
  client.post_data = "{\"a\":1}";
  client.request_headers = L"Content-Length: 7\r\nContent-Type: \r\nUal-Access-Businessid: vh_kfy\r\n";
  ASSERT_TRUE(client.SendRequest(false, L"POST"));
  EXPECT_EQ(client.response_text, L"{\"code\":0}");
  // The failed read of the first attempt no longer counts once one succeeded.
  EXPECT_EQ(client.last_error, 0u);
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.body, "{\"a\":1}");
    EXPECT_EQ(r.Header("Content-Length"), "7");
    EXPECT_EQ(r.Header("Ual-Access-Businessid"), "vh_kfy");
    EXPECT_EQ(r.Header("Content-Type"), "");  // sent empty; never a default type
  }
}

TEST_F(WinHttpClientTest, CutOffBodiesAreNeverTakenForTheReply) {
  server_->Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("0123456789", 10);
      return false;
    });
  });
  WinHttpClient client(L"https://svc.example.test/cut", nullptr);
  EXPECT_FALSE(client.SendRequest(true, L"GET"));
  EXPECT_EQ(server_->RequestCount(), 3u);
  EXPECT_EQ(client.last_error, ERROR_WINHTTP_CONNECTION_ERROR);
}

TEST_F(WinHttpClientTest, FailuresWithoutAReply) {
  // A method of another spelling: nothing is sent.
  WinHttpClient get(L"https://svc.example.test/x", nullptr);
  EXPECT_FALSE(get.SendRequest(false, L"Get"));
  EXPECT_EQ(get.last_error, 87u);
  WinHttpClient empty(L"", nullptr);
  EXPECT_FALSE(empty.SendRequest(false, L"GET"));
  EXPECT_EQ(empty.last_error, 3u);
  EXPECT_EQ(server_->RequestCount(), 0u);

  // Nobody listens and no proxy is configured: three attempts, no reply, no
  // error recorded for the failed sends.
  machine_.MapHost("down.example.test", 1);
  WinHttpClient down(L"https://down.example.test/x", nullptr);
  EXPECT_FALSE(down.SendRequest(false, L"GET"));
  EXPECT_EQ(down.StatusCode(), L"404");
  EXPECT_EQ(down.last_error, 0u);

  // The user's proxy settings cannot be read: that error is recorded.
  machine_.Update([](nlohmann::json& c) { c["proxy"] = {{"ie_config_error", 12180}}; });
  WinHttpClient no_settings(L"https://down.example.test/x", nullptr);
  EXPECT_FALSE(no_settings.SendRequest(false, L"GET"));
  EXPECT_EQ(no_settings.last_error, 12180u);

  // A certificate the machine does not trust fails the send.
  testsupport::TestCa other;
  testsupport::LoopbackServer untrusted(other.IssueServer({"evil.example.test"}));
  untrusted.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  untrusted.Start();
  machine_.MapHost("evil.example.test", untrusted.port());
  machine_.Update([](nlohmann::json& c) { c.erase("proxy"); });
  WinHttpClient evil(L"https://evil.example.test/x", nullptr);
  EXPECT_FALSE(evil.SendRequest(false, L"GET"));
  EXPECT_EQ(untrusted.RequestCount(), 0u);
  // ... and says so: not an unreachable host with no error.
  EXPECT_EQ(evil.last_error, ERROR_WINHTTP_SECURE_FAILURE);
  EXPECT_EQ(evil.StatusCode(), L"404");
}

TEST_F(WinHttpClientTest, ProxySettingsAreTriedAfterAFailedSend) {
  machine_.MapHost("down.example.test", 1);
  // An automatic-configuration script that gives no proxy: its error stands.
  machine_.Update([](nlohmann::json& c) {
    c["proxy"] = {{"auto_config_url", "http://wpad.example.test/proxy.pac"}, {"pac_error", 12167}};
  });
  WinHttpClient pac_fails(L"https://down.example.test/x", nullptr);
  EXPECT_FALSE(pac_fails.SendRequest(false, L"GET"));
  EXPECT_EQ(pac_fails.last_error, 12167u);
  // The script names a proxy: the request is sent once more through it (the
  // mapped host still cannot be reached, and that send's error is kept).
  machine_.Update([](nlohmann::json& c) {
    c["proxy"] = {{"auto_config_url", "http://wpad.example.test/proxy.pac"},
                  {"pac_result", {{"proxy", "127.0.0.1:1"}}}};
  });
  WinHttpClient through_pac(L"https://down.example.test/x", nullptr);
  EXPECT_FALSE(through_pac.SendRequest(false, L"GET"));
  EXPECT_EQ(through_pac.last_error, ERROR_WINHTTP_CANNOT_CONNECT);
  // A named proxy is set for the next attempt without an error of its own.
  machine_.Update([](nlohmann::json& c) { c["proxy"] = {{"proxy", "127.0.0.1:1"}}; });
  WinHttpClient named(L"https://down.example.test/x", nullptr);
  EXPECT_FALSE(named.SendRequest(false, L"GET"));
  EXPECT_EQ(named.last_error, 0u);
  EXPECT_EQ(named.StatusCode(), L"404");
}

TEST_F(WinHttpClientTest, IncompleteHtmlIsFetchedThreeTimes) {
  server_->Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<HTML><body>half", "text/html");
  });
  WinHttpClient client(L"https://svc.example.test/page", nullptr);
  EXPECT_FALSE(client.SendRequest(false, L"GET"));
  EXPECT_EQ(server_->RequestCount(), 3u);
  EXPECT_EQ(client.last_error, 13u);
  // Raw mode does not look at the text.
  WinHttpClient raw(L"https://svc.example.test/page", nullptr);
  EXPECT_TRUE(raw.SendRequest(true, L"GET"));
}

TEST_F(WinHttpClientTest, StalledRepliesTimeOutAndRedirectsAreFollowed) {
  server_->Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 100 && !server_->stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content("late", "text/plain");
  });
  server_->Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://svc.example.test/target", 302);
  });
  server_->Get("/target", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("here", "text/plain");
  });
  WinHttpClient slow(L"https://svc.example.test/slow", nullptr);
  slow.timeouts[3] = 200;
  EXPECT_FALSE(slow.SendRequest(false, L"GET"));
  EXPECT_EQ(slow.last_error, ERROR_WINHTTP_TIMEOUT);

  WinHttpClient moved(L"https://svc.example.test/moved", nullptr);
  ASSERT_TRUE(moved.SendRequest(false, L"GET"));
  EXPECT_EQ(moved.StatusCode(), L"200");
  EXPECT_EQ(moved.response_text, L"here");
}

TEST(RegexFindAllTest, CollectsGroupsOnceRegardlessOfCase) {
  std::vector<std::wstring> out;
  EXPECT_TRUE(RegexFindAll(L"charset={[A-Za-z0-9\\-_]+}", L"a charset=Utf-8; b CHARSET=utf-8; charset=gbk", &out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], L"Utf-8");
  EXPECT_EQ(out[1], L"gbk");
  EXPECT_TRUE(RegexFindAll(L"x:\\b{[0-9]+?}", L"x: 12", &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], L"1");
  EXPECT_TRUE(RegexFindAll(L"{zzz}", L"abc", &out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(RegexFindAll(L"", L"abc", &out));
  EXPECT_FALSE(RegexFindAll(L"{(}", L"abc", &out));
}

// What the patterns of the client's reply reading mean: alternatives,
// repetitions greedy and lazy, classes, blanks and case.
TEST(RegexFindAllTest, AtlSyntax) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* text;
    std::vector<std::wstring> found;
  };
  const std::vector<Case> cases = {
      {L"{a+}", L"xaaay", {L"aaa"}},
      {L"{a+?}", L"xaaay", {L"a"}},
      {L"<{.*}>", L"<b><i>", {L"b><i"}},
      {L"<{.*?}>", L"<b><i>", {L"b", L"i"}},
      {L"{cat|dog}s?", L"Dogs cat", {L"Dog", L"cat"}},
      {L"{[^;]+};", L"a;B;A;", {L"a", L"B"}},
      {L"id=\\b*{\\d+}", L"ID= \t42", {L"42"}},
      {L"{x(yz)*}", L"xyzyzy", {L"xyzyz"}},
      {L"^{a}", L"aa", {L"a"}},
      {L"{a}$", L"aa", {L"a"}},
      {L"{\\{}", L"{", {L"{"}},
  };
  for (const auto& c : cases) {
    std::vector<std::wstring> out;
    EXPECT_TRUE(RegexFindAll(c.pattern, c.text, &out)) << platform::WideToUtf8(c.pattern);
    EXPECT_EQ(out, c.found) << platform::WideToUtf8(c.pattern);
  }
  std::vector<std::wstring> out;
  for (const wchar_t* bad : {L"{a", L"a}", L"(a", L"*a", L"[a", L"a\\\\\\", L"a**"}) {
    EXPECT_FALSE(RegexFindAll(bad, L"a", &out)) << platform::WideToUtf8(bad);
  }
}

// Reply headers are outside text: a charset value of 60,000 characters is
// read (a backtracking matcher recursed once per character and ran out of
// stack), and a text of a million characters is searched.
TEST_F(WinHttpClientTest, VeryLongHeaderValuesAreRead) {
  const std::string charset(60000, 'x');
  server_->Get("/long", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("body", ("text/plain; charset=" + charset).c_str());
  });
  WinHttpClient client(L"https://svc.example.test/long", nullptr);
  ASSERT_TRUE(client.SendRequest(false, L"GET"));
  EXPECT_EQ(client.charset, platform::Utf8ToWide(charset));
  EXPECT_EQ(client.response_text, L"body");  // not UTF-8 by name: the ANSI code page

  std::vector<std::wstring> out;
  std::wstring text = L"Content-Length: " + std::wstring(1000000, L'7');
  EXPECT_TRUE(RegexFindAll(L"Content-Length: {[0-9]+}", text, &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 1000000u);
  EXPECT_TRUE(RegexFindAll(L"{<html>}", std::wstring(1000000, L'<'), &out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
