/*
 * Tests RequestAppInfo against a local gateway peer. It posts the package name and a 30-member
 * env_info to the app-detail path. It returns the reply's data member, serialized, only when code
 * is 0 and data is present. If libcurl fails it retries over WinHTTP, and it gives nothing when
 * both fail. In debug mode it uses the test host and a different path.
 */
#include <gtest/gtest.h>

#include "common/multi_inst.h"
#include "common/registry_access.h"
#include "common/service_hosts.h"
#include "src/tool/app_info_request.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/temp_machine.h"

namespace {

using nlohmann::json;

class AppInfoRequestTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    // MultiInst is set up once per process; later tests reuse it.
    if (!MultiInst::Instance().initialised()) MultiInst::Instance().Init(L"Veltris");
  }
};

TEST_F(AppInfoRequestTest, ReturnsTheDataOfAnAcceptedReply) {
  testsupport::GatewayPeer gateway(machine_);
  const std::string path = "/pc_zqx_client/pczqx_get_app_detail";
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
  for (const auto& c : cases) {
    gateway.Reply(path, c.reply);
    EXPECT_EQ(RequestAppInfo("com.example.game"), c.result) << c.reply;
  }
  auto log = gateway.Requests();
  // Six cases, each answered by libcurl in one request.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0]["headers"]["Host"], kServiceHostProduction);
  json sent = json::parse(log[0]["body"].get<std::string>());
  EXPECT_EQ(sent["pkg_name"], "com.example.game");
  EXPECT_EQ(sent["env_info"].size(), 30u);
  EXPECT_EQ(log[0]["headers"]["Ual-Access-Businessid"], "vh_kfy");
}

TEST_F(AppInfoRequestTest, FallsBackToWinHttpAndUsesTheTestHostInDebugMode) {
  testsupport::GatewayPeer gateway(machine_, {"--require-user-agent", "veltris_install"});
  RegWriteQword(HKEY_CURRENT_USER, MultiInst::Instance().product_key(), L"api_debug_mode", 1);
  gateway.Reply("/vh_kfy/pczqx_get_app_detail", "{\"code\":0,\"data\":{\"disk\":1}}");
  EXPECT_EQ(RequestAppInfo(""), std::optional<std::string>("{\"disk\":1}"));
  auto log = gateway.Requests();
  ASSERT_EQ(log.size(), 2u);  // libcurl refused, WinHTTP answered
  EXPECT_EQ(log[0]["headers"]["Host"], kServiceHostTest);
  EXPECT_EQ(log[1]["headers"]["User-Agent"], "veltris_install");
  // The WinHTTP retry resends the same body.
  EXPECT_EQ(log[1]["body"], log[0]["body"]);
}

TEST_F(AppInfoRequestTest, NothingWhenBothTransportsFail) {
  testsupport::GatewayPeer gateway(machine_);
  gateway.Reply("/pc_zqx_client/pczqx_get_app_detail", "{}", {{"status", 503}});
  EXPECT_FALSE(RequestAppInfo("p"));
  // A 503 on libcurl and then on WinHTTP makes two requests and gives no result.
  EXPECT_EQ(gateway.Requests().size(), 2u);
}

}  // namespace
