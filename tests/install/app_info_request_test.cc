/*
 * Tests RequestAppInfo against a local gateway peer that records every request and answers each
 * path with the reply last set for it. The tests cover which replies give back the text of the
 * reply's data member, the host and headers that are sent, the fallback from libcurl to WinHTTP,
 * and the log lines of each outcome. SetUp calls ForgetInstallerRunAnswers and initialises
 * MultiInst before every test, so the product key that the debug-mode test writes is already set
 * up when the request reads it.
 */
#include <gtest/gtest.h>

#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/net/service_hosts.h"
#include "src/install/app_info_request.h"
#include "tests/support/fresh_installer_run.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/process_log.h"
#include "tests/support/temp_machine.h"

namespace {

using nlohmann::json;

class AppInfoRequestTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    testsupport::ForgetInstallerRunAnswers();
    MultiInst::Instance().Init(L"Veltris");
  }
};

TEST_F(AppInfoRequestTest, ReturnsTheDataOfAnAcceptedReply) {
  testsupport::GatewayPeer gateway(machine_);
  const std::string path = "/pc_zqx_client/pczqx_get_app_detail";
  // One reply and the expected return. The data member comes back as dumped JSON text, so the
  // string data "s" is returned quoted. A missing data member, a nonzero code, unparsable text or
  // a top-level array each give nullopt.
  struct Case {
    std::string reply;
    std::optional<std::string> result;
  } cases[] = {
      {"{\"code\":0,\"data\":{\"app_name\":\"x\"}}", "{\"app_name\":\"x\"}"},
      {"{\"code\":0,\"data\":\"s\"}", "\"s\""},
      {"{\"code\":0}", std::nullopt},
      {"{\"code\":1,\"data\":{}}", std::nullopt},
      {"not json", std::nullopt},
      {"[0]", std::nullopt},
  };
  // The reply is replaced before each call and every case makes exactly one request, which is why
  // the log at the end holds six entries.
  for (const auto& c : cases) {
    gateway.Reply(path, c.reply);
    EXPECT_EQ(RequestAppInfo("com.example.game"), c.result) << c.reply;
  }
  auto log = gateway.Requests();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0]["headers"]["Host"], kServiceHostProduction);
  json sent = json::parse(log[0]["body"].get<std::string>());
  EXPECT_EQ(sent["pkg_name"], "com.example.game");
  // The body carries exactly 30 machine-description entries under env_info.
  EXPECT_EQ(sent["env_info"].size(), 30u);
  EXPECT_EQ(log[0]["headers"]["Ual-Access-Businessid"], "vh_kfy");
}

TEST_F(AppInfoRequestTest, FallsBackToWinHttpAndUsesTheTestHostInDebugMode) {
  testsupport::GatewayPeer gateway(machine_, {"--require-user-agent", "veltris_install"});
  // A QWORD of 1 under the product key switches the request to the test host, and also to a
  // different path prefix from the one used in production.
  RegWriteQword(HKEY_CURRENT_USER, MultiInst::Instance().product_key(), L"api_debug_mode", 1);
  gateway.Reply("/vh_kfy/pczqx_get_app_detail", "{\"code\":0,\"data\":{\"disk\":1}}");
  EXPECT_EQ(RequestAppInfo(""), std::optional<std::string>("{\"disk\":1}"));
  auto log = gateway.Requests();
  // The peer refuses the first libcurl post, so only one libcurl try is made before the single
  // WinHTTP post, and both posts carry the same body.
  ASSERT_EQ(log.size(), 2u);  // libcurl refused, WinHTTP answered
  EXPECT_EQ(log[0]["headers"]["Host"], kServiceHostTest);
  EXPECT_EQ(log[1]["headers"]["User-Agent"], "veltris_install");
  EXPECT_EQ(log[1]["body"], log[0]["body"]);
}

TEST_F(AppInfoRequestTest, NothingWhenBothTransportsFail) {
  testsupport::GatewayPeer gateway(machine_);
  // A 503 from both transports gives one request each, with no retries, so the log holds two
  // entries.
  gateway.Reply("/pc_zqx_client/pczqx_get_app_detail", "{}", {{"status", 503}});
  EXPECT_FALSE(RequestAppInfo("p"));
  EXPECT_EQ(gateway.Requests().size(), 2u);
}

TEST_F(AppInfoRequestTest, LogsEachStepOfTheExchange) {
  testsupport::GatewayPeer gateway(machine_);
  const std::string path = "/pc_zqx_client/pczqx_get_app_detail";
  const std::string url = "https://" + std::string(kServiceHostProduction) + path;
  testsupport::ProcessLog process_log(machine_, "veltris_install");
  gateway.Reply(path, "{\"code\":0,\"data\":{\"disk\":1}}");
  EXPECT_TRUE(RequestAppInfo("p"));
  gateway.Reply(path, "{\"code\":1}");
  EXPECT_FALSE(RequestAppInfo("p"));
  gateway.Reply(path, "not json");
  EXPECT_FALSE(RequestAppInfo("p"));
  gateway.Reply(path, "{}", {{"status", 503}});
  EXPECT_FALSE(RequestAppInfo("p"));
  // The package name is invalid UTF-8, so dumping the body fails before anything is sent, and the
  // only line logged is the type_error 316 failure at the end.
  EXPECT_FALSE(RequestAppInfo("\xff"));  // not UTF-8: no request at all
  const std::string text = process_log.Finish();

  auto lines = testsupport::ProcessLog::Messages(text, "RequestAppInfo");
  // The thirteen lines break down as 2 for the accepted reply, 4 for code 1 (the sent line and
  // three check lines), 2 for the parse failure, 4 for the 503 and 1 for the dump failure.
  ASSERT_EQ(lines.size(), 13u) << text;
  const std::string sent = "retry update api, http code: 200 error code: 0 url: " + url;
  EXPECT_EQ(lines[0], sent);
  EXPECT_EQ(lines[1], "app_info:{\"disk\":1}");
  EXPECT_EQ(lines[2], sent);
  EXPECT_EQ(lines[3], "response check fail, url:" + url);
  // rfind with a start of 0 only matches at position 0, so this is a prefix test. The full header
  // text varies from run to run.
  EXPECT_EQ(lines[4].rfind("response check fail, http header:HTTP/1.1 200", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5], "response check fail, http response:{\"code\":1}");
  EXPECT_EQ(lines[6], sent);
  EXPECT_EQ(lines[7].rfind("json parse fail, [json.exception.parse_error.101]", 0), 0u) << lines[7];
  // Only the libcurl post writes a retry line. The WinHTTP post after it logs just its own error
  // line, followed by the give-up line.
  EXPECT_EQ(lines[8], "retry update api, http code: 503 error code: 0 url: " + url);
  EXPECT_EQ(lines[9], "curl post error, httpcode 503, errorcode 0");
  EXPECT_EQ(lines[10], "winhttp post error, httpcode 503, errorcode 0");
  EXPECT_EQ(lines[11], "app info request given up, 5 s at most, url: " + url);
  EXPECT_EQ(lines[12].rfind("post data json dump fail, message: [json.exception.type_error.316]", 0), 0u) << lines[12];
}

}  // namespace
