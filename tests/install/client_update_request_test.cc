/*
 * Tests RequestClientUpdateInfo and ComponentFromJson against a gateway peer: the fields read from
 * an accepted reply, the body that is posted, the replies that are refused with error code 6, the
 * schedule of up to fifteen libcurl posts followed by one WinHTTP post, and the log lines. The
 * fixture pins the device id to a fixed 32-character text. It also clears g_config's error code
 * and its four detail codes both before and after every test, so each test reads only what its own
 * requests recorded. Component and Reply build one accepted shape, which each refused case changes
 * in a single point.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/data/client_update_info.h"
#include "common/env/device_id.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/net/service_hosts.h"
#include "src/config/global_config.h"
#include "src/install/client_update_request.h"
#include "tests/support/fresh_installer_run.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/process_log.h"
#include "tests/support/temp_machine.h"

namespace {

using nlohmann::json;

constexpr char kClientUpdatePath[] = "/v3/pczqx_client_update";
// 32 hexadecimal digits mixing lower and upper case. Replies built with it are accepted, so the
// digest check does not depend on letter case.
constexpr char kMd5[] = "0123456789abcdef0123456789ABCDEF";

// Has all six keys that an accepted component carries.
json Component(const std::string& name, const std::string& md5, const std::string& url) {
  return {{"md5", md5}, {"name", name}, {"size", 1500}, {"type", 1}, {"url", url}, {"version", "5.1.0.1"}};
}

// Puts the components under data with code 0. The extra keys are merged into data, and any key
// with the same name replaces the one already there.
std::string Reply(const json& components, const json& extra = json::object()) {
  json data = {{"version", "5.1.0"}, {"components", components}};
  data.update(extra);
  return json{{"code", 0}, {"data", data}}.dump();
}

class ClientUpdateRequestTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    testsupport::ForgetInstallerRunAnswers();
    MultiInst::Instance().Init(L"Veltris");
    SetDeviceIdSource([] { return std::string("0123456789abcdef0123456789abcdef"); });
    ResetErrorRecord();
  }
  void TearDown() override {
    SetDeviceIdSource(nullptr);
    ResetErrorRecord();
    // One test sets a channel id that does not fit 32 bits, so the channel is put back to 2000 for
    // the tests that follow.
    g_config->install_config.channel_id = 2000;
  }
  static void ResetErrorRecord() {
    g_config->set_error_code(0);
    for (int i = 0; i < 4; ++i) g_config->set_detail_code(i, 0);
  }
  // An error record that a successful request must leave as it was.
  static void MarkErrorRecord() {
    // Distinct values in each slot, 70 to 73, so a change to any single slot is caught.
    g_config->set_error_code(77);
    for (int i = 0; i < 4; ++i) g_config->set_detail_code(i, 70 + i);
  }
  static void ExpectMarkedErrorRecord() {
    EXPECT_EQ(g_config->error_code(), 77);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g_config->detail_code(i), 70 + i);
  }
};

// "type" is kept as a 32-bit value: a fraction is cut off, and a number whose
// cut-off is no 64-bit number is refused rather than converted (undefined).
TEST(ComponentReadingTest, TypesOutsideEveryRangeAreRefused) {
  json c = Component("app", kMd5, "https://cdn.example.test/app.7z");
  // A fraction is cut off, so 2.9 is read as 2.
  c["type"] = 2.9;
  EXPECT_EQ(ComponentFromJson(c).type, 2);
  // 4294967298 is 2^32 + 2, so keeping the low 32 bits gives 2.
  c["type"] = 4294967298.0;
  EXPECT_EQ(ComponentFromJson(c).type, 2);
  // ±1e300 fits no 64-bit integer, so the library's checked read throws out_of_range.
  for (double huge : {1e300, -1e300}) {
    c["type"] = huge;
    EXPECT_THROW(ComponentFromJson(c), json::out_of_range) << huge;
  }
}

TEST_F(ClientUpdateRequestTest, ReadsTheComponentListAndSendsTheMachineDescription) {
  testsupport::GatewayPeer gateway(machine_);
  g_config->install_config.channel_id = 0x1000007D1ull;  // only the low 32 bits travel
  json first = Component("app", kMd5, "https://cdn.example.test/app.7z");
  // A size given as the float 1500.0 is still read as the integer 1500 (see below).
  first["size"] = 1500.0;
  gateway.Reply(kClientUpdatePath, Reply(json::array({first, Component("engine", kMd5, "http://cdn.example.test/e.7z")}),
                             {{"exp_id", "exp-3"}, {"other", 1}}));
  // A successful request must leave these marked values in place, as checked after the call.
  MarkErrorRecord();

  auto info = RequestClientUpdateInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "5.1.0");
  EXPECT_EQ(info->exp_id, std::optional<std::string>("exp-3"));
  ASSERT_EQ(info->components.size(), 2u);
  EXPECT_EQ(info->components[0].size, 1500u);
  EXPECT_EQ(info->components[0].name, "app");
  EXPECT_EQ(info->components[1].url, "http://cdn.example.test/e.7z");
  ExpectMarkedErrorRecord();

  auto log = gateway.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["headers"]["Host"], kServiceHostProduction);
  const std::string body = log[0]["body"];
  json sent = json::parse(body);
  EXPECT_EQ(sent.dump(), body) << "compact, keys sorted";
  // Exactly five keys: guid, scene, oem_type, supply_channel and env_info.
  EXPECT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent["guid"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(sent["scene"], 2);
  EXPECT_EQ(sent["oem_type"], 0);
  // 0x1000007D1 cut to its low 32 bits is 0x7D1, which is 2001.
  EXPECT_EQ(sent["supply_channel"], 2001u);
  EXPECT_EQ(sent["env_info"].size(), 30u);

  // Without an experiment id the record has none.
  gateway.Reply(kClientUpdatePath, Reply(json::array({Component("app", kMd5, "https://cdn.example.test/app.7z")})));
  info = RequestClientUpdateInfo();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->exp_id);
}

// Every refused reply records 6, whatever made it unusable; a list whose
// names, digests or addresses could not be paths and downloads is refused as
// a whole.
TEST_F(ClientUpdateRequestTest, RefusedRepliesRecordAnInvalidResponse) {
  testsupport::GatewayPeer gateway(machine_);
  const json good = Component("app", kMd5, "https://cdn.example.test/app.7z");
  json no_md5 = good;
  no_md5.erase("md5");
  // The groups of cases are: missing, nonzero or string code; an empty list or a missing md5; a
  // non-string exp_id; no data; unparsable or array text; names that are not single plain file
  // names; digests that are not 32 hex digits; URLs that are not http or https; and nesting 64
  // levels deep.
  const std::string cases[] = {
      json{{"data", {{"version", "1"}, {"components", json::array({good})}}}}.dump(),  // no code
      json{{"code", 1}, {"data", {{"version", "1"}, {"components", json::array({good})}}}}.dump(),
      json{{"code", "0"}, {"data", {{"version", "1"}, {"components", json::array({good})}}}}.dump(),
      Reply(json::array()),
      Reply(json::array({no_md5})),
      Reply(json::array({good}), {{"exp_id", 3}}),
      json{{"code", 0}}.dump(),
      "not json",
      "[0]",
      Reply(json::array({good, Component("..", kMd5, "https://cdn.example.test/e.7z")})),
      Reply(json::array({good, Component("..\\..\\..\\Windows", kMd5, "https://cdn.example.test/e.7z")})),
      Reply(json::array({good, Component("a/b", kMd5, "https://cdn.example.test/e.7z")})),
      Reply(json::array({good, Component("C:", kMd5, "https://cdn.example.test/e.7z")})),
      Reply(json::array({good, Component("", kMd5, "https://cdn.example.test/e.7z")})),
      Reply(json::array(
          {good, Component(std::string(kMaxComponentNameLength + 1, 'n'), kMd5, "https://cdn.example.test/e.7z")})),
      Reply(json::array({good, Component("vel*tris?main", kMd5, "https://cdn.example.test/e.7z")})),
      Reply(json::array({good, Component("CON", kMd5, "https://cdn.example.test/e.7z")})),
      Reply(json::array({good, Component("e\x01", kMd5, "https://cdn.example.test/e.7z")})),
      Reply(json::array({good, Component("engine", "m", "https://cdn.example.test/e.7z")})),
      Reply(json::array({good, Component("engine", "null", "https://cdn.example.test/e.7z")})),
      Reply(json::array({good, Component("engine", std::string(kMd5) + "0", "https://cdn.example.test/e.7z")})),
      Reply(json::array({good, Component("engine", kMd5, "file:///C:/Windows/win.ini")})),
      Reply(json::array({good, Component("engine", kMd5, "ftp://cdn.example.test/e.7z")})),
      Reply(json::array({good, Component("engine", kMd5, "u")})),
      // An unread key nested past the bound of outside JSON.
      Reply(json::array({good}), {{"nested", json::parse(std::string(64, '[') + std::string(64, ']'))}}),
  };
  // A baseline that is accepted, so each case below fails only because of its own change.
  gateway.Reply(kClientUpdatePath, Reply(json::array({good})));
  ASSERT_TRUE(RequestClientUpdateInfo()) << "each case below differs from an accepted reply in one point";
  for (const std::string& reply : cases) {
    // Cleared before every case, so the code 6 checked below comes from this reply alone.
    ResetErrorRecord();
    gateway.Reply(kClientUpdatePath, reply);
    EXPECT_FALSE(RequestClientUpdateInfo()) << reply;
    EXPECT_EQ(g_config->error_code(), 6) << reply;
    // A refused reply records no transport detail, so slot 0 stays 0.
    EXPECT_EQ(g_config->detail_code(0), 0) << reply;
  }
  // One request per case plus the baseline: a refusal is final and does not trigger another try.
  EXPECT_EQ(gateway.Requests().size(), std::size(cases) + 1) << "a refused reply is not asked again";
}

TEST_F(ClientUpdateRequestTest, LogsTheCheckFailuresOfARefusedReply) {
  testsupport::GatewayPeer gateway(machine_);
  const std::string url = std::string("https://") + kServiceHostProduction + kClientUpdatePath;
  testsupport::ProcessLog process_log(machine_, "veltris_install");
  // The empty list logs the three check-fail lines: URL, header and body.
  gateway.Reply(kClientUpdatePath, Reply(json::array()));
  EXPECT_FALSE(RequestClientUpdateInfo());
  // A bad name first logs the component and the reason, then the same three check-fail lines.
  gateway.Reply(kClientUpdatePath, Reply(json::array({Component("a/b", kMd5, "https://cdn.example.test/a.7z")})));
  EXPECT_FALSE(RequestClientUpdateInfo());
  json no_md5 = Component("app", kMd5, "https://cdn.example.test/a.7z");
  no_md5.erase("md5");
  gateway.Reply(kClientUpdatePath, Reply(json::array({no_md5})));
  // A missing md5 is a key-not-found error from the library (out_of_range 403), and only that
  // parse failure is logged.
  EXPECT_FALSE(RequestClientUpdateInfo());
  const std::string text = process_log.Finish();

  auto lines = testsupport::ProcessLog::Messages(text, "RequestClientUpdateInfo");
  // That gives 3 + 4 + 1 = 8 lines.
  ASSERT_EQ(lines.size(), 8u) << text;
  EXPECT_EQ(lines[0], "response check fail, url:" + url);
  EXPECT_EQ(lines[1].rfind("response check fail, http header:HTTP/1.1 200", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "response check fail, http response:" + Reply(json::array()));
  EXPECT_EQ(lines[3], "component list refused, component 0: name is not a plain name");
  EXPECT_EQ(lines[4], "response check fail, url:" + url);
  EXPECT_EQ(lines[7].rfind("json parse fail, [json.exception.out_of_range.403]", 0), 0u) << lines[7];
  // PostToUpdateApi logs one retry line for every post, including those answered with 200.
  auto tries = testsupport::ProcessLog::Messages(text, "PostToUpdateApi");
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_EQ(tries[0], "retry update api, http code: 200 error code: 0 url: " + url);
}

TEST_F(ClientUpdateRequestTest, AnEmptyBodyIsAFailedTryAndTheNextTryIsTaken) {
  testsupport::GatewayPeer gateway(machine_);
  gateway.Reply(kClientUpdatePath, Reply(json::array({Component("app", kMd5, "https://cdn.example.test/a.7z")})),
                {{"replies", {{{"status", 200}, {"body", ""}}, {{"status", 200}}}}});
  auto info = RequestClientUpdateInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->components.size(), 1u);
  EXPECT_EQ(gateway.Requests().size(), 2u);
  EXPECT_EQ(g_config->error_code(), 0);
}

// libcurl is refused fifteen times (the gateway wants WinHTTP's agent); the
// WinHTTP post then answers, and the error record stays as it was.
TEST_F(ClientUpdateRequestTest, FifteenCurlTriesThenWinHttpOnTheTestHost) {
  testsupport::GatewayPeer gateway(machine_, {"--require-user-agent", "veltris_install"});
  RegWriteQword(HKEY_CURRENT_USER, MultiInst::Instance().product_key(), L"api_debug_mode", 1);
  gateway.Reply(kClientUpdatePath, Reply(json::array({Component("app", kMd5, "https://cdn.example.test/a.7z")})));
  MarkErrorRecord();
  testsupport::ProcessLog process_log(machine_, "veltris_install");
  auto info = RequestClientUpdateInfo();
  const std::string text = process_log.Finish();
  ASSERT_TRUE(info);
  ExpectMarkedErrorRecord();

  auto log = gateway.Requests();
  // Fifteen libcurl posts are each refused with 403 because of the agent check, then one WinHTTP
  // post is made: 16 in all.
  ASSERT_EQ(log.size(), 16u);
  // Debug mode sends every try, on both transports, to the test host.
  for (const auto& request : log) EXPECT_EQ(request["headers"]["Host"], kServiceHostTest);
  EXPECT_EQ(log[15]["headers"]["User-Agent"], "veltris_install");
  EXPECT_EQ(log[15]["body"], log[0]["body"]);

  const std::string url = std::string("https://") + kServiceHostTest + kClientUpdatePath;
  auto tries = testsupport::ProcessLog::Messages(text, "PostToUpdateApi");
  ASSERT_EQ(tries.size(), 15u);
  for (const auto& line : tries) EXPECT_EQ(line, "retry update api, http code: 403 error code: 0 url: " + url);
  auto lines = testsupport::ProcessLog::Messages(text, "RequestClientUpdateInfo");
  ASSERT_EQ(lines.size(), 1u) << text;
  // Only the libcurl failure is logged, because the WinHTTP post is accepted.
  EXPECT_EQ(lines[0], "curl post error, httpcode 403, errorcode 0");
}

TEST_F(ClientUpdateRequestTest, BothTransportsFailingRecordTheirCodes) {
  testsupport::GatewayPeer gateway(machine_);
  gateway.Reply(kClientUpdatePath, "{}", {{"replies", {{{"status", 503}}, {{"status", 502}}}}});
  // Fourteen 503s would need fourteen entries; the last entry repeats, so
  // the first libcurl try sees 503 and every later exchange 502.
  testsupport::ProcessLog process_log(machine_, "veltris_install");
  EXPECT_FALSE(RequestClientUpdateInfo());
  const std::string text = process_log.Finish();
  // Code 1 marks both transports failing. Slots 0 and 1 hold the libcurl line's httpcode and
  // errorcode, and slots 2 and 3 hold the WinHTTP line's.
  EXPECT_EQ(g_config->error_code(), 1);
  EXPECT_EQ(g_config->detail_code(0), 502);
  EXPECT_EQ(g_config->detail_code(1), 0);
  EXPECT_EQ(g_config->detail_code(2), 502);
  EXPECT_EQ(g_config->detail_code(3), 0);
  // Every libcurl try is used before the fallback: 15 + 1 requests.
  EXPECT_EQ(gateway.Requests().size(), 16u);
  auto lines = testsupport::ProcessLog::Messages(text, "RequestClientUpdateInfo");
  // After the two transport errors, the three check-fail lines are logged as well.
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_EQ(lines[0], "curl post error, httpcode 502, errorcode 0");
  EXPECT_EQ(lines[1], "winhttp post error, httpcode 502, errorcode 0");
  EXPECT_EQ(lines[2].rfind("response check fail, url:", 0), 0u);
}

TEST_F(ClientUpdateRequestTest, ARequestThatCannotBeWrittenRecords104AndIsNotSent) {
  testsupport::GatewayPeer gateway(machine_);
  SetDeviceIdSource([] { return std::string("\xff\xfe"); });  // not UTF-8
  EXPECT_FALSE(RequestClientUpdateInfo());
  // The device id makes the body impossible to dump, so 104 is recorded before any post is made.
  EXPECT_EQ(g_config->error_code(), 104);
  EXPECT_TRUE(gateway.Requests().empty());
}

}  // namespace
